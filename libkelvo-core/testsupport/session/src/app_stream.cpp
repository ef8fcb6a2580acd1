/*
 * Replays a session's events in arrival order and collects the breaches it finds as text, without
 * stopping at the first. apply rebuilds the line from deltas and snapshots, keeps a provisional
 * text beside it, and has check_done judge the metadata of the final. Answers are matched to
 * recordings through answered_, whose front set belongs to the recording still open; a final
 * answer for that one makes close_recording file it and start the next. finish belongs after the
 * last event, since it reports what is still pending.
 */
#include "libkelvo_core/session/testing/app_stream.h"

#include <utility>

namespace libkelvo_core::session::testing {

namespace {

std::string text_of(const kelvo::Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const kelvo::Json& object, const char* key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::optional<uint64_t> index_of(const kelvo::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  // A negative number counts as absent, so it cannot turn into a huge index through the unsigned
  // read below.
  if (it == object.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return std::nullopt;
  return it->get<uint64_t>();
}

std::string excerpt(const std::string& s) {
  constexpr size_t kShown = 160;
  if (s.size() <= kShown) return "\"" + s + "\"";
  // A 200-byte text shows its first 160 bytes and then its full size. The cut counts bytes, not
  // characters.
  return "\"" + s.substr(0, kShown) + "...\" (" + std::to_string(s.size()) + " bytes)";
}

bool is_chunk_event(const std::string& type) {
  return type == "chunk.finalized" || type == "chunk.seam_revision" || type == "chunks.merged" ||
         type == "chunks.invalidated";
}

}  // namespace

void AppStream::violate(const std::string& what) { violations_.push_back(what); }

std::string AppStream::report() const {
  std::string out;
  for (const std::string& v : violations_) out += v + "\n";
  return out;
}

void AppStream::apply_all(const std::vector<kelvo::Json>& events) {
  for (const kelvo::Json& e : events) apply(e);
}

void AppStream::apply(const kelvo::Json& event) {
  const uint64_t at = n_events_++;
  const std::string type = text_of(event, "type");
  const std::string where = "event " + std::to_string(at) + " (" + type + "): ";

  if (withdrawing_ && type != "chunks.invalidated") {
    violate(where + "a snapshot came between transcription.provisional and transcription.done that withdrew "
                    "nothing (no chunks.invalidated followed it)");
  }
  // Only the event right after such a snapshot is judged, so one missing withdrawal is reported
  // once.
  if (type != "chunks.invalidated") withdrawing_ = false;

  const bool of_recording = type == "transcription.delta" || type == "transcription.snapshot" ||
                            type == "transcription.provisional" || type == "transcription.done" ||
                            type == "activity.done" || is_chunk_event(type);
  // Returning here keeps a late event from altering the line or overwriting current_.done. A
  // response.done is not in the list, because the final answer has yet to come.
  if (done_seen_ && of_recording) {
    violate(where + "an event of the recording after its transcription.done");
    return;
  }

  if (type == "transcription.delta") {
    ++current_.deltas;
    if (provisional_) {
      violate(where + "a delta between transcription.provisional and transcription.done");
      return;
    }
    line_ += text_of(event, "delta");
  } else if (type == "transcription.snapshot") {
    ++current_.snapshots;
    const std::string replaces = text_of(event, "replaces");
    // A missing field reads as empty, so it passes only while the line is empty. After a mismatch
    // the revised text is still taken over, so later events are checked against what the stream
    // last said.
    if (replaces != line_) {
      violate(where + "replaces " + excerpt(replaces) + " but the line is " + excerpt(line_));
    }
    // Under a provisional text only the withdrawal of a failed pass's tentative layer may come.
    if (provisional_) withdrawing_ = true;
    line_ = text_of(event, "revised_transcript");
  } else if (type == "transcription.provisional") {
    if (provisional_) violate(where + "a second transcription.provisional in one recording");
    const std::string replaces = text_of(event, "replaces_segment");
    if (replaces != line_) {
      violate(where + "replaces_segment " + excerpt(replaces) + " but the line shown is " + excerpt(line_));
    }
    provisional_ = text_of(event, "provisional_transcript");
    current_.provisional = provisional_;
  } else if (type == "transcription.done") {
    const std::string replaces = text_of(event, "replaces_segment");
    if (replaces != shown()) {
      violate(where + "replaces_segment " + excerpt(replaces) + " but the application shows " + excerpt(shown()));
    }
    check_done(event);
    current_.done = event;
    done_seen_ = true;
    done_commit_ = index_of(event, "commit_index").value_or(0);
  } else if (type == "chunks.invalidated") {
    // is_chunk_event is true for this type too, so this branch has to stand before the general one
    // or the withdrawal would go unnoticed.
    ++current_.chunk_events;
    current_.chunks_invalidated = true;
    withdrawing_ = false;
  } else if (is_chunk_event(type)) {
    ++current_.chunk_events;
  } else if (type == "response.done") {
    const kelvo::Json* response = event.contains("response") ? &event["response"] : nullptr;
    const std::optional<uint64_t> commit = response ? index_of(*response, "commit_index") : std::nullopt;
    if (!commit) {
      violate(where + "a response.done without a commit_index");
      return;
    }
    ++answers_;
    const bool final = flag_of(*response, "final");
    // The recording (0: the current one) whose commit this answers.
    size_t k = 0;
    // With the last commit of each recording known, a final answer fits the first recording, from
    // the current one on, whose last commit it equals; any other fits the first with a higher last
    // commit that has not had it yet. With last commits 3 and 2 and no recording closed, a
    // non-final 1 goes to the first and a repeated 1 to the second, while a final 2 lands on the
    // second and is reported below.
    if (!commits_per_recording_.empty()) {
      for (;; ++k) {
        const size_t recording = recordings_.size() + k;
        if (recording >= commits_per_recording_.size()) {
          violate(where + "commit " + std::to_string(*commit) + " answered twice, or never sent");
          return;
        }
        const uint64_t last = commits_per_recording_[recording];
        if (k == answered_.size()) answered_.emplace_back();
        if (final ? *commit == last : (*commit < last && !answered_[k].contains(*commit))) break;
      }
    } else {
      while (k < answered_.size() && answered_[k].contains(*commit)) ++k;
      // Without those figures a repeated commit index is taken to belong to a later recording,
      // which may need a new set here.
      if (k == answered_.size()) answered_.emplace_back();
    }
    answered_[k].insert(*commit);
    // After a done with commit_index 4, only a final answer to commit 4 may follow for this
    // recording; a non-final 3 is reported.
    if (k == 0 && done_seen_ && !(final && *commit == done_commit_)) {
      violate(where + "commit " + std::to_string(*commit) +
              " answered between the recording's transcription.done and its final answer");
    }
    if (final && k > 0) {
      violate(where + "a final answer of a later recording before this one's (or commit " + std::to_string(*commit) +
              " answered twice)");
    }
    // A final answer ends the recording, also one whose final decode failed (no done then).
    if (final && k == 0) close_recording();
  }
}

void AppStream::check_done(const kelvo::Json& done) {
  const std::string where = "transcription.done of recording " + std::to_string(recordings_.size()) + ": ";
  if (!done.contains("engine_meta") || !done["engine_meta"].is_object()) {
    violate(where + "no engine_meta");
    return;
  }
  const kelvo::Json& meta = done["engine_meta"];
  const std::string reason = text_of(meta, "cohFallbackReason");
  const std::string author = text_of(meta, "finalAuthor");
  const std::string stop_text = text_of(meta, "refineStopText");
  const bool named = !reason.empty() && reason != "none";
  if ((stop_text == "certified_then_draft" || stop_text == "draft_fallback") && !named) {
    violate(where + "refineStopText \"" + stop_text + "\" (the draft finished the text) but cohFallbackReason \"" +
            reason + "\"");
  }
  if (author == "refine" && !named) violate(where + "the draft authored the final but cohFallbackReason is \"none\"");
  if (author == "cohere" && !named && !done.contains("solid_end")) {
    violate(where + "a refined final (cohFallbackReason \"none\") without solid_end");
  }
  if (author == "cohere" && named && !done.contains("solid_end") && !current_.chunks_invalidated) {
    violate(where + "a whole-draft fallback (\"" + reason + "\", no solid_end) without chunks.invalidated");
  }
  // The word test is optional and applies only when no fallback is named, since a fallback may
  // leave draft words in the text.
  if (holds_draft_words_ && !named && holds_draft_words_(text_of(done, "transcript"))) {
    violate(where + "the transcript holds draft words but cohFallbackReason is \"none\": " +
            excerpt(text_of(done, "transcript")));
  }
}

void AppStream::close_recording() {
  recordings_.push_back(std::move(current_));
  current_ = AppRecording{};
  line_.clear();
  provisional_.reset();
  done_seen_ = false;
  done_commit_ = 0;
  // Dropping the front set shifts the later recordings down by one, so index 0 is the current
  // recording again. apply has just inserted into that set, so the deque is not empty here.
  answered_.pop_front();
  if (answered_.empty()) answered_.emplace_back();
}

void AppStream::finish(std::optional<uint64_t> commits_sent) {
  if (withdrawing_) violate("the stream ended after a snapshot under the provisional text");
  if (done_seen_) violate("the stream ended between a transcription.done and its final answer");
  // Answers no recording took: a commit answered twice in the last recording.
  if (answered_.size() > 1) {
    violate("answers left over after the last recording: a commit answered twice");
  }
  if (commits_sent && *commits_sent != answers_) {
    violate(std::to_string(*commits_sent) + " commits sent, " + std::to_string(answers_) + " answered");
  }
}

}  // namespace libkelvo_core::session::testing
