// The activity thread's builders: gathering evidence without ever blocking on its lock, and
// turning it into the span events.
#include <algorithm>
#include <limits>
#include <mutex>

#include "libkelvo_core/session/activity_timestamps.h"

namespace libkelvo_core::session {

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kSamplesPerMs = 16;  // 16 kHz

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }

// Takes `mu` by trying only; between tries sleeps 1 ms unless the build was cancelled.
std::optional<std::unique_lock<std::mutex>> try_lock_until(std::mutex& mu,
                                                           const ActivityCancelTest& keep_going,
                                                           const kelvo::Clock& clock) {
  std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
  while (!lock.owns_lock()) {
    // Asked only after a failed try, so a free lock is taken even if the build was cancelled; the
    // fold tests keep_going itself between segments.
    if (!keep_going()) return std::nullopt;
    clock.sleep_for(kActivityLockRetry);
    lock.try_lock();
  }
  return lock;
}

// One segment's frames copied out, so that the later filter and shift run with no lock held.
struct SegmentCopy {
  uint64_t sample_offset = 0;
  uint64_t sample_count = 0;
  std::vector<kelvo_vad::VoiceEvidence> frames;
};

}  // namespace

// Copies each segment's frames out under its lock, then filters and shifts them into one list on
// the recording's scale. Nothing is returned if keep_going is found false on the way, which
// differs from an empty list: that means no usable frames.
std::optional<std::vector<kelvo_vad::VoiceEvidence>> fold_activity_segments_until(
    const ActivitySegments& segments, const ActivityCancelTest& keep_going, const kelvo::Clock& clock) {
  std::vector<SegmentCopy> copies;
  copies.reserve(segments.size());
  for (const auto& segment : segments) {
    if (!keep_going()) return std::nullopt;
    SegmentCopy copy{segment->sample_offset, segment->sample_count, {}};
    if (segment->evidence) {
      SharedVoiceEvidence& evidence = *segment->evidence;
      size_t first_length = 0;
      {
        auto lock = try_lock_until(evidence.mu, keep_going, clock);
        if (!lock) return std::nullopt;
        first_length = evidence.frames.size();
      }
      // Room is made outside the lock; the second lock only copies.
      copy.frames.reserve(first_length);
      {
        auto lock = try_lock_until(evidence.mu, keep_going, clock);
        if (!lock) return std::nullopt;
        // The vector may have changed between the two locks. Taking the smaller length keeps the
        // copy within the reserved room and within the vector: 100 frames first and 130 now copies
        // 100, 40 now copies 40.
        size_t n = std::min(evidence.frames.size(), first_length);
        copy.frames.assign(evidence.frames.begin(), evidence.frames.begin() + static_cast<ptrdiff_t>(n));
      }
    }
    copies.push_back(std::move(copy));
  }
  if (!keep_going()) return std::nullopt;

  std::vector<kelvo_vad::VoiceEvidence> out;
  size_t total = 0;
  for (const auto& c : copies) total += c.frames.size();
  out.reserve(total);
  for (const auto& c : copies) {
    for (const auto& frame : c.frames) {
      // Counts are relative to the stretch, so this test comes before the shift. A frame reaching
      // past the count is dropped whole: with a count of 16000, one ending at 16000 stays and one
      // ending at 16160 goes.
      if (frame.end_sample > c.sample_count) continue;
      kelvo_vad::VoiceEvidence moved = frame;
      // At an offset of 32000, a frame from 1600 to 1920 becomes 33600 to 33920.
      moved.start_sample = saturating_add(frame.start_sample, c.sample_offset);
      moved.end_sample = saturating_add(frame.end_sample, c.sample_offset);
      out.push_back(moved);
    }
  }
  return out;
}

// For offset 32000 and position 8000 this is 40000 / 16 = 2500 ms.
uint64_t activity_position_ms(uint64_t offset, uint64_t position) {
  // The same conversion as the spans' own (samples / 16, rounded down), so that window and
  // spans stay on one scale even where the position saturates.
  return saturating_add(offset, position) / kSamplesPerMs;
}

std::vector<events::ActivitySpanEvent> clip_activity_spans(const std::vector<kelvo_vad::ActivitySpan>& spans,
                                                           uint64_t window_start_ms, uint64_t until_ms) {
  std::vector<events::ActivitySpanEvent> out;
  for (const auto& span : spans) {
    // For a window of 2000 to 3000 ms, a span of 1500 to 2200 becomes 2000 to 2200. One that ends
    // at 2000 comes out empty and is left out by the strict comparison.
    uint64_t start = std::max(span.start_ms, window_start_ms);
    uint64_t end = std::min(span.end_ms, until_ms);
    if (start < end) out.push_back({start, end});
  }
  return out;
}

double activity_rtf(kelvo::Clock::duration elapsed, uint64_t total_samples) {
  double elapsed_s = 0.0;
  if (elapsed > kelvo::Clock::duration::zero()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
    elapsed_s = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  }
  double audio_s = static_cast<double>(total_samples) / 16000.0;
  // 250 ms of work on 160000 samples, which is 10 s, gives 0.025. No audio gives 0 instead of a
  // division by zero.
  return audio_s > 0.0 ? elapsed_s / audio_s : 0.0;
}

std::optional<events::ActivityPartialEvent> activity_partial_event_until(const ActivityPartialJob& job,
                                                                         const ActivityCancelTest& keep_going,
                                                                         const kelvo::Clock& clock) {
  ActivitySegments segments;
  if (job.segments) segments = *job.segments;
  // The current stretch counts only up to `until`.
  segments.push_back(std::make_shared<const ActivityEvidenceSegment>(
      ActivityEvidenceSegment{job.current_evidence, job.offset, job.until}));

  uint64_t window_start_ms = activity_position_ms(job.offset, job.window_start);
  uint64_t until_ms = activity_position_ms(job.offset, job.until);

  auto evidence = fold_activity_segments_until(segments, keep_going, clock);
  if (!evidence) return std::nullopt;
  // All the gathered evidence goes into the spans and the window cuts them afterwards, so speech
  // that began before the window still shows the part inside it.
  auto spans = kelvo_vad::evidence_to_spans(*evidence);

  events::ActivityPartialEvent event;
  event.window_start_ms = window_start_ms;
  event.spans = clip_activity_spans(spans, window_start_ms, until_ms);
  return event;
}

std::optional<events::ActivityDoneEvent> activity_done_event_until(const SharedActivitySegments& segments,
                                                                   uint64_t total_samples, bool complete,
                                                                   const ActivityCancelTest& keep_going,
                                                                   const kelvo::Clock& clock) {
  // Taken before the fold, so time spent waiting for evidence locks counts in rtf.
  const kelvo::Clock::time_point started = clock.now();
  static const ActivitySegments kNone;
  auto evidence = fold_activity_segments_until(segments ? *segments : kNone, keep_going, clock);
  if (!evidence) return std::nullopt;
  auto spans = kelvo_vad::evidence_to_spans(*evidence);

  events::ActivityDoneEvent event;
  event.spans.reserve(spans.size());
  for (const auto& s : spans) event.spans.push_back({s.start_ms, s.end_ms});
  event.rtf = activity_rtf(clock.now() - started, total_samples);
  event.complete = complete;
  return event;
}

}  // namespace libkelvo_core::session
