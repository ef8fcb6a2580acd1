/*
 * Runs a voice detector on a worker thread and gives callers blocking calls to it. Each request
 * carries a one-shot reply sender through the command channel; the worker takes requests one at a
 * time and answers through that sender, so the detector is built, used and freed on the worker
 * thread alone. Creation waits for a startup status, so a client is handed out only after the
 * factory has delivered a detector. A stopped worker appears either as a refused send or as a
 * reply channel that closes with no value, and both are turned into errors.
 */
#include "kelvo_vad/vad_client.h"

#include <exception>
#include <system_error>
#include <thread>

#include "kelvo/thread.h"
#include "kelvo/warning.h"

namespace kelvo_vad {

using kelvo::Error;
using kelvo::Result;

namespace {

constexpr const char* kSendFailed = "sending on a closed channel";
constexpr const char* kReceiveFailed = "receiving on a closed channel";

class SileroDetector final : public VoiceDetector {
 public:
  explicit SileroDetector(SileroVad vad) : vad_(std::move(vad)) {}
  Result<std::vector<VoiceEvidence>> ingest_pcm16(std::span<const int16_t> samples) override {
    return vad_.ingest_pcm16(samples);
  }
  Result<std::vector<VoiceEvidence>> finish() override { return vad_.finish(); }
  kelvo::Status reset() override { return vad_.reset(); }

 private:
  SileroVad vad_;
};

// The thread body. Replies whose caller has gone are dropped; the loop ends when every sender
// is gone. The detector is left in `detector` for the caller to free.
void run_worker(VoiceDetectorFactory factory, kelvo::OneShotSender<kelvo::Status> startup,
                kelvo::Receiver<VadCommand>& commands, std::unique_ptr<VoiceDetector>& detector) {
  // The factory runs on the worker thread, so its error has to travel back through `startup` to
  // reach the waiting creator.
  Result<std::unique_ptr<VoiceDetector>> built = factory();
  if (!built.ok()) {
    startup.send(std::move(built).error());
    return;
  }
  // Stored in the thread's own variable, not a local here, so that it is still alive after an
  // exception leaves this function.
  detector = std::move(built).value();
  startup.send(kelvo::ok_status());
  while (std::optional<VadCommand> command = commands.recv()) {
    if (auto* ingest = std::get_if<VadCommand::Ingest>(&command->command)) {
      ingest->reply.send(detector->ingest_pcm16(ingest->samples));
    } else if (auto* finish = std::get_if<VadCommand::Finish>(&command->command)) {
      finish->reply.send(detector->finish());
    } else if (auto* reset = std::get_if<VadCommand::Reset>(&command->command)) {
      reset->reply.send(detector->reset());
    }
  }
}

// Blocks until the worker answers or the reply sender is destroyed. The optional says whether an
// answer came at all; the Result inside it is the detector's own outcome and passes through
// unchanged.
template <typename T>
Result<T> await_reply(kelvo::OneShotReceiver<Result<T>>& reply, const char* op) {
  std::optional<Result<T>> answer = reply.recv();
  if (!answer) return Error::msg(std::string("VAD worker stopped during ") + op + ": " + kReceiveFailed);
  return std::move(*answer);
}

}  // namespace

Result<std::unique_ptr<VoiceDetector>> make_session_detector() {
  KELVO_ASSIGN_OR_RETURN(SileroVad vad, SileroVad::create());
  return std::unique_ptr<VoiceDetector>(std::make_unique<SileroDetector>(std::move(vad)));
}

Result<VadClient> VadClient::create() { return create_with(make_session_detector); }

Result<VadClient> VadClient::create_with(VoiceDetectorFactory factory) {
  auto [command_tx, command_rx] = kelvo::channel<VadCommand>();
  auto [startup_tx, startup_rx] = kelvo::oneshot<kelvo::Status>();
  try {
    // Detached: the thread ends by itself once the client's sender is dropped. An exception
    // inside drops the pending reply, which the caller sees as "stopped during ...".
    std::thread([factory = std::move(factory), startup = std::move(startup_tx),
                 commands = std::move(command_rx)]() mutable {
      kelvo::set_current_thread_name("silero-vad");
      std::unique_ptr<VoiceDetector> detector;
      // An exception that escaped the thread body would call std::terminate and end the whole
      // process.
      try {
        // `commands` goes in by reference because the channel must stay open until the ordered
        // teardown below. `startup` is moved in, so a throwing factory destroys it unsent.
        run_worker(std::move(factory), std::move(startup), commands, detector);
      } catch (const std::exception& e) {
        kelvo::warn("VAD worker ended with an exception", {{"error", e.what()}});
      } catch (...) {
        kelvo::warn("VAD worker ended with an exception", {{"error", "unknown"}});
      }
      // Close the command channel before freeing the detector: once the detector is gone,
      // every later command fails to send instead of racing the thread's end.
      { kelvo::Receiver<VadCommand> closing = std::move(commands); }
      detector.reset();
    }).detach();
  } catch (const std::system_error& e) {
    return Error::msg("failed to spawn VAD worker: " + Error::os_only(e.code().value()).to_string());
  }
  std::optional<kelvo::Status> started = startup_rx.recv();
  // No status at all means that the worker ended before reporting, for example because the factory
  // threw.
  if (!started) return Error::msg(std::string("VAD worker stopped during startup: ") + kReceiveFailed);
  if (!started->ok()) return std::move(*started).error();
  return VadClient(std::move(command_tx));
}

Result<std::vector<VoiceEvidence>> VadClient::ingest(std::span<const int16_t> samples) {
  auto [tx, rx] = kelvo::oneshot<Result<std::vector<VoiceEvidence>>>();
  // The command owns a copy of the samples, so the worker does not read through the caller's span.
  VadCommand command{VadCommand::Ingest{std::vector<int16_t>(samples.begin(), samples.end()),
                                        std::move(tx)}};
  if (!commands_.send(std::move(command))) {
    return Error::msg(std::string("VAD worker stopped before ingest: ") + kSendFailed);
  }
  // An accepted send does not promise an answer: the worker can still stop before it replies.
  return await_reply(rx, "ingest");
}

Result<std::vector<VoiceEvidence>> VadClient::finish() {
  auto [tx, rx] = kelvo::oneshot<Result<std::vector<VoiceEvidence>>>();
  if (!commands_.send(VadCommand{VadCommand::Finish{std::move(tx)}})) {
    return Error::msg(std::string("VAD worker stopped before finish: ") + kSendFailed);
  }
  return await_reply(rx, "finish");
}

kelvo::Status VadClient::reset() {
  auto [tx, rx] = kelvo::oneshot<kelvo::Status>();
  if (!commands_.send(VadCommand{VadCommand::Reset{std::move(tx)}})) {
    return Error::msg(std::string("VAD worker stopped before reset: ") + kSendFailed);
  }
  return await_reply(rx, "reset");
}

}  // namespace kelvo_vad
