// Fixture verbs for the draft line tests: a line driven partial by partial on a fake clock,
// with a scriptable projection and a sink that records (or refuses) events.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/clock.h"
#include "kelvo/json.h"
#include "libkelvo_core/events/event.h"
#include "libkelvo_core/events/event_sink.h"
#include "libkelvo_core/session/draft_line.h"
#include "libkelvo_core/session/held_tail.h"

namespace libkelvo_core::session::text_testing {

class TextSink final : public events::EventSink {
 public:
  kelvo::Status emit(events::Event event) override {
    if (failing) return kelvo::Error::msg("pipe event sink closed: test");
    events.push_back(kelvo::Json::parse(events::event_json(event)));
    return kelvo::ok_status();
  }
  std::vector<kelvo::Json> events;
  bool failing = false;
};

// Pass-through unless a test scripts the next projection; records the volatile suffix.
class ScriptedProjector final : public WireProjector {
 public:
  WireSnapshotProjection project_wire_snapshot(std::string_view candidate, std::string_view previous_wire, uint64_t,
                                               bool) override {
    if (script) return script(candidate, previous_wire);
    return {std::string(candidate), std::nullopt, false};
  }
  void sync_commit_line_volatile_suffix(std::optional<std::string_view> suffix) override {
    volatile_suffix = suffix ? std::optional<std::string>(std::string(*suffix)) : std::nullopt;
    ++sync_calls;
  }
  std::optional<uint64_t> draft_solid_end() const override { return solid_end; }

  std::function<WireSnapshotProjection(std::string_view, std::string_view)> script;
  std::optional<uint64_t> solid_end;
  std::optional<std::string> volatile_suffix;
  int sync_calls = 0;
};

struct DraftLineHarness {
  kelvo::FakeClock clock;
  DraftLineState state;
  HeldTailTimers timers;
  ScriptedProjector projector;
  TextSink sink;
  std::atomic<bool> first_delta{false};
  bool live = true;
  bool relaxed = false;
  uint64_t commit_index = 0;

  // One partial job with decoder text `raw`; the event it produced (also sent to the sink),
  // or nothing.
  std::optional<kelvo::Json> partial(const std::string& raw) {
    DraftPartialInput in;
    in.decoder_text = raw;
    in.commit_index = ++commit_index;
    in.n_decodable_tokens = 10 + commit_index;
    in.audio_samples_total = 1280 * commit_index;
    in.live = live;
    in.first_delta_seen = first_delta.load();
    in.relaxed_initial_partial = relaxed;
    in.held_tail_release_ms = 700;
    in.now = clock.now();
    last = draft_partial_update(state, in, projector, timers, first_delta);
    if (!last.event) return std::nullopt;
    kelvo::Json e = kelvo::Json::parse(events::event_json(*last.event));
    sink.events.push_back(e);
    return e;
  }

  void advance_ms(int64_t ms) { clock.advance(std::chrono::milliseconds(ms)); }

  // Handles every release timer due now, as the idle worker does; the count handled.
  int fire_due() {
    int n = 0;
    while (auto ev = timers.pop_due(clock.now())) {
      handle_held_tail_release_event(state, projector, sink, first_delta, *ev, clock.now(), 0, false);
      ++n;
    }
    return n;
  }

  DraftPartialResult last;
};

inline std::string type_of(const kelvo::Json& e) { return e.at("type").get<std::string>(); }

}  // namespace libkelvo_core::session::text_testing
