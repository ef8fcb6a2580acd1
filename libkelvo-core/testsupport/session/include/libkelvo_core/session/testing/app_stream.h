// AppStream: the event stream of a session applied as the application applies it, with the rules
// the application relies on checked after every event.
//
// What the application keeps: the draft line (deltas append to it, a snapshot replaces it), the
// provisional text shown in its place from transcription.provisional until transcription.done,
// and the answers to its commits. The rules:
// - every commit is answered by exactly one response.done (counted against the commits sent,
//   as indexes start again in each recording);
// - a snapshot's `replaces` is exactly the line shown;
// - between transcription.provisional and transcription.done no delta and no snapshot, except
//   the snapshot that withdraws a tentative layer when the recording's refined pass fails (it
//   replaces the line under the provisional text and is followed at once by chunks.invalidated);
// - transcription.provisional replaces the line shown, transcription.done replaces what is shown
//   at that moment (the provisional text when one came, else the line);
// - no event of a recording after its transcription.done but the final commit's response.done;
// - a final that holds draft text names a fallback reason in engine_meta's cohFallbackReason:
//   a stop that finished the line with the draft ("certified_then_draft", "draft_fallback") or
//   a final authored by the draft ("refine") never says "none"; a final that says "none" with
//   the refined model as author carries `solid_end`; a whole-draft fallback of a refined
//   session (no `solid_end`) comes with chunks.invalidated. A test that can tell draft words
//   from refined ones adds its own check (`set_draft_text`).
//
// Thread safety: none; feed it from one thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelvo/json.h"

namespace libkelvo_core::session::testing {

// One recording as the application saw it end.
struct AppRecording {
  kelvo::Json done;                  // its transcription.done
  std::optional<std::string> provisional;
  bool chunks_invalidated = false;   // a chunks.invalidated came before its done
  uint64_t snapshots = 0;
  uint64_t deltas = 0;
  uint64_t chunk_events = 0;
};

class AppStream {
 public:
  // Applies one event record (an object whose first key is "type"). Violations are collected,
  // each naming the event's position and type.
  void apply(const kelvo::Json& event);
  void apply_all(const std::vector<kelvo::Json>& events);

  // True when `transcript` holds words only the draft model writes. Checked at each
  // transcription.done: such a final must name a fallback reason.
  void set_draft_text(std::function<bool(const std::string&)> holds_draft_words) {
    holds_draft_words_ = std::move(holds_draft_words);
  }

  // The commits the application sent in each recording, its final commit included (the last
  // commit of each). With them an answer goes to the recording that sent its commit also when
  // answers of two recordings interleave; without them, to the first recording that has no
  // answer for its index yet.
  void set_commits_per_recording(std::vector<uint64_t> commits) { commits_per_recording_ = std::move(commits); }

  // After the last event: the last recording is closed and, when given, every commit sent was
  // answered.
  void finish(std::optional<uint64_t> commits_sent = std::nullopt);

  const std::vector<std::string>& violations() const { return violations_; }
  // The violations, one a line ("" when none), for a test's failure message.
  std::string report() const;

  // What the application shows now.
  const std::string& shown() const { return provisional_ ? *provisional_ : line_; }
  const std::vector<AppRecording>& recordings() const { return recordings_; }
  uint64_t answers() const { return answers_; }
  uint64_t events() const { return n_events_; }

 private:
  void violate(const std::string& what);
  void check_done(const kelvo::Json& done);
  void close_recording();

  // The line under the provisional text, and the provisional text while one is shown.
  std::string line_;
  std::optional<std::string> provisional_;
  // The recording's transcription.done came; its final response.done has not.
  bool done_seen_ = false;
  uint64_t done_commit_ = 0;
  // A snapshot came while the provisional text was shown: chunks.invalidated must follow.
  bool withdrawing_ = false;
  AppRecording current_;
  // Commit indexes answered, per recording from the current one on: the ingest answers a commit
  // it refuses at once, so answers of the next recording may come before this one's final. An
  // answer belongs to the first of them that has no answer for its index yet.
  std::deque<std::set<uint64_t>> answered_{1};
  std::vector<AppRecording> recordings_;
  uint64_t answers_ = 0;
  uint64_t n_events_ = 0;
  std::function<bool(const std::string&)> holds_draft_words_;
  std::vector<uint64_t> commits_per_recording_;
  std::vector<std::string> violations_;
};

}  // namespace libkelvo_core::session::testing
