/*
 * Cuts a growing PCM buffer into consecutive chunk jobs while recording goes on. observe takes the
 * current length and the length of the quiet at its end, and cuts in the middle of a pause or,
 * failing that, at a fixed distance from the last cut. finish does the same once more and then
 * emits the remainder. boundary_ holds the last cut and the next_ fields describe the head of the
 * coming job, so next_job must run before advance overwrites them.
 */
#include "libkelvo_core/refined_chunk/chunk_planner.h"

#include <limits>

namespace libkelvo_core::refined_chunk {

namespace {

uint64_t sat_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace

ChunkJob ChunkPlanner::next_job(uint64_t end, bool tail_forced) const {
  return ChunkJob{next_start_, end, recording_, boundary_, next_overlap_, next_head_forced_, tail_forced, next_index_};
}

void ChunkPlanner::advance(uint64_t cut, bool forced) {
  // The index stays at its maximum rather than wrapping round to 0.
  if (next_index_ != std::numeric_limits<uint32_t>::max()) ++next_index_;
  boundary_ = cut;
  // A forced cut may split a word, so the next job starts earlier and hears the last
  // kForcedOverlapSamples again. boundary_ still marks the cut itself.
  next_start_ = forced ? cut - kForcedOverlapSamples : cut;
  next_overlap_ = forced ? kForcedOverlapSamples : 0;
  next_head_forced_ = forced;
}

kelvo::Result<std::vector<ChunkJob>> ChunkPlanner::observe(uint64_t pcm_len, uint64_t quiet_len) {
  if (pcm_len < boundary_) return kelvo::Error::msg("PCM length moved backwards");
  const uint64_t pause_start = pcm_len > quiet_len ? pcm_len - quiet_len : 0;
  // With pcm_len 1000 and quiet_len 400 the pause starts at 600 and its midpoint is 800.
  const uint64_t midpoint = sat_add(pause_start, quiet_len / 2);
  std::vector<ChunkJob> jobs;
  // One call can yield several jobs when the buffer has grown a lot: forced cuts move the boundary
  // on until the pause midpoint is in reach or the rest is short enough to wait.
  for (;;) {
    const uint64_t latest = sat_add(boundary_, kForcedCutSamples);
    const uint64_t earliest = sat_add(boundary_, kEarliestPauseCutSamples);
    uint64_t cut = 0;
    bool forced = false;
    if (quiet_len >= kPauseMinSamples && earliest <= midpoint && midpoint <= latest) {
      cut = midpoint;
    } else if (pcm_len <= latest) {
      return jobs;
    } else {
      cut = latest;
      forced = true;
    }
    // Near the top of the range sat_add stops growing, and this test then ends the loop.
    if (cut <= boundary_) return kelvo::Error::msg("chunk boundary did not advance");
    if (cut < next_start_) return kelvo::Error::msg("chunk sample range is reversed");
    if (cut - next_start_ > kMaxChunkSamples) {
      return kelvo::Error::msg("planned chunk exceeds the safe Cohere input cap");
    }
    jobs.push_back(next_job(cut, forced));
    advance(cut, forced);
  }
}

kelvo::Result<std::vector<ChunkJob>> ChunkPlanner::finish(uint64_t pcm_len) {
  auto observed = observe(pcm_len, 0);
  if (!observed.ok()) return observed;
  std::vector<ChunkJob> jobs = std::move(observed).value();
  // Nothing is left when the last cut already reached the end, or when the recording is empty.
  if (boundary_ >= pcm_len) return jobs;
  if (pcm_len < next_start_) return kelvo::Error::msg("chunk sample range is reversed");
  if (pcm_len - next_start_ > kMaxChunkSamples) {
    return kelvo::Error::msg("planned chunk exceeds the safe Cohere input cap");
  }
  jobs.push_back(next_job(pcm_len, false));
  if (next_index_ != std::numeric_limits<uint32_t>::max()) ++next_index_;
  boundary_ = pcm_len;
  next_start_ = pcm_len;
  next_overlap_ = 0;
  next_head_forced_ = false;
  return jobs;
}

}  // namespace libkelvo_core::refined_chunk
