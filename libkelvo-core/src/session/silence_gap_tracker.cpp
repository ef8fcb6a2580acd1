/*
 * Sorts audio appends into quiet and not quiet by RMS level and voice state, and keeps running
 * totals, a histogram of quiet-run lengths and loudness figures for the rest. update() lengthens
 * the open quiet run or closes it through end_quiet_run(), which files it in the histogram.
 * snapshot() adds a still open run to its own copies, so taking one leaves the tracker unchanged.
 */
#include "libkelvo_core/session/silence_gap_tracker.h"

#include <algorithm>
#include <cmath>

namespace libkelvo_core::session {

namespace {
// Run-length bounds in samples × 1000 (300, 500, 768, 1500, 3000 ms at 16 kHz).
constexpr std::array<uint64_t, 5> kBucketBounds = {4'800'000, 8'000'000, 12'288'000, 24'000'000,
                                                   48'000'000};

// Runs too short for a bucket still compete for the longest gap.
void count_run(std::array<uint64_t, 5>& buckets, uint64_t& longest, uint64_t run) {
  longest = std::max(longest, run);
  int b = SilenceGapTracker::gap_bucket(run);
  if (b >= 0) buckets[b] = sat_add(buckets[b], 1);
}
}  // namespace

int SilenceGapTracker::gap_bucket(uint64_t run_samples) {
  uint64_t scaled;
  // A product too large for 64 bits is past the last bound, hence bucket 4. Otherwise 4,800
  // samples scale to 4,800,000 and land in bucket 0, while 4,799 give -1.
  if (__builtin_mul_overflow(run_samples, uint64_t{1000}, &scaled)) return 4;
  if (scaled < kBucketBounds[0]) return -1;
  for (int b = 4; b >= 0; --b) {
    if (scaled >= kBucketBounds[b]) return b;
  }
  return -1;
}

bool SilenceGapTracker::update(std::span<const int16_t> samples, VoiceState voice) {
  const uint64_t n = samples.size();
  double sum_sq = 0;
  for (int16_t s : samples) sum_sq += static_cast<double>(s) * static_cast<double>(s);
  const float rms = n == 0 ? 0.0f : static_cast<float>(std::sqrt(sum_sq / static_cast<double>(n)));

  // Warm-up is judged on the samples before this append, so the total is saved first.
  const uint64_t before = total_samples_;
  total_samples_ = sat_add(total_samples_, n);
  append_count_ = sat_add(append_count_, 1);

  recent_rms_[recent_next_] = rms;
  recent_next_ = (recent_next_ + 1) % kRecentCapacity;
  recent_count_ = std::min<uint64_t>(recent_count_ + 1, kRecentCapacity);

  // Rank ⌊(count − 1) × 205 / 2048⌋, about the 10th percentile, selected on a copy.
  std::array<float, kRecentCapacity> copy = recent_rms_;
  // The count is at least 1 here, so the subtraction cannot wrap. Ten entries give 1845 / 2048 =
  // 0, the minimum; eleven give 2050 / 2048 = 1.
  const size_t rank = static_cast<size_t>((recent_count_ - 1) * 205 / 2048);
  std::nth_element(copy.begin(), copy.begin() + rank, copy.begin() + recent_count_);
  floor_rms_ = copy[rank];

  // The floor already includes this append's own RMS. Raising it to at least 1 lets pure digital
  // silence pass as quiet: 0 < 1.75 holds, 0 < 0 would not.
  const bool quiet = before >= kWarmupSamples && voice != VoiceState::kSpeech &&
                     rms < std::max(floor_rms_, 1.0f) * 1.75f;
  if (quiet) {
    quiet_append_count_ = sat_add(quiet_append_count_, 1);
    quiet_samples_ = sat_add(quiet_samples_, n);
    quiet_run_samples_ = sat_add(quiet_run_samples_, n);
  } else {
    speech_rms_.push_back(rms);
    speech_rms_sum_ += rms;
    end_quiet_run();
  }
  return quiet;
}

void SilenceGapTracker::end_quiet_run() {
  if (quiet_run_samples_ == 0) return;
  count_run(gap_buckets_, longest_gap_samples_, quiet_run_samples_);
  quiet_run_samples_ = 0;
}

GapSnapshot SilenceGapTracker::snapshot() const {
  GapSnapshot s;
  s.append_count = append_count_;
  s.quiet_append_count = quiet_append_count_;
  s.gap_buckets = gap_buckets_;
  uint64_t longest = longest_gap_samples_;
  if (quiet_run_samples_ > 0) count_run(s.gap_buckets, longest, quiet_run_samples_);
  s.longest_gap_ms = sat_mul(longest, 1000) / 16000;
  s.quiet_total_ms = sat_mul(quiet_samples_, 1000) / 16000;
  s.floor_rms = floor_rms_;
  const size_t n = speech_rms_.size();
  if (n > 0) {
    s.speech_rms_mean = static_cast<float>(speech_rms_sum_ / static_cast<double>(n));
    std::vector<float> copy = speech_rms_;
    // For n = 10 this is 99 / 10 - 1 = 8, the ninth smallest; for n = 1 it is 0.
    const size_t rank = (9 * n + 9) / 10 - 1;  // ⌈9n / 10⌉ − 1
    std::nth_element(copy.begin(), copy.begin() + rank, copy.end());
    s.speech_rms_p90 = copy[rank];
  }
  return s;
}

}  // namespace libkelvo_core::session
