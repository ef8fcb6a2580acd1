/*
 * Runs one transcription session between a command descriptor and an event descriptor. A reader
 * thread turns commands into inputs for the session loop, which runs on the calling thread and
 * hands each client event to the ingest code; a decode worker on a thread of its own shares the
 * queue and the event sink with it. A failed emit on either side reaches the loop through a
 * channel that rings the same doorbell as the inputs. When the loop ends, the worker is told to
 * stop but is not joined, whereas the reader is released, shut down and joined before session
 * returns.
 */
#include "orvik_helper/session_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <thread>

#include "kelvo/thread.h"
#include "kelvo/warning.h"
#include "libkelvo_core/events/pipe_event_sink.h"
#include "libkelvo_core/refined_worker/refined_decode_worker.h"
#include "libkelvo_core/session/responses.h"
#include "libkelvo_core/settings/cli_flags.h"
#include "libkelvo_core/settings/parse_int.h"
#include "libkelvo_pipe/command_reader.h"
#include "libkelvo_pipe/host_descriptors.h"
#include "orvik_helper/dispatch.h"

namespace orvik_helper {

namespace ls = libkelvo_core::session;
namespace ev = libkelvo_core::events;
using libkelvo_core::AppState;

// The caller still gets the failed status; the extra signal lets the session loop end even when
// the emit happened on another thread and its caller does nothing about it.
kelvo::Status SessionEventSink::emit(ev::Event event) {
  kelvo::Status st = inner_->emit(std::move(event));
  if (!st.ok()) failure_.send(kelvo::Unit{});
  return st;
}

kelvo::Status spawn_realtime_decode_worker(ls::DraftDecodeWorkerArgs args, kelvo::OneShotSender<kelvo::Unit> registration) {
  // The arguments sit behind shared pointers so that the lambda can be copied; the thread moves
  // them out when it starts.
  auto shared_args = std::make_shared<ls::DraftDecodeWorkerArgs>(std::move(args));
  auto shared_reg = std::make_shared<kelvo::OneShotSender<kelvo::Unit>>(std::move(registration));
  KELVO_ASSIGN_OR_RETURN(std::thread t, kelvo::spawn_named("realtime-decode-worker", [shared_args, shared_reg] {
                           ls::realtime_decode_worker_loop_with_registration(std::move(*shared_args),
                                                                             std::move(*shared_reg));
                         }));
  // Nobody joins this thread. It learns of the end of the session from the Shutdown control and
  // the closed queue, and it owns its arguments, so it may outlive the loop.
  t.detach();
  return kelvo::ok_status();
}

// Runs under the backend mutex at the start and at the end of a session. A backend that throws
// during the reset is marked poisoned, and a poisoned one is not touched again here, as its state
// is no longer known. The exception goes no further.
void reset_backend_realtime_state(const AppState& state) {
  std::lock_guard<std::mutex> g(state.draft_backend->mu);
  if (state.draft_backend->poisoned) return;
  try {
    state.draft_backend->backend->reset_realtime_state();
  } catch (...) {
    state.draft_backend->poisoned = true;
  }
}

namespace {

// "missing {flag}" / "bad {flag}" caused by the integer parse failure.
kelvo::Result<int32_t> fd_flag(const std::vector<std::string>& args, std::string_view flag) {
  auto value = libkelvo_core::cli::flag_value(args, flag);
  if (!value) return kelvo::Error::msg("missing " + std::string(flag));
  auto fd = libkelvo_core::parse_i32(*value);
  if (!fd.ok()) return std::move(fd).error().context("bad " + std::string(flag));
  return *fd;
}

// The flag is optional, but once given it needs a value: absent gives an empty optional, last in
// the list gives the "missing" error, and text that does not parse as an unsigned number gives the
// "bad" error. The first occurrence counts.
kelvo::Result<std::optional<uint32_t>> delay_flag(const std::vector<std::string>& args) {
  constexpr std::string_view kFlag = "--transcription-delay-ms";
  auto it = std::find(args.begin(), args.end(), kFlag);
  if (it == args.end()) return std::optional<uint32_t>();
  if (it + 1 == args.end()) return kelvo::Error::msg("missing --transcription-delay-ms value");
  auto v = libkelvo_core::parse_u32(*(it + 1));
  if (!v.ok()) return std::move(v).error().context("bad --transcription-delay-ms");
  return std::optional<uint32_t>(*v);
}

// The thread and the place where it leaves its outcome. The thread writes the result as its last
// step and session reads it only after the join, so no lock is needed.
struct ReaderTask {
  std::thread thread;
  // Still empty after the join if the thread body ended without storing a status.
  std::shared_ptr<std::optional<kelvo::Status>> result;
};

// The reader stops reading while `backlog` is full (CommandBacklog); the loop's end closes it.
kelvo::Result<ReaderTask> start_reader(libkelvo_pipe::CommandReader reader, ls::WakingSender<RealtimeSessionInput> input,
                                       std::shared_ptr<CommandBacklog> backlog) {
  auto result = std::make_shared<std::optional<kelvo::Status>>();
  // Held by a shared pointer so that the thread body, a lambda kept in a variable and then passed
  // on, can be copied.
  auto shared_reader = std::make_shared<libkelvo_pipe::CommandReader>(std::move(reader));
  auto body = [shared_reader, input, result, backlog] {
    kelvo::Status status = kelvo::ok_status();
    try {
      for (;;) {
        auto command = shared_reader->read_command();
        if (!command.ok()) {
          // The failure goes two ways: the loop gets the text and reports it to the application,
          // and the status kept here becomes the result that session returns.
          input.send(session_input::TransportError{"pipe command read failed: " + command.error().to_string()});
          status = std::move(command).error();
          break;
        }
        // A read that succeeds without a command is the end of the input. The loop is told and the
        // reader's status stays ok.
        if (!command->has_value()) {
          input.send(session_input::InputClosed{});
          break;
        }
        std::string text = kelvo::write_json_compact(**command);
        // The size counted is that of the compact JSON text handed to the loop. The ticket travels
        // inside the event, so its bytes stay on the backlog until the event is destroyed, and
        // admit holds the reader back while the bound is reached.
        std::optional<CommandBacklog::Ticket> ticket = CommandBacklog::admit(backlog, text.size());
        // No ticket means the backlog was closed, and a failed send means the receiver is gone; in
        // both cases nobody would handle the command.
        if (!ticket || !input.send(session_input::ClientEvent{std::move(text), std::move(*ticket)})) {
          status = kelvo::Error::msg("session loop stopped");
          break;
        }
      }
    } catch (const std::exception& e) {
      status = kelvo::Error::msg(std::string("command reader task failed: ") + e.what());
    }
    *result = std::move(status);
  };
  KELVO_ASSIGN_OR_RETURN(std::thread t, kelvo::spawn_named("pipe-command-reader", body));
  return ReaderTask{std::move(t), result};
}

// The host's own choice when the options give none: the refined decode worker over the
// session's resident runtime, or the null pass when the session started none.
std::unique_ptr<ls::RefinedPass> default_refined_pass(const SessionHostOptions& options, const AppState& state) {
  if (options.make_refined_pass) return options.make_refined_pass(state);
  if (state.refined_runtime) return libkelvo_core::refined_worker::make_refined_pass(state);
  return std::make_unique<ls::NullRefinedPass>();
}

}  // namespace

// Runs on the caller's thread until the input closes, a transport error arrives or an emit fails.
// If the worker does not register, the loop body is skipped but the teardown still runs. An error
// from a single client event does not end the session as long as it can be reported.
void realtime_session_loop(AppState state, std::shared_ptr<ev::EventSink> pipe_sink,
                           kelvo::Receiver<RealtimeSessionInput> input, std::shared_ptr<kelvo::Doorbell> input_wake,
                           std::string draft_model_id, const SessionHostOptions& options) {
  const auto& clock = options.clock;
  // Set-up.
  reset_backend_realtime_state(state);
  // The failure channel rings the doorbell of the input channel, so the loop can wait in one place
  // for both.
  auto [failure_tx, failure_rx] = ls::waking_channel<kelvo::Unit>(input_wake);
  auto session_sink = std::make_shared<SessionEventSink>(pipe_sink, failure_tx);
  // The control channel and the decode queue likewise share one doorbell, which lets the worker
  // wait once for either.
  auto worker_wake = std::make_shared<kelvo::Doorbell>();
  auto [control_tx, control_rx] = ls::waking_channel<ls::RefinedControl>(worker_wake);
  auto queue = std::make_shared<ls::DraftDecodeQueue>(worker_wake, clock);
  auto first_delta_emitted = std::make_shared<std::atomic<bool>>(false);
  auto session = std::make_unique<ls::RealtimeSession>();
  // The session holds the sending end as an optional; the teardown takes it out and uses it for
  // the Shutdown message.
  session->refined_control = std::move(control_tx);
  session->retain_full_recording = true;
  session->vad_enabled = state.config.settings.vad_enabled;
  session->draft_metrics = state.config.settings.draft_metrics;
  session->language = state.config.refined.language;
  if (options.vad_factory) session->vad_factory = options.vad_factory;

  auto [registration_tx, registration_rx] = kelvo::oneshot<kelvo::Unit>();
  // The values are positional and must follow the order that DraftDecodeWorkerArgs expects. The
  // queue, the sink and the doorbell are shared with the loop, and the small lambda lets the
  // worker end the session in the same way as a failed emit.
  ls::DraftDecodeWorkerArgs args{state,
                                 draft_model_id,
                                 session_sink,
                                 queue,
                                 first_delta_emitted,
                                 std::move(control_rx),
                                 worker_wake,
                                 session->flags,
                                 default_refined_pass(options, state),
                                 clock,
                                 options.is_supported_language,
                                 [failure_tx] { failure_tx.send(kelvo::Unit{}); },
                                 session->pause_boundaries};
  kelvo::Status spawned = options.spawn_worker(std::move(args), std::move(registration_tx));
  // Without a worker the whole process ends with status 1. The text is written and flushed first,
  // as _exit flushes no stdio buffers.
  if (!spawned.ok()) {
    std::string text = "spawn realtime decode worker thread: " + spawned.error().to_string() + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    _exit(1);
  }

  // No input is handled before the worker has registered. A timeout and a sender that was dropped
  // without a value are told apart only for the message: a limit of 5000 gives "timed out after
  // 5000ms".
  auto reg = registration_rx.recv_timeout(*clock, options.worker_registration_timeout);
  bool registered = reg.status == kelvo::RecvStatus::kValue;
  if (!registered) {
    std::string reason = reg.status == kelvo::RecvStatus::kTimeout
                             ? "timed out after " + std::to_string(options.worker_registration_timeout.count()) + "ms"
                             : std::string("registration channel closed: channel closed");
    std::string message = "realtime decode worker failed to register during startup: " + reason;
    kelvo::warn(message);
    (void)ls::send_outbound_error(*session_sink, "server_error", message);
  }

  // Main loop: a failed emit first, then the next input.
  while (registered) {
    // In try_recv the timeout status means that nothing is waiting. Anything else, a failure
    // signal or a closed channel, ends the session before another input is taken.
    if (failure_rx.try_recv().status != kelvo::RecvStatus::kTimeout) break;
    auto next = input.try_recv();
    if (next.status == kelvo::RecvStatus::kDisconnected) break;
    if (next.status == kelvo::RecvStatus::kTimeout) {
      // After the wait both channels are looked at again from the top, since the doorbell does not
      // say which of them rang.
      input_wake->wait();
      continue;
    }
    bool end = std::visit(
        [&](auto& m) -> bool {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, session_input::ClientEvent>) {
            ls::ClientIngestContext ctx{*session_sink,  session_sink, *queue,       *first_delta_emitted,
                                        state.config,   draft_model_id, *clock,     options.is_supported_language};
            kelvo::Status st = kelvo::ok_status();
            // An exception is treated like an error status: the application gets a server_error
            // event and the session goes on. Only when that event cannot be sent either does the
            // loop end.
            try {
              st = ls::handle_client_ingest_event(ctx, *session, m.text);
            } catch (const std::exception& e) {
              st = kelvo::Error::msg(e.what());
            }
            if (!st.ok()) {
              auto sent = ls::send_outbound_error(*session_sink, "server_error",
                                                  "failed processing client event: " + st.error().to_string());
              return !sent.ok();
            }
            return false;
          } else if constexpr (std::is_same_v<T, session_input::FinalResponseDone>) {
            // The id has to match the recording that is pending, so a late message about an
            // earlier recording does not reset the metrics of the current one.
            if (session->final_pending && session->final_pending_recording_id == m.recording_id) {
              ls::reset_draft_recording_metrics_after_final_response(*session);
            }
            return false;
          } else if constexpr (std::is_same_v<T, session_input::TransportError>) {
            (void)ls::send_outbound_error(*session_sink, "transport_error", m.text);
            return true;
          } else {
            // InputClosed ends up here and ends the loop without an error event.
            return true;
          }
        },
        *next.value);
    if (end) break;
  }

  // Teardown.
  if (auto control = std::exchange(session->refined_control, std::nullopt)) {
    control->send(ls::refined_control::Shutdown{});
  }
  if (registered) {
    std::lock_guard<std::mutex> g(session->refined_audio->mu);
    session->refined_audio->samples.clear();
  }
  // Closed after the Shutdown message has gone out. The reset that follows takes the backend
  // mutex, so it waits for whoever still holds it.
  queue->close();
  reset_backend_realtime_state(state);
}

// Arguments and descriptors are checked before any model is loaded, and the reader starts only
// when the sink and the channel exist. Of the errors found at the end, a failed shutdown is
// returned first, then the reader's, then that of closing the sink.
kelvo::Status session(const std::vector<std::string>& args, const libkelvo_core::Environment& env,
                      const SessionHostOptions& options) {
  KELVO_ASSIGN_OR_RETURN(int32_t command_fd, fd_flag(args, "--command-fd"));
  KELVO_ASSIGN_OR_RETURN(int32_t event_fd, fd_flag(args, "--event-fd"));
  libkelvo_core::EngineSettings settings = command_settings(env);
  KELVO_ASSIGN_OR_RETURN(std::optional<uint32_t> delay, delay_flag(args));
  // Assigned even when the flag is absent, so an empty optional replaces whatever value the
  // environment settings held.
  settings.transcription_delay_ms = delay;
  // Copied out now because the settings are moved into build_state below.
  std::string draft_model_id = settings.draft_model_id;
  // The integer parser lets -1 through as a number, so it is refused here with a message that
  // names the flag.
  if (command_fd == -1) return kelvo::Error::msg("bad --command-fd: descriptor -1 is not a valid descriptor");
  if (event_fd == -1) return kelvo::Error::msg("bad --event-fd: descriptor -1 is not a valid descriptor");
  // Before build_state opens the model files, which would otherwise take the numbers of
  // descriptors the application did not pass.
  KELVO_TRY(libkelvo_pipe::check_host_descriptors(command_fd, event_fd));
  if (!options.build_state) return kelvo::Error::msg("transcription session is not available in this build yet");
  KELVO_ASSIGN_OR_RETURN(AppState state, options.build_state(std::move(settings)));
  state.prewarm_refined_at_startup();

  // The largest kernel buffer the system grants: an application that stops reading its events
  // for seconds finds them in the pipe; said once, so a lost session can be read against it.
  const std::string buffer_line = libkelvo_pipe::pipe_buffer_line(libkelvo_pipe::enlarge_pipe_buffer(event_fd)) + "\n";
  std::fwrite(buffer_line.data(), 1, buffer_line.size(), stderr);
  KELVO_ASSIGN_OR_RETURN(auto pipe_sink, ev::PipeEventSink::create(event_fd, options.event_sink_clock));
  auto input_wake = std::make_shared<kelvo::Doorbell>();
  auto [input_tx, input_rx] = ls::waking_channel<RealtimeSessionInput>(input_wake);
  KELVO_ASSIGN_OR_RETURN(libkelvo_pipe::CommandReader reader, libkelvo_pipe::CommandReader::create(command_fd));
  // Taken before the reader moves into its thread, since the handle is what stops the reader from
  // here later on.
  KELVO_ASSIGN_OR_RETURN(libkelvo_pipe::CommandReaderShutdown shutdown, reader.shutdown_handle());
  std::shared_ptr<CommandBacklog> backlog = options.make_command_backlog();
  auto reader_task = start_reader(std::move(reader), std::move(input_tx), backlog);
  if (!reader_task.ok()) return std::move(reader_task).error();

  realtime_session_loop(std::move(state), pipe_sink, std::move(input_rx), input_wake, std::move(draft_model_id),
                        options);
  // A reader waiting for room finds the loop gone.
  backlog->close();

  // Has to come before the join: the reader may be blocked in a read, and the join would then last
  // until the application wrote again or closed its end.
  kelvo::Status shutdown_result = shutdown.shutdown();
  kelvo::Status close_result = pipe_sink->close();
  reader_task->thread.join();
  // Read only after the join, when the thread can no longer write it.
  kelvo::Status reader_result = reader_task->result->has_value()
                                    ? **reader_task->result
                                    : kelvo::Status(kelvo::Error::msg("command reader task ended abnormally"));
  if (!shutdown_result.ok()) return shutdown_result;
  // If the loop ended while the reader was waiting for room, this is "session loop stopped", and
  // it hides an error from closing the sink.
  if (!reader_result.ok()) return reader_result;
  return close_result;
}

}  // namespace orvik_helper
