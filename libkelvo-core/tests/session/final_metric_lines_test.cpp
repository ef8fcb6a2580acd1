/*
 * Checks the helpers that turn decode measurements into log lines and debug JSON. The first tests
 * cover the arithmetic: reading backend figures, keeping running maxima and averages, deciding
 * when a live line is due, and recording the timings up to the first visible delta. The later ones
 * start from one shared set of sample values, change a few fields, and compare complete lines or
 * key lists. Field order, decimal places and the word "none" for unset values are therefore fixed
 * by exact text.
 */
#include "libkelvo_core/session/metric_lines.h"

#include <gtest/gtest.h>

#include <chrono>

namespace libkelvo_core::session {
namespace {

using std::chrono::milliseconds;

// Zero is a real reading and prints as "0"; an unset value alone becomes "none".
TEST(SessionFinalMetricLines, OptionalSignedValues) {
  EXPECT_EQ(optional_i64_log_value(-15), "-15");
  EXPECT_EQ(optional_i64_log_value(0), "0");
  EXPECT_EQ(optional_i64_log_value(42), "42");
  EXPECT_EQ(optional_i64_log_value(std::nullopt), "none");
}

TEST(SessionFinalMetricLines, BackendDebugReadings) {
  // The engine total is the encoder and decoder times added together, 300000 + 200000 = 500000.
  const kelvo::Json top = kelvo::Json::parse(
      R"({"realtime":{"encoderTotalUs":300000,"decoderTotalUs":200000,"draftVerifyCalls":4,)"
      R"("draftProposedComparisons":9,"draftAcceptedComparisons":7,"draftMismatches":2,"draftResyncs":1,)"
      R"("draftBailReason":"cap"}})");
  EXPECT_EQ(backend_realtime_engine_total_us(top), 500000u);
  EXPECT_EQ(backend_draft_summary(top), (DraftSummary{"cap", 4, 9, 7, 2, 1}));

  // The same block is also found one level down, under "runtime". The negative call count, the
  // mismatch count given as a string and the numeric bail reason are ignored, so the summary
  // equals a default one.
  const kelvo::Json nested = kelvo::Json::parse(
      R"({"runtime":{"realtime":{"encoderTotalUs":5,"decoderTotalUs":-3,"draftVerifyCalls":-1,)"
      R"("draftMismatches":"2","draftBailReason":7}}})");
  EXPECT_EQ(backend_realtime_engine_total_us(nested), 5u);  // a negative figure counts as 0
  EXPECT_EQ(backend_draft_summary(nested), DraftSummary{});

  // A total of zero is reported as no reading at all, the same result as for an array or an absent
  // document.
  const kelvo::Json zeros = kelvo::Json::parse(R"({"realtime":{"encoderTotalUs":0,"decoderTotalUs":0}})");
  EXPECT_EQ(backend_realtime_engine_total_us(zeros), std::nullopt);
  EXPECT_EQ(backend_realtime_engine_total_us(kelvo::Json::array()), std::nullopt);
  EXPECT_EQ(backend_realtime_engine_total_us(std::nullopt), std::nullopt);
  // The sum saturates: 18446744073709551615 + 2 would otherwise wrap round to 1.
  const kelvo::Json huge = kelvo::Json::parse(
      R"({"realtime":{"encoderTotalUs":18446744073709551615,"decoderTotalUs":2}})");
  EXPECT_EQ(backend_realtime_engine_total_us(huge), UINT64_MAX);
}

TEST(SessionFinalMetricLines, AggregatesAndRounding) {
  DraftMetricAggregates a;
  // The arguments are decode wall, input lag, realtime ratio and commit process wall. A zero
  // decode wall is kept out of the average but its lag still counts towards the maximum.
  a.note(0, 5, std::nullopt, 3);
  EXPECT_EQ(a.avg_decode_wall_ms(), std::nullopt);  // no non-zero wall yet
  EXPECT_FALSE(a.min_audio_realtime_ratio.has_value());
  a.note(100, 2, 0.9, 150);
  a.note(50, 9, 1.2, 60);
  // (100 + 50) / 2 = 75; counting the earlier zero-wall note as a third sample would give 50.
  EXPECT_EQ(a.avg_decode_wall_ms(), 75.0);
  EXPECT_EQ(a.max_decode_wall_ms, 100u);
  EXPECT_EQ(a.max_input_lag_ms, 9u);
  EXPECT_EQ(a.min_audio_realtime_ratio, 0.9);
  EXPECT_EQ(a.max_commit_process_wall_ms, 150u);

  // Lag is elapsed time minus audio time, rounded: 1000 - 999.5 = 0.5 becomes 1, and 0.4 becomes
  // 0. Audio running ahead of the clock is clamped to 0 instead of wrapping as an unsigned value.
  EXPECT_EQ(input_lag_ms(1000, 999.5), 1u);  // halves away from zero
  EXPECT_EQ(input_lag_ms(1000, 999.6), 0u);
  EXPECT_EQ(input_lag_ms(1000, 1200.0), 0u);
  EXPECT_EQ(input_lag_ms(1000, std::nullopt), 0u);
  // The ratio is audio time over elapsed time, 500 / 1000 = 0.5, and zero elapsed time gives no
  // value instead of a division by zero.
  EXPECT_EQ(audio_realtime_ratio(500.0, 0), std::nullopt);
  EXPECT_EQ(audio_realtime_ratio(500.0, 1000), 0.5);
}

// Time is taken from the job's arrival, not from the current clock, which keeps the test
// deterministic. The second argument is the starting point and the third, when set, is the
// previous report.
TEST(SessionFinalMetricLines, LiveMetricsDueEveryFiveSeconds) {
  const kelvo::Clock::time_point t0{};
  DraftDecodeJob job;
  job.draft_metrics = true;
  job.audio_samples_total = 16000;
  job.arrived_at = t0 + milliseconds(5000);
  // Exactly 5000 ms is already due, while a start 1 ms later leaves 4999 ms and is not.
  EXPECT_TRUE(live_metrics_due(job, t0, std::nullopt));
  EXPECT_FALSE(live_metrics_due(job, t0 + milliseconds(1), std::nullopt));
  // A previous report takes over from the start as the reference: 5000 ms have passed since the
  // start but only 4999 ms since that report.
  EXPECT_FALSE(live_metrics_due(job, t0, t0 + milliseconds(1)));
  EXPECT_FALSE(live_metrics_due(job, std::nullopt, std::nullopt));
  EXPECT_FALSE(live_metrics_due(job, t0 + milliseconds(9000), std::nullopt));  // arrived earlier
  // Each of the following copies changes one field of a job that was due above, so a false result
  // can be put down to that field: final, no audio samples, or metrics switched off.
  DraftDecodeJob final_job = job;
  final_job.final = true;
  EXPECT_FALSE(live_metrics_due(final_job, t0, std::nullopt));
  DraftDecodeJob silent = job;
  silent.audio_samples_total = 0;
  EXPECT_FALSE(live_metrics_due(silent, t0, std::nullopt));
  DraftDecodeJob off = job;
  off.draft_metrics = false;
  EXPECT_FALSE(live_metrics_due(off, t0, std::nullopt));
}

// Offsets are measured from recording_first_audio_at, so nothing can be recorded until the job
// carries that time. The first decode start and end then stay at 40 and 90 ms, whatever later
// decodes report.
TEST(SessionFinalMetricLines, FirstDeltaTrace) {
  const kelvo::Clock::time_point t0{};
  DraftDecodeJob job;
  job.draft_metrics = true;
  job.trace_first_append_ms = 0;
  job.trace_first_commit_ms = 12;
  FirstDeltaTrace trace;
  trace.note_decode(job, t0 + milliseconds(5), t0 + milliseconds(6));  // no first audio: tried again later
  EXPECT_FALSE(trace.first_decode_start_ms.has_value());
  job.recording_first_audio_at = t0;
  trace.note_decode(job, t0 + milliseconds(40), t0 + milliseconds(90));
  trace.note_decode(job, t0 + milliseconds(400), t0 + milliseconds(900));  // set once
  // A decode without visible text returns false and adds one to the attempt count. The visible
  // delta at 300 ms returns true once; the later one changes neither that time nor the count, so
  // the JSON shows 300 and 1.
  EXPECT_FALSE(trace.note_delta(job, false, t0 + milliseconds(95)));
  EXPECT_TRUE(trace.note_delta(job, true, t0 + milliseconds(300)));
  EXPECT_FALSE(trace.note_delta(job, true, t0 + milliseconds(700)));  // only the first
  // An append offset of 0 is written as 0, while the queued time was not set and becomes null.
  EXPECT_EQ(kelvo::write_json_compact(first_delta_trace_session_debug_value(job, trace)),
            R"({"firstAudioAppendMs":0,"firstCommitReceivedMs":12,"firstDecodeQueuedMs":null,)"
            R"("firstDecodeStartMs":40,"firstDecodeEndMs":90,"firstNonEmptyDeltaMs":300,"noVisibleDeltaAttempts":1})");
}

// The figures are literals but agree with one another: 2000 - 1920 gives the lag of 80, 1920 /
// 2000 the ratio 0.96, 305 - 320 the jitter of -15, and 130 - 120 the non-decode time of 10. Keep
// these relations when changing a value, because three line-format tests and the debug-key test
// build on this set.
JobMetricValues sample_values() {
  JobMetricValues v;
  v.backend = "darsk";
  v.commit_index = 4;
  v.elapsed_ms = 2000;
  v.audio_ms = 1920.0;
  v.input_lag_ms = 80;
  v.audio_realtime_ratio = 0.96;
  v.partial_decode_attempts = 3;
  v.pending_commits = 1;
  v.max_pending_commits = 2;
  v.commit_received_wall_ms = 1990;
  v.commit_audio_ms = 320;
  v.wall_since_previous_commit_ms = 305;
  v.commit_arrival_jitter_ms = -15;
  v.commit_process_wall_ms = 130;
  v.decode_wall_ms = 120;
  v.non_decode_wall_ms = 10;
  // A single note makes the maxima, the minimum ratio and the average equal to the current values
  // in the expected lines.
  v.aggregates.note(120, 80, 0.96, 130);
  v.decode_queue_depth = 1;
  v.max_decode_queue_depth = 2;
  v.decode_queue_lag_ms = 5;
  v.max_decode_queue_lag_ms = 9;
  v.ingest_input_lag_ms = 70;
  // The fourth decimal shows that ratios are rounded to three places: 0.96484 prints as 0.965,
  // where cutting off would give 0.964.
  v.ingest_audio_realtime_ratio = 0.96484;
  v.held_tail.held_tail_pending_count = 1;
  v.held_tail_release_delay_ms = 700;
  return v;
}

// The trailing newline belongs to the returned line. Engine time, live RTF and the time since the
// last partial are unset in the sample, so they print as "none" and keep their place in the line.
// The commit audio length appears twice, as commitAudioMs and observedCommitMs.
TEST(SessionFinalMetricLines, LiveLineFormat) {
  EXPECT_EQ(live_metrics_line(sample_values()),
            "kelvo-serve live metrics mode=live backend=darsk elapsedMs=2000 audioMs=1920 inputLagMs=80 "
            "maxInputLagMs=80 audioRealtimeRatio=0.960 minAudioRealtimeRatio=0.960 engineMs=none liveRtf=none "
            "commits=4 partialDecodeAttempts=3 pendingCommits=1 maxPendingCommits=2 msSinceLastPartial=none "
            "commitReceivedWallMs=1990 commitAudioMs=320 observedCommitMs=320 wallSincePreviousCommitMs=305 "
            "commitArrivalJitterMs=-15 commitProcessWallMs=130 decodeWallMs=120 nonDecodeWallMs=10 "
            "maxDecodeWallMs=120 avgDecodeWallMs=120 maxCommitProcessWallMs=130 decodeQueueDepth=1 "
            "maxDecodeQueueDepth=2 decodeQueueLagMs=5 maxDecodeQueueLagMs=9 droppedDecodeJobs=0 "
            "ingestInputLagMs=70 ingestAudioRealtimeRatio=0.965 decodedCommitLag=1 partialDecodeEveryNCommits=1 "
            "configuredPartialDecodeAfterFirstDeltaEveryNCommits=none "
            "effectivePartialDecodeAfterFirstDeltaEveryNCommits=none currentPartialDecodeEveryNCommits=1 "
            "heldTailPendingCount=1 heldTailTimedReleaseCount=0 heldTailCanceledRawChangedCount=0 "
            "heldTailCanceledBaseChangedCount=0 heldTailCanceledNormalDeltaCount=0 heldTailCanceledFinalCount=0 "
            "heldTailUpdatedCount=0 heldTailReleaseDelayMs=700\n");
}

// Batch mode changes the mode label. The append and commit offsets come from the values struct
// itself and the decode and delta offsets from its nested trace; the decode end is left unset to
// show "none" between two set fields.
TEST(SessionFinalMetricLines, FirstDeltaLineFormat) {
  JobMetricValues v = sample_values();
  v.batch_mode = true;
  v.trace_first_append_ms = 0;
  v.trace_first_commit_ms = 310;
  v.first_delta_trace.first_decode_start_ms = 320;
  v.first_delta_trace.first_non_empty_delta_ms = 450;
  v.first_delta_trace.no_visible_delta_attempts = 2;
  v.decode_budget_tokens = 24;
  v.partial_cadence = 3;
  EXPECT_EQ(first_delta_metrics_line(v),
            "kelvo-serve first delta metrics mode=batch backend=darsk firstAudioAppendMs=0 firstCommitReceivedMs=310 "
            "firstDecodeQueuedMs=none firstDecodeStartMs=320 firstDecodeEndMs=none firstNonEmptyDeltaMs=450 "
            "noVisibleDeltaAttempts=2 audioMs=1920 commitIndex=4 partialDecodeAttempts=3 decodeQueueLagMs=5 "
            "decodeWallMs=120 commitProcessWallMs=130 decodeBudgetTokens=24 currentPartialDecodeEveryNCommits=3\n");
}

TEST(SessionFinalMetricLines, SummaryLineFormat) {
  JobMetricValues v = sample_values();
  v.engine_ms = 500.0;
  v.live_rtf = 0.5;
  v.ms_since_last_partial = 42;
  // Clearing the commit audio length must turn both commitAudioMs and observedCommitMs into
  // "none".
  v.commit_audio_ms.reset();
  v.wall_since_previous_commit_ms.reset();
  v.commit_arrival_jitter_ms.reset();
  v.after_first_delta_cadence = 2;
  v.effective_after_first_delta_cadence = 2;
  v.live_final_recompute = true;
  v.raw_audio_buffered_samples = 640;
  v.full_audio_buffered_samples = 30720;
  v.audio_samples_total = 30720;
  v.chunk_samples = 30720;
  v.n_decodable_tokens = 41;
  v.draft = DraftSummary{"cap", 4, 9, 7, 2, 1};
  v.gap.floor_rms = 12.3f;
  v.gap.append_count = 10;
  v.gap.quiet_append_count = 4;
  // The five buckets map by position to gapRuns300, gapRuns500, gapRuns768, gapRuns1500 and
  // gapRuns3000, and distinct counts would expose a swapped pair.
  v.gap.gap_buckets = {1, 2, 3, 4, 5};
  v.gap.longest_gap_ms = 900;
  v.gap.quiet_total_ms = 1600;
  // Levels print with one decimal, so 1250.46 becomes 1250.5 and 2000 becomes 2000.0.
  v.gap.speech_rms_mean = 1250.46f;
  v.gap.speech_rms_p90 = 2000.0f;
  v.refined.chunks_cut = 2;
  v.refined.stop_chunks_active = 2;
  v.refined.stop_merges = 1;
  v.refined.assembly_ms = 77;
  v.coh_fallback_reason = "insufficient_memory";
  EXPECT_EQ(session_summary_line(v),
            "kelvo-serve realtime session summary mode=live backend=darsk elapsedMs=2000 audioMs=1920 inputLagMs=80 "
            "maxInputLagMs=80 audioRealtimeRatio=0.960 minAudioRealtimeRatio=0.960 engineMs=500 liveRtf=0.500 "
            "partialDecodeAttempts=3 commits=4 pendingCommits=1 maxPendingCommits=2 msSinceLastPartial=42 "
            "commitReceivedWallMs=1990 commitAudioMs=none observedCommitMs=none wallSincePreviousCommitMs=none "
            "commitArrivalJitterMs=none commitProcessWallMs=130 decodeWallMs=120 nonDecodeWallMs=10 "
            "maxDecodeWallMs=120 avgDecodeWallMs=120 maxCommitProcessWallMs=130 decodeQueueDepth=1 "
            "maxDecodeQueueDepth=2 decodeQueueLagMs=5 maxDecodeQueueLagMs=9 droppedDecodeJobs=0 "
            "ingestInputLagMs=70 ingestAudioRealtimeRatio=0.965 decodedCommitLag=1 partialDecodeEnabled=true "
            "partialDecodeEveryNCommits=1 configuredPartialDecodeAfterFirstDeltaEveryNCommits=2 "
            "effectivePartialDecodeAfterFirstDeltaEveryNCommits=2 liveFinalRecompute=true "
            "rawAudioBufferedSamples=640 fullAudioBufferedSamples=30720 audioSamplesTotal=30720 chunkSamples=30720 "
            "nDecodableTokens=41 heldTailPendingCount=1 heldTailTimedReleaseCount=0 "
            "heldTailCanceledRawChangedCount=0 heldTailCanceledBaseChangedCount=0 heldTailCanceledNormalDeltaCount=0 "
            "heldTailCanceledFinalCount=0 heldTailUpdatedCount=0 heldTailReleaseDelayMs=700 draftVerifyCalls=4 "
            "draftProposedComparisons=9 draftAcceptedComparisons=7 draftMismatches=2 draftResyncs=1 "
            "draftBailReason=cap gapFloorRms=12.3 gapChunks=10 gapQuietChunks=4 gapRuns300=1 gapRuns500=2 "
            "gapRuns768=3 gapRuns1500=4 gapRuns3000=5 gapLongestMs=900 gapQuietTotalMs=1600 "
            "speechRmsMean=1250.5 speechRmsP90=2000.0 chunksCut=2 chunkDecodesOk=2 chunkSkips=0 "
            "chunkDecodeErrors=0 chunkCompletionErrors=0 chunkAssemblyErrors=0 chunkProducerDeferrals=0 "
            "chunkSubstApplied=0 chunkSubstDiffChars=0 mergeBacks=1 seamRevisions=0 headDedups=0 drainMsAtStop=0 "
            "cohereAssemblyMs=77 cohFallbackReason=insufficient_memory cohLoadMs=0\n");
  v.coh_fallback_reason.reset();
  // The spaces on both sides make the search match the whole field, not the start of a longer
  // reason.
  EXPECT_NE(session_summary_line(v).find(" cohFallbackReason=none "), std::string::npos);
}

// The object already holds one key, which shows that the helper appends to what is there and
// leaves earlier entries in front. Iteration follows insertion order, so the list also fixes where
// firstDelta sits, between the decode lag and the held-tail counters. Some keys here, such as
// remainingDecodeQueueDepth and decodeQueueCapacity, do not appear in the text lines.
TEST(SessionFinalMetricLines, DraftMetricsDebugKeysInOrder) {
  kelvo::Json d = kelvo::Json::object();
  d["liveRtf"] = nullptr;
  JobMetricValues v = sample_values();
  v.first_delta = kelvo::Json{{"noVisibleDeltaAttempts", 0}};
  add_draft_metrics_session_debug(d, v);
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "liveRtf", "commitReceivedWallMs", "commitAudioMs", "wallSincePreviousCommitMs",
                      "commitArrivalJitterMs", "commitProcessWallMs", "decodeWallMs", "nonDecodeWallMs", "inputLagMs",
                      "audioRealtimeRatio", "maxInputLagMs", "minAudioRealtimeRatio", "maxDecodeWallMs",
                      "avgDecodeWallMs", "maxCommitProcessWallMs", "decodeQueueDepth", "remainingDecodeQueueDepth",
                      "maxDecodeQueueDepth", "decodeQueueLagMs", "maxDecodeQueueLagMs", "decodeQueueCapacity",
                      "droppedDecodeJobs", "ingestInputLagMs", "ingestAudioRealtimeRatio", "decodedCommitLag",
                      "firstDelta", "heldTailPendingCount", "heldTailTimedReleaseCount",
                      "heldTailCanceledRawChangedCount", "heldTailCanceledBaseChangedCount",
                      "heldTailCanceledNormalDeltaCount", "heldTailCanceledFinalCount", "heldTailUpdatedCount",
                      "heldTailReleaseDelayMs", "heldTailHorizonConsumedCount"}));
  // The jitter has to stay signed in JSON as well. The capacity of 8 is not among the sample
  // values set above.
  EXPECT_EQ(d["commitArrivalJitterMs"], -15);
  EXPECT_EQ(d["decodeQueueCapacity"], 8);
}

}  // namespace
}  // namespace libkelvo_core::session
