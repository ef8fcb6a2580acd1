// Re-read telemetry: histogram buckets and percentiles at their edges, the survival buckets,
// the bounded event lists, run ends before and after their event, the stop-wait examples and
// the engine metadata object against a golden one.
#include "libkelvo_core/reread/telemetry.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace libkelvo_core::reread {
namespace {

std::string compact(const kelvo::Json& j) { return kelvo::write_json_compact(j); }

// The fields stay Json rather than integers because a percentile of an empty histogram is null.
struct Percentiles {
  kelvo::Json p50, p95, p99;
};

Percentiles percentiles(const LogHistogram& h) {
  const kelvo::Json j = h.to_json();
  return {j["p50UpperMs"], j["p95UpperMs"], j["p99UpperMs"]};
}

// Upper bounds are inclusive: 300 lands in bucket 9, whose edge is 300, and 301 in bucket 10.
// Table b has one more edge, at 350, so 351 is in bucket 10 of table a (up to 400) but in bucket
// 11 of table b, and later buckets are shifted by one. Values over 10000 go to the extra last
// bucket.
TEST(RefineRereadTelemetry, LogHistogramBucketsAtTheirBounds) {
  struct Row {
    uint64_t value;
    size_t bucket_a;
    size_t bucket_b;
  };
  const std::vector<Row> rows = {
      {0, 0, 0},     {1, 0, 0},     {2, 1, 1},       {300, 9, 9},     {301, 10, 10},
      {350, 10, 10}, {351, 10, 11}, {10000, 17, 18}, {10001, 18, 19}, {UINT64_MAX, 18, 19},
  };
  for (const Row& row : rows) {
    LogHistogram a = LogHistogram::table_a();
    LogHistogram b = LogHistogram::table_b();
    a.record(row.value);
    b.record(row.value);
    // One count more than there are edges, 18 in table a and 19 in table b. These are asserts
    // because the lines below index into the counts.
    ASSERT_EQ(a.counts().size(), 19u);
    ASSERT_EQ(b.counts().size(), 20u);
    EXPECT_EQ(a.counts()[row.bucket_a], 1u) << row.value;
    EXPECT_EQ(b.counts()[row.bucket_b], 1u) << row.value;
    EXPECT_EQ(a.total(), 1u);
  }
}

TEST(RefineRereadTelemetry, PercentilesAreBucketBoundsOverflowIsU64MaxEmptyIsNull) {
  LogHistogram empty = LogHistogram::table_a();
  const Percentiles e = percentiles(empty);
  EXPECT_TRUE(e.p50.is_null() && e.p95.is_null() && e.p99.is_null());
  EXPECT_EQ(compact(empty.to_json()),
            "{\"edgesMs\":[1,2,5,10,20,50,100,150,200,300,400,550,750,1000,1500,2500,5000,10000],"
            "\"counts\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],\"total\":0,"
            "\"p50UpperMs\":null,\"p95UpperMs\":null,\"p99UpperMs\":null}");

  LogHistogram over = LogHistogram::table_a();
  over.record(10001);
  const Percentiles o = percentiles(over);
  // The overflow bucket has no upper edge, so a percentile that falls there reports the largest
  // u64.
  EXPECT_EQ(o.p50, UINT64_MAX);
  EXPECT_EQ(o.p95, UINT64_MAX);
  EXPECT_EQ(o.p99, UINT64_MAX);
  // Checks the written text too: the value must come out as a full unsigned integer, neither
  // rounded nor negative.
  EXPECT_NE(compact(over.to_json()).find("\"p99UpperMs\":18446744073709551615"), std::string::npos);

  LogHistogram seven = LogHistogram::table_a();
  // The histogram keeps no exact values: 7 falls between the edges 5 and 10 and is reported as 10
  // by each percentile.
  seven.record(7);
  const Percentiles s = percentiles(seven);
  EXPECT_EQ(s.p50, 10u);
  EXPECT_EQ(s.p95, 10u);
  EXPECT_EQ(s.p99, 10u);

  // 100 values: 50 at 1 ms, 45 at 300 ms, 4 at 1000 ms, 1 over the table. Ranks 50, 95, 99.
  LogHistogram mixed = LogHistogram::table_b();
  // The running counts are 50, 95, 99 and 100, so each rank is the last value of its bucket. A
  // rank one too high would give 300, 1000 and the overflow value instead of 1, 300 and 1000.
  for (int i = 0; i < 50; ++i) mixed.record(1);
  for (int i = 0; i < 45; ++i) mixed.record(300);
  for (int i = 0; i < 4; ++i) mixed.record(1000);
  mixed.record(20000);
  const Percentiles m = percentiles(mixed);
  EXPECT_EQ(m.p50, 1u);
  EXPECT_EQ(m.p95, 300u);
  EXPECT_EQ(m.p99, 1000u);
}

TEST(RefineRereadTelemetry, SurvivalBucketsAtTheirEdges) {
  // Here an edge belongs to the bucket above it, the reverse of LogHistogram: 499 is in bucket 0
  // and 500 in bucket 1. Nine edges make ten buckets, the last open-ended from 5000.
  struct Row {
    uint64_t run_ms;
    size_t bucket;
  };
  const std::vector<Row> rows = {{0, 0},    {499, 0},  {500, 1},  {649, 1},  {650, 2},       {768, 3},
                                 {1000, 4}, {2999, 7}, {4999, 8}, {5000, 9}, {UINT64_MAX, 9}};
  for (const Row& row : rows) EXPECT_EQ(SurvivalHistogram::bucket_of(row.run_ms), row.bucket) << row.run_ms;

  SurvivalHistogram h;
  // 800 and 820 both fall in bucket 3, from 768 up to 1000. Both count as fired, but only the
  // first as resumed before emit. The 5000 run raises nothing but the plain count of the last
  // bucket.
  h.record(800, true, true);
  h.record(820, true, false);
  h.record(5000, false, false);
  EXPECT_EQ(compact(h.to_json()),
            "{\"edgesMs\":[500,650,768,1000,1250,1500,2000,3000,5000],"
            "\"counts\":[0,0,0,2,0,0,0,0,0,1],\"fired\":[0,0,0,2,0,0,0,0,0,0],"
            "\"resumedBeforeEmit\":[0,0,0,1,0,0,0,0,0,0]}");
}

// The two trailing empty fields are the run end's time and reason, which a later or an earlier
// note_run_end fills in.
RereadEventRecord event(int n) {
  return RereadEventRecord{"p-e" + std::to_string(n), static_cast<uint32_t>(n), "sent", false, 0, 0, {}, {}};
}

// Takes any container of events, so a test doesn't depend on how a list is stored.
std::vector<std::string> ids(const auto& events) {
  std::vector<std::string> out;
  for (const RereadEventRecord& e : events) out.push_back(e.pause_event_id);
  return out;
}

TEST(RefineRereadTelemetry, SeventeenthEventGoesToLastAndThirtyThirdDropsIt) {
  RereadTelemetry t("u", 768, 21895);
  // Events 1 to 16 fill the first list, which then stays as it is; the 17th is the first to go to
  // the last list.
  for (int n = 1; n <= 17; ++n) t.note_event(event(n));
  EXPECT_EQ(t.events_first.size(), 16u);
  EXPECT_EQ(ids(t.events_last), std::vector<std::string>{"p-e17"});
  // Events 17 to 32 are exactly 16, so the last list is full here but nothing has been dropped
  // yet.
  for (int n = 18; n <= 32; ++n) t.note_event(event(n));
  EXPECT_EQ(t.events_last.size(), 16u);
  EXPECT_EQ(t.events_overflow, 0u);
  // The last list keeps the newest 16: event 33 pushes out its oldest entry, p-e17, and the
  // overflow count rises by one. The first list still ends with p-e16.
  t.note_event(event(33));
  EXPECT_EQ(t.events_last.size(), 16u);
  EXPECT_EQ(t.events_last.front().pause_event_id, "p-e18");
  EXPECT_EQ(t.events_last.back().pause_event_id, "p-e33");
  EXPECT_EQ(t.events_first.back().pause_event_id, "p-e16");
  EXPECT_EQ(t.to_engine_meta()["events"]["eventsOverflowCount"], 1u);
}

TEST(RefineRereadTelemetry, RunEndBeforeOrAfterItsEvent) {
  RereadTelemetry t("u", 768, 21895);
  // Before: kept aside, attached when the event arrives.
  t.note_run_end("p-e1", 4000, "speech");
  EXPECT_EQ(t.pending_run_ends.size(), 1u);
  t.note_event(event(1));
  // The kept run end is used up when its event arrives, so it can't be applied a second time or
  // pile up.
  EXPECT_TRUE(t.pending_run_ends.empty());
  EXPECT_EQ(t.events_first[0].quiet_run_end_at_rec_ms, 4000u);
  EXPECT_EQ(t.events_first[0].run_end_reason, "speech");

  // After: updates the stored event in place, also in the last list.
  for (int n = 2; n <= 17; ++n) t.note_event(event(n));
  t.note_run_end("p-e2", 5000, "stop");
  // p-e17 is the 17th event and so sits in the last list; the lookup has to search both lists.
  t.note_run_end("p-e17", 6000, "reset");
  EXPECT_EQ(t.events_first[1].run_end_reason, "stop");
  EXPECT_EQ(t.events_last.back().quiet_run_end_at_rec_ms, 6000u);
  EXPECT_TRUE(t.pending_run_ends.empty());

  // A pause end noted twice updates its record.
  t.note_run_end("p-e2", 5500, "censor");
  // Three records for four notes, in the order in which the pauses were first noted: e1, e2, e17.
  // The repeat for e2 overwrote its record at index 1 and changed the stored event as well.
  ASSERT_EQ(t.pause_ends.size(), 3u);
  EXPECT_EQ(t.pause_ends[1], (RereadPauseEndRecord{"p-e2", 5500, "censor"}));
  EXPECT_EQ(t.events_first[1].quiet_run_end_at_rec_ms, 5500u);
}

TEST(RefineRereadTelemetry, NinthStopWaitIsCountedButNotListed) {
  RereadTelemetry t("u", 768, 21895);
  // Notes waits of 10 to 90 ms. The counter and the histogram take all nine, while the example
  // list stops at eight and so lacks the 90.
  for (uint64_t w = 1; w <= 9; ++w) t.note_stop_wait(w * 10);
  EXPECT_EQ(t.stop_during_pass, 9u);
  EXPECT_EQ(t.stop_wait_ms.total(), 9u);
  EXPECT_EQ(t.stop_wait_examples_ms, (std::vector<uint64_t>{10, 20, 30, 40, 50, 60, 70, 80}));
}

TEST(RefineRereadTelemetry, CollisionsKeepThirtyTwoExamples) {
  RereadTelemetry t("u", 768, 21895);
  // Delays are 0 to 39. The examples are the earliest 32, so the list ends with 31; unlike the
  // last event list, it doesn't make room for newer values.
  for (uint64_t d = 0; d < 40; ++d) t.note_collision(d);
  EXPECT_EQ(t.collisions, 40u);
  EXPECT_EQ(t.collision_delay_ms.total(), 40u);
  EXPECT_EQ(t.collision_examples_ms.size(), 32u);
  EXPECT_EQ(t.collision_examples_ms.back(), 31u);
}

TEST(RefineRereadTelemetry, CountersSaturate) {
  // The first increment reaches the maximum; the second would wrap to 0 if the counter didn't stop
  // there.
  uint64_t v = UINT64_MAX - 1;
  saturating_increment(v);
  saturating_increment(v);
  EXPECT_EQ(v, UINT64_MAX);
  RereadTelemetry t("u", 768, 21895);
  // Sets the count directly, as reaching the limit through note_dropped isn't practical.
  t.dropped["stop_pending"] = UINT64_MAX;
  t.note_dropped("stop_pending");
  EXPECT_EQ(t.dropped["stop_pending"], UINT64_MAX);
}

// Whitespace-free golden object of a small recording: one sent re-read and one dropped, a stop
// during a pass, a collision, a reading object and a pause end.
constexpr const char* kGoldenEngineMeta =
    R"({"sessionUuid":"0123456789abcdef0123456789abcdef","activeThresholdMs":768,"activeCeilingMs":21895,)"
    R"("maxTokens":192,"deadlineMs":1500,"cancelGraceMs":250,"serveVersion":"0.1.84",)"
    R"("candidatePauses":2,"fired":2,"sent":1,"textChanged":1,"skippedSilence":0,"decodeErrors":0,)"
    R"("deadlineExceeded":0,"cancelled":0,"tokenCapHit":0,)"
    R"("dropped":{"recording_reset":1,"stop_pending":2},"rejections":{"not_opted_in":1,"queue_busy":3},)"
    R"("floorInvalidated":0,"horizonConsumed":0,"horizonConsumedBytes":0,"branchConsumed":0,)"
    R"("resumeSeamDedups":0,"resumeSeamInteriorDedups":0,"stopDuringPass":1,"collisions":1,)"
    R"("disabledForRecordingAfterDeadline":0,)"
    R"("pauseToEmitMsHist":{"edgesMs":[1,2,5,10,20,50,100,150,200,300,400,550,750,1000,1500,2500,5000,10000],)"
    R"("counts":[0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0],"total":1,"p50UpperMs":300,"p95UpperMs":300,"p99UpperMs":300},)"
    R"("onsetToEmitMsHist":{"edgesMs":[1,2,5,10,20,50,100,150,200,300,400,550,750,1000,1500,2500,5000,10000],)"
    R"("counts":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,1,0,0,0,0],"total":1,"p50UpperMs":1500,"p95UpperMs":1500,"p99UpperMs":1500},)"
    R"("backendMsHist":{"edgesMs":[1,2,5,10,20,50,100,150,200,300,400,550,750,1000,1500,2500,5000,10000],)"
    R"("counts":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"total":0,"p50UpperMs":null,"p95UpperMs":null,"p99UpperMs":null},)"
    R"("collisionDelayMsHist":{"edgesMs":[1,2,5,10,20,50,100,150,200,300,350,400,550,750,1000,1500,2500,5000,10000],)"
    R"("counts":[0,0,0,0,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0],"total":1,"p50UpperMs":350,"p95UpperMs":350,"p99UpperMs":350},)"
    R"("stopWaitMsHist":{"edgesMs":[1,2,5,10,20,50,100,150,200,300,400,550,750,1000,1500,2500,5000,10000],)"
    R"("counts":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1],"total":1,)"
    R"("p50UpperMs":18446744073709551615,"p95UpperMs":18446744073709551615,"p99UpperMs":18446744073709551615},)"
    R"("pauseSurvivalHist":{"edgesMs":[500,650,768,1000,1250,1500,2000,3000,5000],)"
    R"("counts":[0,0,0,1,1,0,0,0,0,0],"fired":[0,0,0,1,1,0,0,0,0,0],"resumedBeforeEmit":[0,0,0,0,1,0,0,0,0,0]},)"
    R"("collisionExamplesMs":[340],"stopWaitExamplesMs":[12000],"readings":[{"pauseEventId":"x","seq":1}],)"
    R"("pauseEnds":[{"pauseEventId":"0123456789abcdef0123456789abcdef-r4-e1","quietRunEndAtRecMs":9120,"runEndReason":"speech"}],)"
    R"("events":{"first":[)"
    R"({"pauseEventId":"0123456789abcdef0123456789abcdef-r4-e1","seq":1,"outcome":"sent","textChanged":true,)"
    R"("pauseToEmitMs":212,"onsetToEmitMs":980,"quietRunEndAtRecMs":9120,"runEndReason":"speech"},)"
    R"({"pauseEventId":"0123456789abcdef0123456789abcdef-r4-e2","seq":2,"outcome":"dropped_stale","textChanged":false,)"
    R"("pauseToEmitMs":0,"onsetToEmitMs":0,"quietRunEndAtRecMs":null,"runEndReason":null}],)"
    R"("last":[],"eventsOverflowCount":0},"readSpeedAudioSecPerSec":null})";

TEST(RefineRereadTelemetry, EngineMetaMatchesTheGoldenObject) {
  const std::string uuid = "0123456789abcdef0123456789abcdef";
  RereadTelemetry t(uuid, 768, 21895);
  t.candidate_pauses = 2;
  t.fired = 2;
  t.sent = 1;
  t.text_changed = 1;
  // Noted with stop_pending first, yet the golden object lists recording_reset first: the reasons
  // come out sorted by name, not in order of arrival. The rejections below show the same.
  t.note_dropped("stop_pending");
  t.note_dropped("recording_reset");
  t.note_dropped("stop_pending");
  t.rejections["queue_busy"] = 3;
  t.rejections["not_opted_in"] = 1;
  // The sum is exactly 300, an inclusive edge, so it counts in bucket 9 and all three percentiles
  // read 300. The 1480 below falls in the bucket that ends at 1500.
  t.pause_to_emit_ms.record(212 + 88);
  t.onset_to_emit_ms.record(980 + 500);
  // Collision delays use the table with the 350 edge: 340 is reported as 350, where the other
  // table would give 400.
  t.note_collision(340);
  // Beyond the last edge of 10000, so the golden percentiles are the u64 maximum while the example
  // list keeps the exact 12000.
  t.note_stop_wait(12000);
  t.pause_survival.record(912, true, false);
  t.pause_survival.record(1200, true, true);
  t.readings.push_back(kelvo::Json::parse(R"({"pauseEventId":"x","seq":1})"));
  t.note_event({uuid + "-r4-e1", 1, "sent", true, 212, 980, {}, {}});
  t.note_event({uuid + "-r4-e2", 2, "dropped_stale", false, 0, 0, {}, {}});
  // Fills the first event's run end and also adds an entry to pauseEnds. The second event gets no
  // run end, so both its fields stay null.
  t.note_run_end(uuid + "-r4-e1", 9120, "speech");

  // Compares text rather than parsed objects, so the order of the keys and the way numbers are
  // written are fixed too.
  EXPECT_EQ(compact(t.to_engine_meta()), kGoldenEngineMeta);
}

// Which ceiling was in force, and the measured speed behind it (added after the record's own keys).
TEST(RefineRereadTelemetry, EngineMetaReportsTheCeilingInForceAndTheSpeed) {
  RereadTelemetry t("u", 768, 21895);
  // Replaces the ceiling given to the constructor; the metadata must show the 4120 in force, not
  // the initial 21895.
  t.active_ceiling_ms = 4120;
  t.read_speed = 3.92468;
  const kelvo::Json meta = t.to_engine_meta();
  auto key = meta.begin();
  // Skips sessionUuid and activeThresholdMs. Walking by position checks that the ceiling stays in
  // its place, which a lookup by name would not notice.
  std::advance(key, 2);
  EXPECT_EQ(key.key(), "activeCeilingMs");
  EXPECT_EQ(key.value(), 4120);
  ++key;
  EXPECT_EQ(key.key(), "maxTokens");
  // The speed comes after every key of the record's own.
  EXPECT_EQ(std::prev(meta.end()).key(), "readSpeedAudioSecPerSec");
  // The speed is rounded to three decimals: 3.92468 becomes 3.925.
  EXPECT_EQ(compact(std::prev(meta.end()).value()), "3.925");
  EXPECT_EQ(read_speed_json(std::nullopt), kelvo::Json());
  // JSON has no way to write infinity, so it becomes null, just like a speed that was never
  // measured.
  EXPECT_EQ(read_speed_json(std::numeric_limits<double>::infinity()), kelvo::Json());
  // A whole number keeps its decimal point, so the field always reads as a floating-point number.
  EXPECT_EQ(compact(read_speed_json(12.0)), "12.0");
}

TEST(RefineRereadTelemetry, EngineMetaReportsTheTimingsInUse) {
  RereadTiming timing;
  timing.deadline = std::chrono::milliseconds(40);
  timing.cancel_grace = std::chrono::milliseconds(7);
  // Passes the timing explicitly; the golden object above is built without one and shows the
  // default 1500 and 250.
  const kelvo::Json meta = RereadTelemetry("u", 500, 21762).to_engine_meta(timing);
  EXPECT_EQ(meta["deadlineMs"], 40u);
  EXPECT_EQ(meta["cancelGraceMs"], 7u);
  EXPECT_EQ(meta.begin().key(), "sessionUuid");
  // The record's own keys end with "events"; the added speed follows them.
  EXPECT_EQ(std::prev(meta.end(), 2).key(), "events");
  EXPECT_EQ(std::prev(meta.end()).key(), "readSpeedAudioSecPerSec");
}

TEST(RefineRereadTiming, DefaultsAndConversions) {
  const RereadTiming timing;
  EXPECT_EQ(timing.poll.count(), 5);
  EXPECT_EQ(timing.deadline.count(), 1500);
  EXPECT_EQ(timing.cancel_grace.count(), 250);
  EXPECT_EQ(timing.abandoned_read_stop_wait.count(), 5000);
  // There are 16 samples in a millisecond, so 8000 make 500 ms. The division cuts downward, so 15
  // samples count as 0 ms.
  EXPECT_EQ(samples_to_ms(8000), 500u);
  EXPECT_EQ(samples_to_ms(15), 0u);
  EXPECT_EQ(samples_to_ms(UINT64_MAX), UINT64_MAX / 16000) << "the multiplication saturates";
  EXPECT_EQ(ms_to_samples(768), 12288u);
  // Times 16 this would be about twice the u64 range, so the result stops at the maximum instead
  // of wrapping to a small count.
  EXPECT_EQ(ms_to_samples(UINT64_MAX / 8), UINT64_MAX);
}

}  // namespace
}  // namespace libkelvo_core::reread
