// The streaming speech detector: 16 kHz mono signed 16-bit samples in, one VoiceEvidence per
// 512-sample frame (32 ms) out. A pure computation: no files, no clock, nothing printed.
// A SileroVad is owned by one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_vad/cpu_network.h"

namespace kelvo_vad {

class Network;  // the MLX engine, kelvo_vad/mlx_network.h

// The verdict for one frame.
struct VoiceEvidence {
  uint64_t start_sample = 0;  // counted from construction or the last reset
  uint64_t end_sample = 0;    // exclusive; start + 512, or + the real samples of finish's frame
  float probability = 0.0f;   // clamped to 0 ... 1
  bool speech = false;        // probability >= 0.5

  bool operator==(const VoiceEvidence&) const = default;
};

// One speech span in milliseconds from sample 0, end exclusive.
struct ActivitySpan {
  uint64_t start_ms = 0;
  uint64_t end_ms = 0;

  bool operator==(const ActivitySpan&) const = default;
};

// Which engine evaluates the network. A class only so that it can carry from_env().
class VadEngine {
 public:
  enum Value : uint8_t { kMlx, kCpu };
  constexpr VadEngine(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // Reads KELVO_VAD_ENGINE at every call: exactly "mlx" (case-sensitive, untrimmed) gives kMlx;
  // anything else, unset or not UTF-8 gives kCpu.
  static VadEngine from_env();

 private:
  Value value_;
};

class SileroVad {
 public:
  static constexpr size_t kMaxFramesPerPass = 8;

  // new_with_engine(VadEngine::from_env()).
  static kelvo::Result<SileroVad> create();
  // The built-in weights on the given engine. The MLX engine runs its work on the CPU stream of
  // the thread that builds it (see mlx_network.h): build it on the thread that will use it.
  static kelvo::Result<SileroVad> new_with_engine(VadEngine engine);
  // Other weights (a safetensors blob of the same layout); for tests and tools. `kernel` applies
  // to the CPU engine only.
  static kelvo::Result<SileroVad> new_with_weights(std::span<const uint8_t> blob,
                                                   CpuKernel kernel = CpuKernel::kAuto);
  static kelvo::Result<SileroVad> new_with_weights(std::span<const uint8_t> blob,
                                                   VadEngine engine,
                                                   CpuKernel kernel = CpuKernel::kAuto);

  SileroVad(SileroVad&&) noexcept;
  SileroVad& operator=(SileroVad&&) noexcept;
  ~SileroVad();

  // One verdict per frame completed by `samples`, in time order. Fewer than 512 samples stay
  // pending. Refused after finish() until reset().
  kelvo::Result<std::vector<VoiceEvidence>> ingest_pcm16(std::span<const int16_t> samples);
  // Pads what is pending with zeros to one frame and runs it: zero or one verdict, whose end
  // counts only the real samples. Further calls return nothing.
  kelvo::Result<std::vector<VoiceEvidence>> finish();
  // Back to a new detector's state, keeping the weights and the engine.
  kelvo::Status reset();
  // The step shared by ingest and finish: `samples` holds whole frames; the last one has
  // `last_frame_samples` real samples (512 from ingest).
  kelvo::Result<std::vector<VoiceEvidence>> process_frames(std::span<const int16_t> samples,
                                                           uint64_t last_frame_samples);

  size_t pending_samples() const { return pending_.size(); }
  uint64_t sample_cursor() const { return sample_cursor_; }
  bool finished() const { return finished_; }
  const std::array<float, kContextSamples>& context() const { return context_; }
  VadEngine engine() const;
  // The engine's network: the CPU one, or nullptr on the MLX engine; and the other way round.
  const CpuNetwork* cpu_network() const;
  const Network* mlx_network() const;

 private:
  using AnyNetwork = std::variant<std::unique_ptr<CpuNetwork>, std::unique_ptr<Network>>;
  explicit SileroVad(AnyNetwork network);

  // process_frames over `head` followed by `body`, both whole frames, read where they lie: the
  // frames of a large ingest are never copied.
  kelvo::Result<std::vector<VoiceEvidence>> run_frames(std::span<const int16_t> head,
                                                       std::span<const int16_t> body,
                                                       uint64_t last_frame_samples);

  AnyNetwork network_;
  std::vector<int16_t> pending_;      // fewer than 512 between calls
  std::array<int16_t, kFrameSamples> head_frame_{};  // pending samples completed by an ingest
  std::vector<float> window_buffer_;  // one pass of windows, capacity kept
  std::array<float, kContextSamples> context_{};
  uint64_t sample_cursor_ = 0;
  bool finished_ = false;
};

// Speech spans from verdicts: runs of probability >= 0.5 merged across gaps shorter than 200 ms,
// then spans shorter than 120 ms dropped, then converted to milliseconds (rounding down).
std::vector<ActivitySpan> evidence_to_spans(std::span<const VoiceEvidence> evidence);

// evidence_to_spans fed in pieces: only the span still open is held besides the finished spans,
// and finish() returns what evidence_to_spans gives for the concatenation of every piece.
class SpanBuilder {
 public:
  void add(std::span<const VoiceEvidence> evidence);
  // Closes the open span and returns every span; the builder is then empty.
  std::vector<ActivitySpan> finish();

 private:
  void close_open_span();

  std::vector<ActivitySpan> spans_;
  bool open_ = false;  // open_start_ and open_end_ hold a merged run (in samples)
  uint64_t open_start_ = 0;
  uint64_t open_end_ = 0;
};

// The spans of a recording fed in pieces of any sizes, in bounded memory (the spans aside): the
// same spans as activity_spans over the concatenation. The detector (CPU engine, built-in
// weights) is built at the first sample, so a recording without samples builds none.
// Errors: "bundled Silero CPU model must load" (at the first samples), "bundled Silero CPU model
// must evaluate" (ingest) and "bundled Silero CPU model must evaluate the final window" (finish),
// each over the detector's own error. After an error the object is not used again.
class ActivityDetector {
 public:
  kelvo::Status ingest(std::span<const int16_t> samples);
  kelvo::Result<std::vector<ActivitySpan>> finish();
  uint64_t n_samples() const { return n_samples_; }

 private:
  std::optional<SileroVad> vad_;
  SpanBuilder spans_;
  uint64_t n_samples_ = 0;
};

// The spans of a whole buffer, on the CPU engine with the built-in weights whatever
// KELVO_VAD_ENGINE says.
kelvo::Result<std::vector<ActivitySpan>> activity_spans(std::span<const int16_t> samples);

}  // namespace kelvo_vad
