// Loudness and silence statistics of one recording (or pause segment), fed by every
// non-empty append. Its quiet-run length and rolling floor go to the refined pass; a final
// commit carries its snapshot. A plain value used only by the session loop.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace libkelvo_core::session {

// Voice state of an append or a commit, as the ingest classifies the detector's evidence.
// The numeric values are those carried by decode jobs.
enum class VoiceState : uint8_t { kNoSpeech = 0, kSpeech = 1, kNoEvidence = 2 };

// Voice is heard unless the evidence holds frames and none of them is speech.
inline bool voice_heard(VoiceState v) { return v != VoiceState::kNoSpeech; }

struct GapSnapshot {
  uint64_t append_count = 0;
  uint64_t quiet_append_count = 0;
  std::array<uint64_t, 5> gap_buckets{};  // 300-500, 500-768, 768-1500, 1500-3000, 3000+ ms
  uint64_t longest_gap_ms = 0;
  uint64_t quiet_total_ms = 0;
  float floor_rms = 0;
  float speech_rms_mean = 0;
  float speech_rms_p90 = 0;

  bool operator==(const GapSnapshot&) const = default;
};

class SilenceGapTracker {
 public:
  static constexpr size_t kRecentCapacity = 256;
  // The first 2 s of a recording never count as quiet.
  static constexpr uint64_t kWarmupSamples = 32000;

  // Takes one append (n > 0 samples) with its voice state; returns whether it is quiet.
  bool update(std::span<const int16_t> samples, VoiceState voice);

  GapSnapshot snapshot() const;
  void reset() { *this = SilenceGapTracker(); }

  uint64_t quiet_run_samples() const { return quiet_run_samples_; }
  float floor_rms() const { return floor_rms_; }
  uint64_t total_samples() const { return total_samples_; }

  // Bucket of a quiet run, or -1 when it is shorter than 300 ms.
  static int gap_bucket(uint64_t run_samples);

 private:
  void end_quiet_run();

  std::vector<float> speech_rms_;
  std::array<float, kRecentCapacity> recent_rms_{};
  uint64_t recent_count_ = 0;
  uint64_t recent_next_ = 0;
  double speech_rms_sum_ = 0;
  uint64_t append_count_ = 0;
  uint64_t quiet_append_count_ = 0;
  uint64_t total_samples_ = 0;
  uint64_t quiet_samples_ = 0;
  uint64_t quiet_run_samples_ = 0;
  std::array<uint64_t, 5> gap_buckets_{};
  uint64_t longest_gap_samples_ = 0;
  float floor_rms_ = 0;
};

// Saturating arithmetic used by the session's counters.
inline uint64_t sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
inline uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace libkelvo_core::session
