// Fixture helpers shared by the session tests: a sink that records events, a ready-made
// configuration with the fake backend's identity, and command builders.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/base64.h"
#include "kelvo/json.h"
#include "libkelvo_core/events/event.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/session/app_state.h"
#include "libkelvo_core/session/testing/fake_draft_backend.h"

namespace libkelvo_core::session {

// Keeps events in their JSON form, so tests pick them by the text of the type field. One mutex
// guards the list and the failure switch together, because a worker thread may emit while the test
// thread reads.
class RecordingSink final : public events::EventSink {
 public:
  kelvo::Status emit(events::Event event) override {
    std::lock_guard<std::mutex> g(mu_);
    // Returns before the push, so a refused event leaves no trace in the list.
    if (fail_) return kelvo::Error::msg("pipe event sink closed: test");
    events_.push_back(kelvo::Json::parse(events::event_json(event)));
    return kelvo::ok_status();
  }
  std::vector<kelvo::Json> events() const {
    std::lock_guard<std::mutex> g(mu_);
    return events_;
  }
  std::vector<kelvo::Json> of_type(const std::string& type) const {
    std::vector<kelvo::Json> out;
    // Walks the copy that events() made under the lock. Taking mu_ here as well would deadlock,
    // since std::mutex is not recursive.
    for (auto& e : events()) {
      if (e["type"] == type) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (auto& e : events()) out.push_back(e["type"].get<std::string>());
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    events_.clear();
  }
  void set_failing(bool fail) {
    std::lock_guard<std::mutex> g(mu_);
    fail_ = fail;
  }

 private:
  mutable std::mutex mu_;
  std::vector<kelvo::Json> events_;
  bool fail_ = false;
};

// The configuration build_state gives the fake backend, with the refined runtime unavailable.
inline ServeConfig fake_serve_config(const backend::DraftBackend& b) {
  EngineSettings settings;
  settings.vad_enabled = false;
  RefinedChunkConfig refined;
  refined.enabled = true;
  refined.available = false;
  refined.status = "model_artifact_missing";
  DraftArtifactsReport artifacts;
  artifacts.inference_readiness = "artifacts_ready";
  artifacts.consolidated_weights_found = true;
  return serve_config_for_backend(settings, b, artifacts, refined);
}

// Builds the append event from 16-bit samples, low byte first, packed as base64.
inline std::string append_text(const std::vector<int16_t>& samples) {
  std::string bytes;
  for (int16_t s : samples) {
    // The cast to uint16_t makes the shift below bring in zeros for negative samples: -2 becomes
    // 0xFFFE and is stored as FE, FF.
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xFF));
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  return kelvo::write_json_compact(kelvo::Json{{"type", "input_audio_buffer.append"}, {"audio", kelvo::base64_encode(bytes)}});
}

inline std::string commit_text(bool final = false, bool force = false) {
  kelvo::Json c{{"type", "input_audio_buffer.commit"}};
  // The flags are written only when true, so a plain commit carries nothing but its type.
  if (final) c["final"] = true;
  if (force) c["force"] = true;
  return kelvo::write_json_compact(c);
}

}  // namespace libkelvo_core::session
