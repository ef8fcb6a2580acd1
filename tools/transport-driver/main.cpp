// kelvo-transport-driver --command-fd N --event-fd M [--final-answer-delay-ms D]
//
// Stands in for the session so the transport can be tested end to end over real pipes before
// the session exists: it reads commands with CommandReader and answers each with one event
// on a PipeEventSink. Every command gets a `response.done` naming it; a final commit
// (`input_audio_buffer.commit` with `final` true) first gets a `transcription.done`, which
// waits until it is written, and then its `response.done` with `final` true, as in a session. A transport error is answered as the session answers it (an
// `error` event with code "transport_error") and ends the process with status 1.
//
// With --final-answer-delay-ms D the answers are written by a worker that waits D ms before the
// answers of each final commit, and answers still queued when the command stream ends are
// dropped, as a session drops its queued decode jobs.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "libkelvo_core/events/pipe_event_sink.h"
#include "libkelvo_pipe/command_reader.h"

namespace {

using kelvo::Error;
using kelvo::Json;
using kelvo::Result;
using kelvo::Status;
namespace events = libkelvo_core::events;

Result<int> int_flag(int argc, char** argv, std::string_view flag, std::optional<int> fallback = std::nullopt) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != flag) continue;
    if (i + 1 >= argc) break;
    char* end = nullptr;
    long v = std::strtol(argv[i + 1], &end, 10);
    if (*argv[i + 1] == '\0' || *end != '\0' || v < 0 || v > 1 << 20)
      return Error::msg("bad " + std::string(flag) + ": " + argv[i + 1]);
    return static_cast<int>(v);
  }
  if (fallback) return *fallback;
  return Error::msg("missing " + std::string(flag));
}

bool is_final_commit(const Json& command) {
  if (!command.is_object()) return false;
  auto type = command.find("type");
  auto final = command.find("final");
  return type != command.end() && *type == "input_audio_buffer.commit" && final != command.end() &&
         final->is_boolean() && final->get<bool>();
}

events::Event response_done(const Json& command, uint64_t index, bool final) {
  events::ResponseDoneEvent response;
  std::string type;
  if (command.is_object() && command.contains("type") && command["type"].is_string()) type = command["type"];
  response.response = Json::object();
  response.response["command_index"] = index;
  response.response["command_type"] = type;
  response.response["command_bytes"] = kelvo::write_json_compact(command).size();
  response.response["final"] = final;
  return response;
}

Status answer(events::EventSink& sink, const Json& command, uint64_t index) {
  const bool final = is_final_commit(command);
  if (final) {
    events::TranscriptionDoneEvent done;
    done.commit_index = index;
    done.final = true;
    KELVO_TRY(sink.emit(std::move(done)));
  }
  return sink.emit(response_done(command, index, final));
}

// Answers written in order by a worker of their own (see --final-answer-delay-ms).
class DelayedAnswers {
 public:
  DelayedAnswers(events::EventSink& sink, int delay_ms) : sink_(sink), delay_(delay_ms), worker_([this] { work(); }) {}
  ~DelayedAnswers() { (void)stop(); }  // the run reads stop() itself; here only an early return unwinds

  void push(Json command, uint64_t index) {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.emplace_back(std::move(command), index);
    cv_.notify_all();
  }

  // Drops what is still queued; returns the first failed write, if any.
  Status stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (worker_.joinable()) worker_.join();
    return status_;
  }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      auto [command, index] = std::move(queue_.front());
      queue_.pop_front();
      if (is_final_commit(command) &&
          cv_.wait_for(lock, std::chrono::milliseconds(delay_), [this] { return stopping_; })) {
        return;
      }
      lock.unlock();
      Status emitted = answer(sink_, command, index);
      lock.lock();
      if (!emitted.ok() && status_.ok()) status_ = std::move(emitted);
    }
  }

  events::EventSink& sink_;
  const int delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<Json, uint64_t>> queue_;  // guarded by mu_
  bool stopping_ = false;                         // guarded by mu_
  Status status_ = kelvo::ok_status();            // guarded by mu_
  std::thread worker_;
};

Status run(int argc, char** argv) {
  KELVO_ASSIGN_OR_RETURN(int command_fd, int_flag(argc, argv, "--command-fd"));
  KELVO_ASSIGN_OR_RETURN(int event_fd, int_flag(argc, argv, "--event-fd"));
  KELVO_ASSIGN_OR_RETURN(std::shared_ptr<events::PipeEventSink> sink, events::PipeEventSink::create(event_fd));
  KELVO_ASSIGN_OR_RETURN(libkelvo_pipe::CommandReader reader, libkelvo_pipe::CommandReader::create(command_fd));
  KELVO_ASSIGN_OR_RETURN(int delay_ms, int_flag(argc, argv, "--final-answer-delay-ms", -1));
  std::optional<DelayedAnswers> delayed;
  if (delay_ms >= 0) delayed.emplace(*sink, delay_ms);
  uint64_t index = 0;
  for (;;) {
    Result<std::optional<Json>> command = reader.read_command();
    if (!command.ok()) {
      events::ErrorEvent error;
      error.error = {"transport_error", "pipe command read failed: " + command.error().to_string()};
      if (delayed) (void)delayed->stop();
      (void)sink->emit(std::move(error));
      (void)sink->close();
      return std::move(command).error();
    }
    if (!command->has_value()) break;
    ++index;
    if (delayed) {
      delayed->push(std::move(**command), index);
      continue;
    }
    Status emitted = answer(*sink, **command, index);
    if (!emitted.ok()) {
      (void)sink->close();
      return emitted;
    }
  }
  if (delayed) {
    Status answered = delayed->stop();
    if (!answered.ok()) {
      (void)sink->close();
      return answered;
    }
  }
  return sink->close();
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Status status = run(argc, argv);
  if (!status.ok()) std::fprintf(stderr, "error: %s\n", status.error().to_string().c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status.ok() ? 0 : 1);
}
