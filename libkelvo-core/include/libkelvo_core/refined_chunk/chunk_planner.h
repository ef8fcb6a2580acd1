// Where a recording is cut into chunks for the refined model, which reads at most 35 s at a
// time. Two numbers reported on every audio append decide it: the recording's length and the
// length of the quiet run at its end. A cut goes into the middle of a pause that lies 24 to
// 30 s after the previous cut; without one, the recording is cut at 30 s and the next chunk
// repeats the last second before the cut, so that a word split by the cut can be restored.
//
// Positions are sample indices of the recording's 16 kHz mono PCM. Additions saturate.
// Not thread-safe: one planner per recording, used by one thread.
#pragma once

#include <cstdint>
#include <vector>

#include "kelvo/result.h"

namespace libkelvo_core::refined_chunk {

inline constexpr uint64_t kPauseMinSamples = 8000;            // 0.5 s
inline constexpr uint64_t kEarliestPauseCutSamples = 384000;  // 24 s after the boundary
inline constexpr uint64_t kForcedCutSamples = 480000;         // 30 s
inline constexpr uint64_t kForcedOverlapSamples = 16000;      // 1 s
// 560000 minus the 160 zero samples chunk preparation may append.
inline constexpr uint64_t kMaxChunkSamples = 559840;

// One planned chunk.
struct ChunkJob {
  uint64_t start = 0;  // first sample, head overlap included
  uint64_t end = 0;    // the cut (exclusive)
  uint64_t recording = 0;
  uint64_t previous_boundary = 0;  // start + head_overlap: the first sample the chunk answers for
  uint64_t head_overlap = 0;       // 0 or 16000
  bool head_forced = false;        // begins after a forced cut
  bool tail_forced = false;        // ends at a forced cut
  uint32_t chunk_idx = 0;
  bool operator==(const ChunkJob&) const = default;
};

class ChunkPlanner {
 public:
  explicit ChunkPlanner(uint64_t recording = 0) : recording_(recording) {}

  // The jobs cut by a recording of `pcm_len` samples ending in a quiet run of `quiet_len`.
  // Errors: "PCM length moved backwards", "chunk boundary did not advance", "chunk sample
  // range is reversed", "planned chunk exceeds the safe Cohere input cap". A failed check
  // drops the jobs of this call; cuts already made in it stay made.
  kelvo::Result<std::vector<ChunkJob>> observe(uint64_t pcm_len, uint64_t quiet_len);

  // The remaining jobs at the end of a recording of `pcm_len` samples: forced cuts as the
  // length allows, then the last chunk up to `pcm_len` (none when the last cut is there).
  kelvo::Result<std::vector<ChunkJob>> finish(uint64_t pcm_len);

  uint64_t recording() const { return recording_; }
  uint64_t boundary() const { return boundary_; }
  uint64_t next_start() const { return next_start_; }
  uint64_t next_overlap() const { return next_overlap_; }
  bool next_head_forced() const { return next_head_forced_; }
  uint32_t next_index() const { return next_index_; }

 private:
  ChunkJob next_job(uint64_t end, bool tail_forced) const;
  void advance(uint64_t cut, bool forced);

  uint64_t next_overlap_ = 0;
  bool next_head_forced_ = false;
  uint64_t recording_ = 0;
  uint64_t boundary_ = 0;
  uint64_t next_start_ = 0;
  uint32_t next_index_ = 0;
};

}  // namespace libkelvo_core::refined_chunk
