// Pause tracking: the 8000-sample opening edge, runs that stay, grow, shrink or end, the arm
// snapshots of one tick, and pause event ids that stay consecutive across recordings.
#include "libkelvo_core/reread/pause_tracker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libkelvo_core/reread/reread_session.h"

namespace libkelvo_core::reread {
namespace {

using Kind = PauseObservation::Kind;
// Event ids are built as this value, then "-r" with the recording id, then "-e" with the pause
// index.
constexpr const char* kUuid = "00112233445566778899aabbccddeeff";

// One recording's ticks against a session counter.
class TrackerFixture : public ::testing::Test {
 protected:
  // Feeds one observation and returns its kind. A pause closed by the tick is moved into closed_,
  // since the tracker no longer holds it afterwards. The last argument, 2, is the chunk index that
  // an opened pause records.
  Kind tick(uint64_t quiet, uint64_t total, uint64_t recording_id = 3) {
    PauseObservation o = track_pause(tracker_, counter_, kUuid, recording_id, quiet, total, window_start_, 2);
    if (o.closed) closed_.push_back(std::move(*o.closed));
    return o.kind;
  }
  std::string open_id() const { return tracker_.open() ? tracker_.open()->event_id : "none"; }

  // The counter is kept outside the tracker, so replacing the tracker for a new recording does not
  // restart the pause indices.
  PauseTracker tracker_;
  uint64_t counter_ = 0;
  uint64_t window_start_ = 16000;
  std::vector<PauseCandidate> closed_;
};

TEST_F(TrackerFixture, OpensAtExactly8000QuietSamples) {
  EXPECT_EQ(tick(7999, 40000), Kind::kNothing);
  EXPECT_EQ(tracker_.open(), nullptr);
  EXPECT_EQ(counter_, 0u) << "no pause opened: the counter steps back";
  EXPECT_EQ(tick(8000, 40001), Kind::kOpened);
  EXPECT_EQ(counter_, 1u);
  // This refers to the pause held by the tracker, so it must not be used after a tick that closes
  // the pause or after take().
  const PauseCandidate& c = *tracker_.open();
  EXPECT_EQ(c.event_id, std::string(kUuid) + "-r3-e1");
  // The onset is the total minus the quiet run: 40001 - 8000 = 32001. Its age in the window is
  // 16001 samples, which integer division turns into 1000 ms.
  EXPECT_EQ(c.onset_sample, 32001u);
  EXPECT_EQ(c.window_age_at_onset_ms, (32001u - 16000u) * 1000 / 16000);
  EXPECT_EQ(c.recording_id, 3u);
  EXPECT_EQ(c.quiet_samples, 8000u);
  EXPECT_EQ(c.total_samples, 40001u);
  EXPECT_EQ(c.chunk_idx, 2u);
  EXPECT_FALSE(c.fired);
  EXPECT_FALSE(c.fired_seq);
}

TEST_F(TrackerFixture, OnsetBeforeTheWindowOrRecordingStartSaturatesAtZero) {
  window_start_ = 100000;
  // Both subtractions would go below zero here: a run of 9000 is longer than the 8500 samples
  // recorded, and the window starts at 100000, after the onset. Unsigned arithmetic would wrap to
  // enormous values, so each stops at 0.
  EXPECT_EQ(tick(9000, 8500), Kind::kOpened);
  EXPECT_EQ(tracker_.open()->onset_sample, 0u);
  EXPECT_EQ(tracker_.open()->window_age_at_onset_ms, 0u);
}

TEST_F(TrackerFixture, RunThatStaysOrGrowsKeepsThePauseAndShrinkingClosesIt) {
  ASSERT_EQ(tick(8000, 40000), Kind::kOpened);
  EXPECT_EQ(tick(8000, 40000), Kind::kNothing) << "equal run";
  EXPECT_EQ(tick(9600, 41600), Kind::kNothing) << "growing run";
  EXPECT_EQ(tracker_.open()->quiet_samples, 9600u);
  EXPECT_EQ(tracker_.open()->total_samples, 41600u);
  // A run shorter than the last one means the quiet was broken between ticks and a new run has
  // begun, even though no tick saw zero. Comparing with the previous run catches this, and waiting
  // for 0 would miss it.
  EXPECT_EQ(tick(512, 42112), Kind::kClosed) << "shrunk to a smaller non-zero run";
  ASSERT_EQ(closed_.size(), 1u);
  EXPECT_EQ(closed_[0].event_id, std::string(kUuid) + "-r3-e1");
  EXPECT_EQ(closed_[0].quiet_samples, 9600u) << "the closed pause keeps its last run";
  EXPECT_EQ(tracker_.open(), nullptr);

  EXPECT_EQ(tick(8192, 50304), Kind::kOpened);
  EXPECT_EQ(open_id(), std::string(kUuid) + "-r3-e2") << "the next pause takes the next index";
}

TEST_F(TrackerFixture, RunEndingAtZeroCloses) {
  // The first tick seen may already be far past the edge, so opening needs a run of at least 8000
  // and not a tick that lands on it.
  ASSERT_EQ(tick(20000, 40000), Kind::kOpened);
  EXPECT_EQ(tick(0, 40512), Kind::kClosed);
  // With no pause open, another zero run has nothing to close, and the index stays as it was.
  EXPECT_EQ(tick(0, 41024), Kind::kNothing);
  EXPECT_EQ(counter_, 1u);
}

TEST_F(TrackerFixture, TakeMovesTheOpenPauseOut) {
  ASSERT_EQ(tick(8000, 40000), Kind::kOpened);
  // Ownership passes to the caller and the tracker is left empty, so a second take() yields
  // nothing.
  std::optional<PauseCandidate> taken = tracker_.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->event_id, std::string(kUuid) + "-r3-e1");
  EXPECT_EQ(tracker_.open(), nullptr);
  EXPECT_FALSE(tracker_.take());
}

// window_start stays at its default, so audio_end / 16 is the window age in milliseconds.
// Threshold and ceiling are left out because record_arm_snapshots judges the input with each arm's
// own values.
RereadAdmissionInput tick_input(uint64_t audio_end) {
  RereadAdmissionInput in;
  in.substitution_clean = true;
  in.audio_end = audio_end;
  in.opted_in = true;
  in.has_new_audio = true;
  in.paused = true;
  in.queue_idle = true;
  in.barrier_clear = true;
  return in;
}

// A machine that reads far faster than any arm's ceiling needs: the arms' own ceilings hold.
const RereadBudget kFastMachine{100.0, 1500, 0};

TEST(RefineRereadArmSnapshots, ThreeArmsOnOneTickInTableOrderEachOnce) {
  PauseCandidate c;
  // 21800 ms of window: over the 500 ms arm's ceiling (21762), under the other two.
  const RereadAdmissionInput in = tick_input(21800 * 16);
  // A run of 16000 samples is 1000 ms, enough for all three arms to fall due in this single call.
  record_arm_snapshots(c, 16000, in, kFastMachine);
  ASSERT_EQ(c.snapshots.size(), 3u);
  EXPECT_EQ(c.snapshots[0], (CandidateSnapshot{{"ceiling_exceeded"}, 500, true}));
  EXPECT_EQ(c.snapshots[1], (CandidateSnapshot{{}, 768, true}));
  EXPECT_EQ(c.snapshots[2], (CandidateSnapshot{{}, 1000, true}));
  // The run is longer and the input differs, yet the snapshots already taken stand. Each arm is
  // judged at the first tick on which it is due.
  record_arm_snapshots(c, 20000, tick_input(0), kFastMachine);
  EXPECT_EQ(c.snapshots.size(), 3u) << "an arm is never recorded twice for one pause";
}

TEST(RefineRereadArmSnapshots, ArmsBecomeDueAsTheRunGrows) {
  PauseCandidate c;
  RereadAdmissionInput in = tick_input(32000);
  in.opted_in = false;
  // Exactly 8000 samples makes the 500 ms arm due. A refusal is recorded like an admission, with
  // its reasons in gate_bits, so later opted-in ticks do not add a second snapshot for that arm.
  record_arm_snapshots(c, 8000, in, kFastMachine);
  ASSERT_EQ(c.snapshots.size(), 1u);
  EXPECT_EQ(c.snapshots[0].threshold_ms, 500u);
  EXPECT_EQ(c.snapshots[0].gate_bits, (std::vector<std::string_view>{"not_opted_in"}));
  record_arm_snapshots(c, 12287, tick_input(32000), kFastMachine);
  EXPECT_EQ(c.snapshots.size(), 1u) << "768 ms is 12288 samples";
  record_arm_snapshots(c, 12288, tick_input(32000), kFastMachine);
  ASSERT_EQ(c.snapshots.size(), 2u);
  EXPECT_EQ(c.snapshots[1], (CandidateSnapshot{{}, 768, true}));
}

TEST(RefineRereadArmSnapshots, EveryArmIsJudgedWithTheMeasuredCeiling) {
  // 5 audio seconds a second, 50 ms of overhead: 5 × (0.7 × 1500 − 50) = 5000 ms for every arm.
  const RereadBudget slow{5.0, 1500, 50};
  PauseCandidate c;
  // The window is exactly at the shared 5000 ms ceiling, which already refuses. One millisecond
  // less, below, is admitted for every arm.
  record_arm_snapshots(c, 16000, tick_input(5000 * 16), slow);
  ASSERT_EQ(c.snapshots.size(), 3u);
  for (const CandidateSnapshot& s : c.snapshots) {
    EXPECT_EQ(s.gate_bits, (std::vector<std::string_view>{"ceiling_exceeded"})) << s.threshold_ms;
  }
  PauseCandidate shorter;
  record_arm_snapshots(shorter, 16000, tick_input(4999 * 16), slow);
  for (const CandidateSnapshot& s : shorter.snapshots) EXPECT_TRUE(s.gate_bits.empty()) << s.threshold_ms;
}

// The overhead a window's budget leaves out: the passes' time beyond their reads, robust to one
// slow hand-off.
TEST(RefineRereadSession, DispatchOverheadIgnoresOneSlowHandOff) {
  // The expected estimates are the lower middle of the sorted overheads. After 30 and 1400 it is
  // 30, with 40 added it is 40, and with a 0 added the order 0, 30, 40, 1400 gives 30. An average
  // would let the 1400 dominate.
  DispatchOverhead o;
  EXPECT_EQ(o.estimate_ms(), 0u);
  o.record(130, 100);
  EXPECT_EQ(o.estimate_ms(), 30u);
  o.record(1600, 200);  // the pass waited behind something else
  EXPECT_EQ(o.estimate_ms(), 30u);
  o.record(140, 100);
  EXPECT_EQ(o.estimate_ms(), 40u);
  // 90 - 100 has to count as 0, since a wrapped unsigned difference would enter the estimate as a
  // huge overhead.
  o.record(90, 100);  // a read timed a little longer than the pass: no overhead
  EXPECT_EQ(o.estimate_ms(), 30u);
  for (int i = 0; i < 8; ++i) o.record(70, 50);
  EXPECT_EQ(o.estimate_ms(), 20u) << "only the latest passes count";
}

TEST(RefineRereadSession, BudgetAndTheCeilingInForce) {
  RereadSession session(nullptr, 500, kUuid);
  session.dispatch_overhead.record(150, 100);
  RereadBudget b = session.budget(std::chrono::milliseconds(1500));
  EXPECT_EQ(b.read_speed, std::nullopt);  // no runtime measured anything
  EXPECT_EQ(b.deadline_ms, 1500u);
  EXPECT_EQ(b.dispatch_overhead_ms, 50u);
  // note_budget writes the capped ceiling and the speed to telemetry. Without a speed the first
  // ceiling applies, whatever the overhead.
  session.note_budget(b);
  EXPECT_EQ(session.recording_state.telemetry.active_ceiling_ms, kUnmeasuredCeilingMs);
  EXPECT_EQ(session.recording_state.telemetry.read_speed, std::nullopt);
  b.read_speed = 6.0;
  session.note_budget(b);
  EXPECT_EQ(session.recording_state.telemetry.active_ceiling_ms, 6000u);  // 6 × (1050 − 50)
  EXPECT_EQ(session.recording_state.telemetry.read_speed, 6.0);
  EXPECT_EQ(session.active_arm(), (RereadArm{500, 21762})) << "the arm itself keeps its ceiling";
}

TEST(RefineRereadSession, PauseIdsRunConsecutivelyAcrossRecordings) {
  RereadSession session(nullptr, std::nullopt, kUuid);
  EXPECT_EQ(session.active_arm(), (RereadArm{768, 21895}));
  EXPECT_FALSE(session.opted_in->load());
  std::vector<std::string> opened;
  // Window start and chunk index are both 0, as only the ids of opened pauses matter here.
  auto tick = [&](uint64_t recording, uint64_t quiet, uint64_t total) {
    if (session.track_pause(recording, quiet, total, 0, 0).kind == Kind::kOpened) {
      opened.push_back(session.recording_state.tracker.open()->event_id);
    }
  };
  tick(1, 0, 16000);
  tick(1, 8000, 24000);
  // Falling from 8000 to 100 closes the first pause. The run then passes 7000 without opening
  // anything, and the second pause opens at 8000.
  tick(1, 100, 24100);
  tick(1, 7000, 31000);
  tick(1, 8000, 32000);

  auto opted_in = std::make_shared<std::atomic<bool>>(true);
  // The second pause is still open at this point, so the check below shows that the tracker is
  // replaced, while pause_event_counter lives on in the session and makes the next id e3.
  session.begin_recording(opted_in);
  EXPECT_EQ(session.recording_state.tracker.open(), nullptr) << "a new recording starts with no pause";
  // The pointer itself is shared, so a later change of the flag by its owner is seen by the
  // session.
  EXPECT_EQ(session.opted_in, opted_in);
  tick(2, 0, 16000);
  tick(2, 9000, 25000);

  const std::string u = kUuid;
  EXPECT_EQ(opened, (std::vector<std::string>{u + "-r1-e1", u + "-r1-e2", u + "-r2-e3"}));
  EXPECT_EQ(session.pause_event_counter, 3u);
}

TEST(RefineRereadSession, BeginGivesAFreshRecordingState) {
  RereadSession session(nullptr, 500, kUuid);
  // These fields are dirtied so that a value carried over into the next recording would show up in
  // the checks below.
  session.recording_state.next_seq = 9;
  session.recording_state.disabled_after_deadline = true;
  saturating_increment(session.recording_state.telemetry.fired);
  session.begin_recording(nullptr);
  const RereadRecordingState& s = session.recording_state;
  EXPECT_EQ(s.next_seq, 1u);
  EXPECT_FALSE(s.disabled_after_deadline);
  EXPECT_EQ(s.telemetry.fired, 0u);
  EXPECT_EQ(s.telemetry.session_uuid, kUuid);
  EXPECT_EQ(s.telemetry.active_age_ms, 500u);
  EXPECT_EQ(s.telemetry.active_ceiling_ms, 21762u);
  // A null flag is replaced by one that holds false, so reading it needs no null check and the
  // recording counts as not opted in.
  ASSERT_NE(session.opted_in, nullptr);
  EXPECT_FALSE(session.opted_in->load());
}

TEST(RefineRereadSession, DispatchBookkeepingAndNewAudio) {
  RereadRecordingState s("u", kDefaultRereadArm);
  EXPECT_FALSE(s.has_new_audio(0, 0)) << "no audio yet";
  EXPECT_TRUE(s.has_new_audio(16000, 4)) << "nothing dispatched yet";

  // The arguments are in the opposite order to has_new_audio: pause index first, then audio end.
  // New audio afterwards needs both a different pause and a later audio end, as the next three
  // checks show.
  EXPECT_EQ(s.note_dispatch(4, 16000), 1u);
  EXPECT_FALSE(s.has_new_audio(20000, 4)) << "same pause";
  EXPECT_FALSE(s.has_new_audio(16000, 5)) << "no new samples";
  EXPECT_TRUE(s.has_new_audio(20000, 6));
  EXPECT_EQ(s.note_dispatch(6, 20000), 2u);

  s.follow_window(0);
  EXPECT_EQ(s.next_seq, 3u) << "same window: numbering goes on";
  // Sequence numbers count within one window. A changed window start makes the next dispatch 1
  // again, while the same start leaves the numbering alone.
  s.follow_window(480000);
  EXPECT_EQ(s.seq_window_start, 480000u);
  EXPECT_EQ(s.note_dispatch(8, 500000), 1u) << "a new window restarts at 1";

  // At the top of the range the number stays put instead of wrapping to 0, so repeated dispatches
  // there would share UINT32_MAX.
  s.next_seq = UINT32_MAX;
  EXPECT_EQ(s.note_dispatch(9, 510000), UINT32_MAX);
  EXPECT_EQ(s.next_seq, UINT32_MAX);
}

}  // namespace
}  // namespace libkelvo_core::reread
