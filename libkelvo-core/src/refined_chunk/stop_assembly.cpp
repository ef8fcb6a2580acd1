// The chunk layer of a recording's stop, and the replay of its chunk events that proves the
// assembled text is the text the application was shown.
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "libkelvo_core/refined_chunk/chunk_decode.h"
#include "libkelvo_core/refined_chunk/head_discount.h"
#include "libkelvo_core/refined_chunk/language_catalog.h"
#include "libkelvo_core/refined_chunk/recording_chunks.h"
#include "libkelvo_core/refined_chunk/tail_trim.h"
#include "libkelvo_core/refined_chunk/unicode.h"

namespace libkelvo_core::refined_chunk {

namespace rt = kelvo_mlx_cohere::runtime;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kHeadWindowSamples = 512;

// Stops at zero where plain unsigned subtraction would wrap to a huge count.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

void sat_inc(uint64_t& counter) {
  if (counter != kMax) ++counter;
}

void sat_add(uint64_t& counter, uint64_t n) { counter = counter > kMax - n ? kMax : counter + n; }

// Everything a chunk's voice verdict depends on during one stop.
struct StopVoice {
  std::span<const kelvo_vad::VoiceEvidence> evidence;
  bool has_evidence = false;
  HeadDiscount discount;
  bool solid_prefix_non_empty = false;
  uint64_t head_samples = 0;

  // Missing evidence is reported as uncovered, not as silence. The override looks at the chunk's
  // start only, so a chunk that begins in the head and runs past it is also turned from silent to
  // speech. tail_trim.cpp tests the same condition as its rescued case; change both together.
  VoiceVerdict verdict(uint64_t start, uint64_t end) const {
    if (!has_evidence) return VoiceVerdict::kUncovered;
    const VoiceVerdict v = voice_gate_in_range(evidence, start, end, discount);
    // The draft already wrote words here: the head's speech was real whatever VAD said.
    if (v == VoiceVerdict::kSilent && solid_prefix_non_empty && start < head_samples)
      return VoiceVerdict::kSpeech;
    return v;
  }
};

StopChunkCompletion completion_of(const DecodedChunk& d, bool merged_back) {
  return StopChunkCompletion{d.active_samples, sat_sub(d.kept_end, d.kept_start), d.job.chunk_idx,
                             merged_back};
}

rt::TranscribeOptions batch_options(std::string_view language, uint64_t max_tokens) {
  rt::TranscribeOptions options;
  options.language = std::string(language);
  options.max_new_tokens = max_tokens;
  options.punctuation = true;
  options.tail_pad = false;
  return options;
}

// UTF-8 continuation bytes have the form 10xxxxxx. In a text holding just the two bytes C3 A9,
// offsets 0 and 2 are boundaries and offset 1 is not. The end of the text counts, so a replacement
// may be a plain append.
bool utf8_boundary(std::string_view text, uint64_t at) {
  if (at > text.size()) return false;
  if (at == text.size()) return true;
  return (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Cuts `text` at `from` and appends `replacement`, the edit of a seam revision or a merge.
kelvo::Status replace_tail(std::string& text, uint64_t from, std::string_view replacement) {
  // Checked before the edit, so a refused offset leaves the text as it was. It also keeps resize
  // from growing the text with zero bytes when the offset lies past the end.
  if (!utf8_boundary(text, from))
    return kelvo::Error::msg("chunk replacement offset is not a source UTF-8 boundary");
  text.resize(from);
  text.append(replacement);
  return kelvo::ok_status();
}

}  // namespace

// Rebuilds the whole text from the events alone, as an application would. Byte offsets count from
// the start of the whole text, not of a chunk. `expected` is the next new chunk index, so
// revisions and merges may only touch chunk expected - 1 and leave the count alone.
kelvo::Result<std::string> replay_chunk_events(const std::vector<ChunkEvent>& log) {
  std::string text;
  uint64_t expected = 0;
  for (const ChunkEvent& event : log) {
    if (const auto* f = std::get_if<ChunkFinalized>(&event)) {
      if (f->chunk_idx != expected) return kelvo::Error::msg("chunk event replay is unordered");
      // An empty chunk takes its index but adds no space, so "a", "", "b" replays as "a b".
      if (!text.empty() && !f->text.empty()) text.push_back(' ');
      text.append(f->text);
      ++expected;
    } else if (const auto* r = std::get_if<ChunkSeamRevision>(&event)) {
      if (expected == 0 || r->revises_chunk_idx != expected - 1) {
        return kelvo::Error::msg("seam revision target is not the last chunk");
      }
      KELVO_TRY(replace_tail(text, r->replace_from_byte, r->replacement_text));
    } else if (const auto* m = std::get_if<ChunksMerged>(&event)) {
      if (expected == 0 || m->chunk_idx != expected - 1)
        return kelvo::Error::msg("merge target is not the last chunk");
      KELVO_TRY(replace_tail(text, m->replace_from_byte, m->replacement_text));
    } else {
      return kelvo::Error::msg("cannot replay invalidated chunk events");
    }
  }
  return text;
}

// Replaces the last finalized chunk with a reading of its range joined to the final one, and logs
// that as one edit. finalized_ must not be empty. The merged job carries the last chunk's index,
// so no new chunk appears.
void RecordingChunks::merge_back(DecodedChunk merged, ChunkDecodeStats& stats) {
  std::string text(trim_white_space(merged.text));
  std::optional<std::string> completed_word;
  if (!text.empty() && merged.job.head_forced && merged.job.head_overlap > 0 && finalized_.size() >= 2) {
    // The merged range starts where the last chunk did, inside the overlap with the nearest
    // earlier chunk that said something.
    for (size_t i = finalized_.size() - 1; i-- > 0;) {
      if (finalized_[i].text.empty()) continue;
      OverlapDrop drop = drop_overlap(finalized_[i], merged, text);
      if (drop.dropped > 0) {
        sat_inc(overlap_dedups_);
        // The merged reading completes the word the cut before the last chunk split, as the
        // last chunk's completion would have.
        if (drop.split_word && i + 2 == finalized_.size()) {
          completed_word = text.substr(drop.split_word->start, drop.split_word->end - drop.split_word->start);
        }
        text = std::move(drop.text);
      }
      break;
    }
  }
  // The length of everything before the last chunk is the byte where the edit starts. The space
  // before the last chunk lies after that byte, so the replacement must bring its own. With "one"
  // before it and the merged reading "two three", the edit is " two three" at byte 3. An empty
  // reading cuts the text back to "one".
  const std::string prefix =
      join_texts(std::vector<FinalizedChunk>(finalized_.begin(), finalized_.end() - 1));
  FinalizedChunk& last = finalized_.back();
  last.text = text;
  last.active_samples = merged.active_samples;
  last.kept_start = merged.kept_start;
  last.kept_end = merged.kept_end;
  sat_inc(stop_merges_);
  ChunksMerged event;
  event.chunk_idx = last.job.chunk_idx;
  event.merged_text = text;
  event.replace_from_byte = prefix.size();
  event.replacement_text = !prefix.empty() && !text.empty() ? " " + text : text;
  if (completed_word) {
    // The completed word rides in the merge's replacement, which then starts where the word
    // does: an application takes a seam revision of the last chunk only.
    WordReplacement replaced = replace_last_word(finalized_.size() - 2, *completed_word);
    event.replace_from_byte = replaced.from_byte;
    event.replacement_text = replaced.text + event.replacement_text;
  }
  record_event(std::move(event));
  stats.note_completed(completion_of(merged, true));
}

kelvo::Result<StopAssembly> RecordingChunks::assemble_stop_with_stats_and_tail_trim(
    uint64_t id, std::span<const int16_t> pcm,
    std::optional<std::span<const kelvo_vad::VoiceEvidence>> evidence, std::string_view solid_prefix,
    float rms_floor, rt::CohereBackend& runtime, std::string_view language, uint64_t max_tokens,
    ChunkDecodeStats& stats, uint64_t draft_horizon, TailTrimMode tail_trim_mode) {
  // These checks come before the planner is finished, so a refused call has not queued any jobs
  // here.
  KELVO_TRY(check_recording(id));
  if (invalidated_) return kelvo::Error::msg("chunk final state was invalidated");
  if (!is_supported_language(language))
    return kelvo::Error::msg("unsupported Cohere language " + std::string(language));

  // Queues what is left up to the end of the audio. The steps below count on the recording's final
  // job being the last in the queue.
  KELVO_TRY(queue_jobs(planner_->finish(pcm.size())));

  StopVoice voice;
  voice.has_evidence = evidence.has_value();
  if (evidence) voice.evidence = *evidence;
  voice.solid_prefix_non_empty = !trim_white_space(solid_prefix).empty();
  voice.head_samples = head_samples_;
  voice.discount = HeadDiscount::make(pcm, voice.evidence, head_samples_, head_discount_enabled_);
  if (head_discount_enabled_) {
    uint64_t windows = 0;
    // Each allowed range is rounded down to whole windows on its own: a range of 1300 samples adds
    // 2.
    for (const auto& [a, b] : voice.discount.allowed) sat_add(windows, sat_sub(b, a) / kHeadWindowSamples);
    stats.head_speech_windows = windows;
  }

  TailTrimInputs valve_in;
  valve_in.mode = tail_trim_mode;
  if (!queued_.empty()) valve_in.final_job = queued_.back();
  valve_in.pcm = pcm;
  valve_in.evidence = evidence;
  valve_in.discount = voice.discount;
  valve_in.solid_prefix_non_empty = voice.solid_prefix_non_empty;
  valve_in.head_samples = head_samples_;
  valve_in.rms_floor = rms_floor;
  valve_in.draft_horizon = draft_horizon;
  // Has to run while the final job is still queued. Its record goes to the stats whatever it
  // decides, and its cut is applied to the final job only; the earlier chunks are prepared with no
  // cut.
  const TailTrimOutcome valve = run_tail_trim_valve(valve_in);
  stats.tail_trim = valve.record;

  const auto t0 = std::chrono::steady_clock::now();
  // The final job is held back because it may be trimmed or merged into the chunk before it.
  const size_t head_jobs = queued_.empty() ? 0 : queued_.size() - 1;
  // A lambda, so that an early error return inside it still reaches the line that records the
  // drain time. The error is passed on after that.
  kelvo::Status head = [&]() -> kelvo::Status {
    if (parallel_stop_decode_ && head_jobs >= 2) {
      std::vector<ChunkJob> jobs(queued_.begin(), queued_.begin() + static_cast<ptrdiff_t>(head_jobs));
      queued_.erase(queued_.begin(), queued_.begin() + static_cast<ptrdiff_t>(head_jobs));
      for (size_t at = 0; at < jobs.size(); at += kStopBatchSize) {
        const size_t n = std::min(kStopBatchSize, jobs.size() - at);
        std::vector<PreparedChunk> group;
        group.reserve(n);
        for (size_t i = at; i < at + n; ++i) {
          const ChunkJob& job = jobs[i];
          KELVO_ASSIGN_OR_RETURN(PreparedChunk p,
                                 prepare_chunk_with_voice_and_cap(pcm, job, voice.verdict(job.start, job.end),
                                                                  false, 0, rms_floor));
          group.push_back(std::move(p));
        }
        if (!is_supported_language(language)) {
          return kelvo::Error::msg("unsupported Cohere language " + std::string(language));
        }
        const std::vector<rt::SampleSpan> inputs = batch_inputs(group);
        std::vector<std::optional<std::string>> readings;
        // A group can yield no inputs. The runtime is then not called, and the pairing step gets
        // an empty list of readings.
        if (!inputs.empty()) {
          auto batch = runtime.transcribe_pcm16_batch_with_options(inputs, 16000, true, max_tokens,
                                                                   batch_options(language, max_tokens));
          if (!batch.ok()) return std::move(batch).error().context("Cohere chunk batch decode failed");
          readings = std::move(*batch);
        }
        KELVO_ASSIGN_OR_RETURN(std::vector<DecodedChunk> decoded, pair_batch_results(group, readings));
        // Surplus readings would mean that text and chunks no longer match, so the stop fails
        // before any chunk of this group is completed.
        if (readings.size() > inputs.size())
          return kelvo::Error::msg("Cohere batch returned too many chunks");
        // Completed in queue order, since the replay refuses a chunk index that is out of turn.
        for (DecodedChunk& d : decoded) {
          // Taken first because the next line moves the chunk away.
          const StopChunkCompletion done = completion_of(d, false);
          KELVO_TRY(complete(id, std::move(d)));
          stats.note_completed(done);
        }
      }
      return kelvo::ok_status();
    }
    // The path for a single earlier chunk, or with parallel decoding off. It leaves the final job
    // in the queue, as the batch path does.
    while (queued_.size() > 1) {
      const ChunkJob job = *pop_front();
      KELVO_ASSIGN_OR_RETURN(
          DecodedChunk d, decode_job_with_voice_and_cap(runtime, pcm, job, voice.verdict(job.start, job.end),
                                                        false, 0, rms_floor, language, max_tokens));
      const StopChunkCompletion done = completion_of(d, false);
      KELVO_TRY(complete(id, std::move(d)));
      stats.note_completed(done);
    }
    return kelvo::ok_status();
  }();
  stats.drain = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
  KELVO_TRY(std::move(head));

  if (std::optional<ChunkJob> final_job = pop_front()) {
    const VoiceVerdict verdict = voice.verdict(final_job->start, final_job->end);
    KELVO_ASSIGN_OR_RETURN(PreparedChunk prepared,
                           prepare_chunk_with_voice_and_cap(pcm, *final_job, verdict, valve.cut,
                                                            valve.candidate_end, rms_floor));
    // A final chunk with only a little active sound is read again together with the chunk before
    // it. It must have some active sound, and the joined range, from the last chunk's start to the
    // final end, must stay within the span limit. The last chunk may have been finalized long
    // before the stop.
    const bool merge = !finalized_.empty() && !prepared.silent && prepared.active_samples >= 1 &&
                       prepared.active_samples < kMergeBackActiveLimit &&
                       sat_sub(final_job->end, finalized_.back().job.start) <= kMaxMergeSpanSamples;
    if (merge) {
      const ChunkJob& last = finalized_.back().job;
      // Keeps the final job's end and takes the start, head overlap and index of the last chunk.
      // If chunk 3 covers 160000 to 320000 and the final job ends at 330000, chunk 3 is decoded
      // again over 160000 to 330000.
      ChunkJob merged = *final_job;
      merged.start = last.start;
      merged.previous_boundary = last.previous_boundary;
      merged.head_overlap = last.head_overlap;
      merged.head_forced = last.head_forced;
      merged.chunk_idx = last.chunk_idx;
      KELVO_ASSIGN_OR_RETURN(
          DecodedChunk d,
          decode_job_with_voice_and_cap(runtime, pcm, merged, voice.verdict(merged.start, merged.end),
                                        valve.cut, valve.candidate_end, rms_floor, language, max_tokens));
      merge_back(std::move(d), stats);
    } else {
      // The audio prepared for the merge test is decoded as it is; only a merge prepares it again.
      KELVO_ASSIGN_OR_RETURN(DecodedChunk d,
                             decode_prepared(runtime, std::move(prepared), language, max_tokens));
      const StopChunkCompletion done = completion_of(d, false);
      KELVO_TRY(complete(id, std::move(d)));
      stats.note_completed(done);
    }
  }

  if (!queued_.empty()) return kelvo::Error::msg("stop assembly did not drain the chunk queue");
  StopAssembly out{join_texts(finalized_)};
  KELVO_ASSIGN_OR_RETURN(std::string replayed, replay_chunk_events(event_log_));
  // A mismatch means the application was shown something other than the stored chunks, so the stop
  // returns an error instead of either text.
  if (replayed != out.text) return kelvo::Error::msg("authoritative text diverged from chunk event replay");
  return out;
}

}  // namespace libkelvo_core::refined_chunk
