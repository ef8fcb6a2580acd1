// The session's handle of its "silero-vad" thread: the detector lives on that thread alone and
// every operation sends one command with a one-slot reply and blocks, without a time-out, until
// the thread answers. Dropping the client closes the command channel; the detached thread then
// ends by itself. A VadClient is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "kelvo/channel.h"
#include "kelvo/result.h"
#include "kelvo_vad/silero_vad.h"

namespace kelvo_vad {

// What the worker thread drives: SileroVad, or a test double.
class VoiceDetector {
 public:
  virtual ~VoiceDetector() = default;
  virtual kelvo::Result<std::vector<VoiceEvidence>> ingest_pcm16(
      std::span<const int16_t> samples) = 0;
  virtual kelvo::Result<std::vector<VoiceEvidence>> finish() = 0;
  virtual kelvo::Status reset() = 0;
};

// Builds the detector on the worker thread.
using VoiceDetectorFactory = std::function<kelvo::Result<std::unique_ptr<VoiceDetector>>()>;

// The detector of a session: SileroVad::create() (engine from KELVO_VAD_ENGINE).
kelvo::Result<std::unique_ptr<VoiceDetector>> make_session_detector();

struct VadCommand {
  struct Ingest {
    std::vector<int16_t> samples;
    kelvo::OneShotSender<kelvo::Result<std::vector<VoiceEvidence>>> reply;
  };
  struct Finish {
    kelvo::OneShotSender<kelvo::Result<std::vector<VoiceEvidence>>> reply;
  };
  struct Reset {
    kelvo::OneShotSender<kelvo::Status> reply;
  };
  std::variant<Ingest, Finish, Reset> command;
};

class VadClient {
 public:
  // Starts "silero-vad" with the session's detector and waits for it to be built. Errors:
  // "failed to spawn VAD worker: {e}", the detector's own construction error unchanged, or
  // "VAD worker stopped during startup: receiving on a closed channel".
  static kelvo::Result<VadClient> create();
  // The same with another detector factory (tests).
  static kelvo::Result<VadClient> create_with(VoiceDetectorFactory factory);

  VadClient(VadClient&&) noexcept = default;
  VadClient& operator=(VadClient&&) noexcept = default;

  // Each returns the detector's result unchanged, or "VAD worker stopped before {op}: sending
  // on a closed channel" / "VAD worker stopped during {op}: receiving on a closed channel" when
  // the thread is gone.
  kelvo::Result<std::vector<VoiceEvidence>> ingest(std::span<const int16_t> samples);
  kelvo::Result<std::vector<VoiceEvidence>> finish();
  kelvo::Status reset();

 private:
  explicit VadClient(kelvo::Sender<VadCommand> commands) : commands_(std::move(commands)) {}

  kelvo::Sender<VadCommand> commands_;
};

}  // namespace kelvo_vad
