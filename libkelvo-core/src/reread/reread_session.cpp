/*
 * Holds the state of a reread session and of the recording in progress. For a recording,
 * note_dispatch numbers the passes, retain_reading keeps their results by window, and
 * take_window_outcome scores them once the chunk's text is known, moving them into telemetry. The
 * session outlives recordings: begin_recording replaces the recording state but leaves the session
 * id, the pause counter and the overhead samples alone. Those samples and the runtime's read speed
 * feed the budget that admission uses.
 */
#include "libkelvo_core/reread/reread_session.h"

#include <algorithm>

#include "kelvo/utf8.h"
#include "libkelvo_core/refined_chunk/text_measures.h"
#include "libkelvo_core/refined_chunk/unicode.h"
#include "libkelvo_core/reread/reading_measures.h"
#include "libkelvo_core/reread/session_uuid.h"

namespace libkelvo_core::reread {

using refined_chunk::char_count;
using refined_chunk::char_edit_distance;
using refined_chunk::word_tokens;

RetainedReading make_retained_reading(std::string event_id, std::string_view text,
                                      std::string_view draft_span, std::string_view displayed_text,
                                      std::string_view dropped_suffix, std::string_view clamp_cause,
                                      uint64_t window_start, uint32_t seq) {
  RetainedReading r;
  r.event_id = std::move(event_id);
  // The text is trimmed and made valid UTF-8 first, because the script guess and the full counts
  // below are taken from the stored copy. The displayed and dropped counts use the arguments as
  // passed.
  r.text = kelvo::utf8_lossy(refined_chunk::trim_white_space(text));
  r.draft_span = kelvo::utf8_lossy(draft_span);
  r.draft_script = unicode_script_guess(r.draft_span);
  r.tentative_script = unicode_script_guess(r.text);
  r.clamp_cause = std::string(clamp_cause);
  r.window_start = window_start;
  r.full_words = word_tokens(r.text).size();
  r.full_chars = char_count(r.text);
  r.displayed_words = word_tokens(displayed_text).size();
  r.displayed_chars = char_count(displayed_text);
  r.dropped_words = word_tokens(dropped_suffix).size();
  r.dropped_chars = char_count(dropped_suffix);
  r.seq = seq;
  return r;
}

RereadRecordingState::RereadRecordingState(std::string session_uuid, const RereadArm& active_arm)
    : telemetry(std::move(session_uuid), active_arm.age_ms, active_arm.ceiling_ms) {}

// Needs both more audio and a change in the pause count since the last dispatch. After a dispatch
// at sample 48000 with count 3, sample 50000 with count 3 is not new, but with count 4 it is.
// Before a first dispatch the pause test passes.
bool RereadRecordingState::has_new_audio(uint64_t audio_end, uint64_t pause_changes) const {
  return audio_end > last_dispatch_total_samples &&
         (!last_dispatch_pause_changes || *last_dispatch_pause_changes != pause_changes);
}

// Sequence numbers restart at 1 when the window start moves; calling again with the same start
// keeps the numbering.
void RereadRecordingState::follow_window(uint64_t window_start) {
  if (window_start == seq_window_start) return;
  seq_window_start = window_start;
  next_seq = 1;
}

// Returns the number this dispatch uses and advances for the next one, stopping at UINT32_MAX
// instead of wrapping. follow_window has to run first for the number to belong to the current
// window.
uint32_t RereadRecordingState::note_dispatch(uint64_t pause_changes, uint64_t total_samples) {
  last_dispatch_pause_changes = pause_changes;
  last_dispatch_total_samples = total_samples;
  const uint32_t seq = next_seq;
  if (next_seq != UINT32_MAX) ++next_seq;
  return seq;
}

void RereadRecordingState::retain_reading(RetainedReading reading) {
  const auto kept = std::count_if(retained.begin(), retained.end(), [&](const RetainedReading& r) {
    return r.window_start == reading.window_start;
  });
  // The limit applies to each window separately. The earliest readings stay and later ones are
  // only counted, which take_window_outcome then reports.
  if (static_cast<size_t>(kept) >= kMaxReadingsPerWindow) {
    saturating_increment(overflow[reading.window_start]);
    return;
  }
  retained.push_back(std::move(reading));
}

// Measures a reading against its draft, and against the latest other reading of the same window to
// see how much the text moved between passes.
DeliveryMeasures RereadRecordingState::delivery_measures(const RetainedReading& reading) const {
  DeliveryMeasures m;
  const WordList words = word_tokens(reading.text);
  m.tentative_chars = char_count(reading.text);
  m.diff_a_chars = char_edit_distance(reading.text, reading.draft_span);
  m.diff_a_words = word_edit_distance(words, word_tokens(reading.draft_span));
  // Searching from the back finds the newest one. The event id test keeps a reading that is
  // already retained from being compared with itself.
  auto previous = std::find_if(retained.rbegin(), retained.rend(), [&](const RetainedReading& r) {
    return r.window_start == reading.window_start && r.event_id != reading.event_id;
  });
  // Without an earlier reading the oscillation fields keep their defaults.
  if (previous == retained.rend()) return m;
  const WordList previous_words = word_tokens(previous->text);
  // Words added at the end should not count as movement, so the new reading is cut to the prefix
  // nearest the previous one. "the cat sat" followed by "the cat sat down" is cut to 3 words and
  // gives 0 word edits.
  const uint64_t n = std::min<uint64_t>(oscillation_truncation_len(words, previous_words), words.size());
  const WordList head(words.begin(), words.begin() + static_cast<ptrdiff_t>(n));
  m.oscillation_words = word_edit_distance(head, previous_words);
  m.oscillation_chars = char_edit_distance(reading.text, previous->text);
  m.punctuation_only = m.oscillation_words == 0 && m.oscillation_chars != 0;
  return m;
}

bool RereadRecordingState::has_window(uint64_t window_start) const {
  return std::any_of(retained.begin(), retained.end(),
                     [&](const RetainedReading& r) { return r.window_start == window_start; });
}

// Builds the outcome line for a window and consumes its state: the overflow count and the retained
// readings are removed, so a second call for the same window returns nullopt unless new readings
// came in.
std::optional<kelvo::Json> RereadRecordingState::take_window_outcome(uint64_t window_start,
                                                                     std::string_view chunk_text,
                                                                     uint32_t chunk_idx,
                                                                     std::optional<uint64_t> recording_id) {
  if (!has_window(window_start)) return std::nullopt;
  uint64_t overflowed = 0;
  if (auto it = overflow.find(window_start); it != overflow.end()) {
    overflowed = it->second;
    overflow.erase(it);
  }
  const uint64_t ref_words = word_tokens(chunk_text).size();

  kelvo::Json objects = kelvo::Json::array();
  for (const RetainedReading& r : retained) {
    if (r.window_start != window_start) continue;
    kelvo::Json o = kelvo::Json::object();
    o["pauseEventId"] = r.event_id;
    o["seq"] = r.seq;
    o["chunkIdx"] = chunk_idx;
    o["draftSpanScriptGuess"] = r.draft_script;
    o["tentativeScriptGuess"] = r.tentative_script;
    o["scriptGuessMethod"] = kScriptGuessMethod;
    o["readingsOverflowed"] = overflowed;
    // A single reading lost to the limit marks all readings of the window as not valid for
    // confirmation, since the set is incomplete.
    o["confirmatoryValid"] = overflowed == 0;
    // No distances come back when the best matching prefix of the chunk is empty; the reading is
    // still listed, flagged as degenerate.
    if (std::optional<ReadingDistances> d = paired_reading_distances(chunk_text, r.text, r.draft_span)) {
      o["bChars"] = d->b_chars;
      o["bWords"] = d->b_words;
      o["cChars"] = d->c_chars;
      o["cWords"] = d->c_words;
      o["refWords"] = d->ref_words;
    } else {
      o["alignmentDegenerate"] = true;
    }
    o["fullTentativeWords"] = r.full_words;
    o["fullTentativeChars"] = r.full_chars;
    o["displayedTentativeWords"] = r.displayed_words;
    o["displayedTentativeChars"] = r.displayed_chars;
    o["droppedSuffixWords"] = r.dropped_words;
    o["droppedSuffixChars"] = r.dropped_chars;
    o["clampCause"] = r.clamp_cause;
    objects.push_back(std::move(o));
  }
  const uint64_t count = objects.size();

  kelvo::Json line = kelvo::Json::object();
  line["schemaVersion"] = 1;
  line["kind"] = "reread_outcome";
  line["sessionUuid"] = telemetry.session_uuid;
  line["recordingId"] = recording_id ? kelvo::Json(*recording_id) : kelvo::Json(nullptr);
  line["segmentId"] = line["recordingId"];
  line["chunkIdx"] = chunk_idx;
  line["rereads"] = count;
  line["rereadsSent"] = count;
  line["readingsRetained"] = count;
  line["readingsOverflowed"] = overflowed;
  line["confirmatoryValid"] = overflowed == 0;
  line["refWordsChunk"] = ref_words;
  // This must copy, because the loop below moves the same objects into telemetry.
  line["readings"] = objects;

  for (kelvo::Json& o : objects) telemetry.readings.push_back(std::move(o));
  std::erase_if(retained, [&](const RetainedReading& r) { return r.window_start == window_start; });
  return line;
}

void DispatchOverhead::record(uint64_t pass_ms, uint64_t read_ms) {
  // Overhead is the part of a pass not spent reading: 900 ms with 700 ms of reading records 200.
  // The slot written is the oldest one once the ring is full.
  values_[next_] = pass_ms > read_ms ? pass_ms - read_ms : 0;
  next_ = (next_ + 1) % kKept;
  count_ = std::min(count_ + 1, kKept);
}

uint64_t DispatchOverhead::estimate_ms() const {
  if (count_ == 0) return 0;
  // Sorting a copy keeps the ring in arrival order. Until the ring fills, only the first count_
  // slots hold samples, so only those are sorted.
  std::array<uint64_t, kKept> sorted = values_;
  // count_ never exceeds kKept; the min shows GCC that std::sort's path past 16 is dead.
  std::sort(sorted.begin(), sorted.begin() + static_cast<ptrdiff_t>(std::min(count_, kKept)));
  // Takes the lower median: with 4 samples, index 1, the second smallest. One slow pass therefore
  // barely shifts the estimate.
  return sorted[(count_ - 1) / 2];
}

RereadBudget RereadSession::budget(std::chrono::milliseconds deadline) const {
  RereadBudget b;
  // No runtime means no speed, and window_ms then falls back to the unmeasured ceiling.
  b.read_speed = runtime ? runtime->read_speed() : std::nullopt;
  // A negative deadline would turn into a huge unsigned value, so it becomes 0.
  b.deadline_ms = deadline.count() > 0 ? static_cast<uint64_t>(deadline.count()) : 0;
  b.dispatch_overhead_ms = dispatch_overhead.estimate_ms();
  return b;
}

// Stores the capped ceiling and the speed behind it for the engine report. Call it after
// begin_recording, which replaces the telemetry written here.
void RereadSession::note_budget(const RereadBudget& b) {
  recording_state.telemetry.active_ceiling_ms = b.cap(active_arm()).ceiling_ms;
  recording_state.telemetry.read_speed = b.read_speed;
}

RereadSession::RereadSession(std::shared_ptr<RereadRuntime> runtime, std::optional<uint64_t> arm_ms)
    : RereadSession(std::move(runtime), arm_ms, mint_session_uuid()) {}

RereadSession::RereadSession(std::shared_ptr<RereadRuntime> rt, std::optional<uint64_t> arm_ms,
                             std::string uuid)
    : recording_state(uuid, active_reread_arm(arm_ms)),
      session_uuid(std::move(uuid)),
      runtime(std::move(rt)),
      opted_in(std::make_shared<std::atomic<bool>>(false)),
      active_age_ms(active_reread_arm(arm_ms).age_ms),
      active_ceiling_ms(active_reread_arm(arm_ms).ceiling_ms) {}

void RereadSession::begin_recording(std::shared_ptr<std::atomic<bool>> recording_opted_in) {
  recording_state = RereadRecordingState(session_uuid, active_arm());
  // A null flag is replaced by a fresh false one, so opted_in can be read without a null check and
  // defaults to off.
  opted_in = recording_opted_in ? std::move(recording_opted_in) : std::make_shared<std::atomic<bool>>(false);
}

PauseObservation RereadSession::track_pause(uint64_t recording_id, uint64_t quiet_samples,
                                            uint64_t total_samples, uint64_t window_start,
                                            uint32_t chunk_count) {
  // The qualifier is needed because the member of the same name hides the free function.
  return reread::track_pause(recording_state.tracker, pause_event_counter, session_uuid, recording_id,
                             quiet_samples, total_samples, window_start, chunk_count);
}

}  // namespace libkelvo_core::reread
