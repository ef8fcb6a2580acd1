// `transcription session`: turns the two inherited descriptors into a running session. It
// reads the settings, builds the session state, opens the event sink and the command reader,
// starts the decode worker and waits for it to register, runs the session loop until the
// command stream ends or the event sink fails, and tears everything down in a fixed order.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "kelvo/channel.h"
#include "kelvo/clock.h"
#include "kelvo/result.h"
#include "kelvo_vad/vad_client.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/refined_chunk/language_catalog.h"
#include "libkelvo_core/session/app_state.h"
#include "libkelvo_core/session/decode_worker.h"
#include "libkelvo_core/session/realtime_session.h"
#include "libkelvo_core/session/refined_pass.h"
#include "libkelvo_core/session/waking_channel.h"
#include "libkelvo_core/settings/environment.h"
#include "orvik_helper/command_backlog.h"

namespace orvik_helper {

// Message of the session input channel.
namespace session_input {
struct ClientEvent {
  std::string text;               // the command as compact JSON
  CommandBacklog::Ticket backlog;  // the reader's bound, released once the loop has handled it
};
struct FinalResponseDone {
  uint64_t recording_id = 0;
};
struct TransportError {
  std::string text;  // the complete message of the error event
};
struct InputClosed {};
}  // namespace session_input
using RealtimeSessionInput = std::variant<session_input::ClientEvent, session_input::FinalResponseDone,
                                          session_input::TransportError, session_input::InputClosed>;

// The session's own event sink: forwards to the wrapped sink and, when an emit fails, tells
// the session loop through the sink-failure channel (one message per failed emit).
class SessionEventSink final : public libkelvo_core::events::EventSink {
 public:
  SessionEventSink(std::shared_ptr<libkelvo_core::events::EventSink> inner,
                   libkelvo_core::session::WakingSender<kelvo::Unit> failure)
      : inner_(std::move(inner)), failure_(std::move(failure)) {}
  kelvo::Status emit(libkelvo_core::events::Event event) override;

 private:
  std::shared_ptr<libkelvo_core::events::EventSink> inner_;
  libkelvo_core::session::WakingSender<kelvo::Unit> failure_;
};

// Starts the decode worker on its own thread with `args`; the worker signals `registration`.
using SpawnDecodeWorker = std::function<kelvo::Status(libkelvo_core::session::DraftDecodeWorkerArgs args,
                                                      kelvo::OneShotSender<kelvo::Unit> registration)>;

// The thread "realtime-decode-worker" running the worker loop, detached.
kelvo::Status spawn_realtime_decode_worker(libkelvo_core::session::DraftDecodeWorkerArgs args,
                                           kelvo::OneShotSender<kelvo::Unit> registration);

struct SessionHostOptions {
  // Builds the session state from the settings.
  libkelvo_core::AppStateFactory build_state;
  // The refined pass of the decode worker; empty gives the refined decode worker when the
  // session state holds a resident refined runtime, else NullRefinedPass.
  std::function<std::unique_ptr<libkelvo_core::session::RefinedPass>(const libkelvo_core::AppState&)>
      make_refined_pass;
  // The detector of the session's voice-activity thread; empty gives the built-in one.
  kelvo_vad::VoiceDetectorFactory vad_factory;
  // Which language codes the refined pass accepts: the transcription language catalog.
  libkelvo_core::session::LanguagePredicate is_supported_language =
      libkelvo_core::refined_chunk::is_supported_language;
  std::chrono::milliseconds worker_registration_timeout{5000};
  // The bound on the commands the reader holds ahead of the session loop, one per session.
  std::function<std::shared_ptr<CommandBacklog>()> make_command_backlog = [] {
    return std::make_shared<CommandBacklog>();
  };
  // Times the session: commit arrivals, queue lags, the worker's registration wait.
  std::shared_ptr<const kelvo::Clock> clock = kelvo::Clock::real();
  // Times the event sink's acknowledgement and drain deadlines.
  std::shared_ptr<const kelvo::Clock> event_sink_clock = kelvo::Clock::real();
  SpawnDecodeWorker spawn_worker = spawn_realtime_decode_worker;
};

// Everything after `transcription session`.
kelvo::Status session(const std::vector<std::string>& args, const libkelvo_core::Environment& env,
                      const SessionHostOptions& options);

// The session loop: returns when the session is over; reports its failures as error events.
// `input_wake` is rung by every sender of `input`.
void realtime_session_loop(libkelvo_core::AppState state, std::shared_ptr<libkelvo_core::events::EventSink> sink,
                           kelvo::Receiver<RealtimeSessionInput> input,
                           std::shared_ptr<kelvo::Doorbell> input_wake, std::string draft_model_id,
                           const SessionHostOptions& options);

// Locks the draft backend and resets its realtime state; a poisoned lock is skipped.
void reset_backend_realtime_state(const libkelvo_core::AppState& state);

}  // namespace orvik_helper
