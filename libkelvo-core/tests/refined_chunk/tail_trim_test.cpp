// The tail-trim valve: one row per reason with the boundary pairs that flip it, the record's
// keys in order, shadow never cutting, and the fallback bypass.
#include "libkelvo_core/refined_chunk/tail_trim.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "libkelvo_core/refined_chunk/testing/word_tones.h"

namespace libkelvo_core::refined_chunk {
namespace {

using refined_chunk::testing::evidence_from_mask;

// Runs the valve on synthetic recordings and checks the reason, the cut flag and the JSON record
// that come back. A Scenario describes the audio, the voice evidence and the final job; run()
// turns it into TailTrimInputs, and a ValveRun carries the outcome back with its reason pulled
// out. The default Scenario passes, so a test changes just the fields it is about. Positions are
// in samples, 16 to the millisecond, and a mask has one letter per 512-sample frame.
constexpr uint64_t kLen = 64000;  // 125 frames of 512

std::string mask(std::initializer_list<std::pair<char, size_t>> runs) {
  std::string m;
  for (auto [c, n] : runs) m.append(n, c);
  // Pads with silence to 125 letters, and would also cut off runs adding up to more, so the mask
  // matches the PCM length. mask({}) is therefore 125 silent frames, not missing evidence.
  m.resize(kLen / 512, '_');
  return m;
}

// Loud from `loud_from` to the end; speech in the first 40 frames: a valve that passes.
struct Scenario {
  TailTrimMode mode = TailTrimMode::On;
  uint64_t loud_from = 0;
  uint64_t final_start = 0;
  std::optional<uint64_t> final_end = kLen;
  // Nullopt hands the valve no evidence; an empty string hands it a list without frames. The
  // reason table has a row for each.
  std::optional<std::string> mask_text = mask({{'S', 40}});
  // Applied to the frames built from mask_text, for faults a mask can't spell, such as a NaN
  // probability or a gap.
  std::function<void(std::vector<kelvo_vad::VoiceEvidence>&)> edit_evidence;
  uint64_t draft_horizon = 0;
  bool solid_prefix = false;
  uint64_t head_samples = 0;
};

struct ValveRun {
  TailTrimOutcome out;
  // Stays empty when the valve returns no record, as in Off mode.
  std::string reason;
};

ValveRun run(const Scenario& s) {
  std::vector<int16_t> pcm(kLen, 0);
  for (uint64_t i = s.loud_from; i < kLen; ++i) pcm[i] = 1000;
  std::vector<kelvo_vad::VoiceEvidence> evidence;
  if (s.mask_text) evidence = evidence_from_mask(*s.mask_text);
  // Edits must come before the span is taken below: erasing a frame changes the vector's size, and
  // the span would keep the old one.
  if (s.edit_evidence) s.edit_evidence(evidence);
  TailTrimInputs in;
  in.mode = s.mode;
  if (s.final_end) in.final_job = ChunkJob{s.final_start, *s.final_end, 1, s.final_start, 0, false, false, 2};
  in.pcm = pcm;
  if (s.mask_text) in.evidence = std::span<const kelvo_vad::VoiceEvidence>(evidence);
  in.solid_prefix_non_empty = s.solid_prefix;
  in.head_samples = s.head_samples;
  // Samples are either 0 or 1000, so a floor of 1 separates silence from sound and loud_from alone
  // decides where the loud part begins.
  in.rms_floor = 1.0f;
  in.draft_horizon = s.draft_horizon;
  ValveRun r{run_tail_trim_valve(in), ""};
  if (r.out.record) r.reason = (*r.out.record)["reason"].get<std::string>();
  return r;
}

TEST(RefineTailTrim, PassingValveRecord) {
  const ValveRun r = run({});
  ASSERT_TRUE(r.out.record.has_value());
  // Comparing the whole text pins key order as well as values. The 40 speech frames put the anchor
  // at 40 x 512 = 20480, the candidate lies 9600 samples later at 30080, and (64000 - 30080) / 16
  // gives 2120 ms removable.
  EXPECT_EQ(kelvo::write_json_compact(*r.out.record),
            R"({"mode":"on","rmsEnd":64000,"sileroAnchor":20480,"sileroTailBlipWindows":0,"armingRunWindows":40,)"
            R"("draftHorizon":0,"selectedAnchor":20480,"candidateEnd":30080,"removableMs":2120,)"
            R"("reason":"valve_pass","wouldCut":true})");
  EXPECT_TRUE(r.out.cut);
  EXPECT_EQ(r.out.candidate_end, 30080u);
}

TEST(RefineTailTrim, ModesOffAndShadow) {
  Scenario off;
  off.mode = TailTrimMode::Off;
  const ValveRun o = run(off);
  EXPECT_FALSE(o.out.record.has_value());
  EXPECT_FALSE(o.out.cut);
  Scenario shadow;
  shadow.mode = TailTrimMode::Shadow;
  const ValveRun s = run(shadow);
  ASSERT_TRUE(s.out.record.has_value());
  EXPECT_EQ((*s.out.record)["mode"], "shadow");
  EXPECT_EQ(s.reason, "valve_pass");
  EXPECT_EQ((*s.out.record)["wouldCut"], true);
  EXPECT_FALSE(s.out.cut);  // shadow never cuts
}

TEST(RefineTailTrim, ReasonTable) {
  // Each row starts from the passing scenario, so the fields it sets are what change the reason.
  auto with = [](std::function<void(Scenario&)> f) {
    Scenario s;
    f(s);
    return s;
  };
  struct Row {
    std::string name;
    Scenario scenario;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"no final job", with([](Scenario& s) { s.final_end.reset(); }), "no_final_job"},
      {"final job past the PCM", with([](Scenario& s) { s.final_end = kLen + 1; }), "vad_internal_error"},
      {"final job short of the end", with([](Scenario& s) { s.final_end = kLen - 1; }), "not_recording_end"},
      {"rescued by the draft", with([](Scenario& s) {
         // No speech at all, yet the job starts at 0, before head_samples = 1, and the prefix is
         // solid. The next row has start and head both at 16000: equality isn't enough for the
         // rescue.
         s.mask_text = mask({});
         s.solid_prefix = true;
         s.head_samples = 1;
       }),
       "draft_rescued_admission"},
      {"silent, a solid prefix but past the head", with([](Scenario& s) {
         s.mask_text = mask({});
         s.solid_prefix = true;
         s.final_start = 16000;
         s.head_samples = 16000;
       }),
       "vad_not_admitted"},
      {"no evidence", with([](Scenario& s) { s.mask_text.reset(); }), "vad_missing"},
      {"empty evidence", with([](Scenario& s) { s.mask_text = ""; }), "vad_missing"},
      {"probability above 1", with([](Scenario& s) { s.edit_evidence = [](auto& e) { e[7].probability = 1.5f; }; }),
       "vad_unhealthy"},
      {"NaN probability", with([](Scenario& s) {
         // NaN compares false with every number, so a range check written as p < 0 || p > 1 would
         // let it through.
         s.edit_evidence = [](auto& e) { e[7].probability = std::numeric_limits<float>::quiet_NaN(); };
       }),
       "vad_unhealthy"},
      {"frames out of order", with([](Scenario& s) { s.edit_evidence = [](auto& e) { std::swap(e[3], e[4]); }; }),
       "vad_unhealthy"},
      {"empty frame", with([](Scenario& s) { s.edit_evidence = [](auto& e) { e[3].end_sample = e[3].start_sample; }; }),
       "vad_unhealthy"},
      {"evidence begins after sample 0",
       with([](Scenario& s) { s.edit_evidence = [](auto& e) { e.erase(e.begin()); }; }), "vad_not_covering"},
      {"evidence ends early", with([](Scenario& s) { s.edit_evidence = [](auto& e) { e.pop_back(); }; }),
       "vad_not_covering"},
      {"a gap in the evidence", with([](Scenario& s) { s.edit_evidence = [](auto& e) { e.erase(e.begin() + 60); }; }),
       "vad_not_covering"},
      {"no speech", with([](Scenario& s) { s.mask_text = mask({}); }), "vad_not_admitted"},
      {"28 speech windows", with([](Scenario& s) {
         // The run is one window short of arming the valve; 29 windows in the next row are enough.
         s.mask_text = mask({{'S', 28}});
       }),
       "no_arming_speech_run"},
      {"29 speech windows", with([](Scenario& s) {
         s.mask_text = mask({{'S', 29}});
       }),
       "valve_pass"},
      // Loud from 32000: the trim starts at 31360; candidate = horizon + 9600.
      {"candidate 319 after the trim start", with([](Scenario& s) {
         // The horizon, 22079, lies past the speech anchor at 20480 and so is the one selected:
         // 22079 + 9600 = 31679, which is 319 after 31360. One sample more in the next row passes.
         s.loud_from = 32000;
         s.draft_horizon = 22079;
       }),
       "trim_start_guard"},
      {"candidate 320 after the trim start", with([](Scenario& s) {
         s.loud_from = 32000;
         s.draft_horizon = 22080;
       }),
       "valve_pass"},
      {"23999 removable", with([](Scenario& s) { s.draft_horizon = kLen - 23999 - 9600; }), "valve_under_1500ms"},
      {"24000 removable", with([](Scenario& s) { s.draft_horizon = kLen - 24000 - 9600; }), "valve_pass"},
  };
  // A cut may be expected exactly on valve_pass because every row keeps the default On mode. The
  // last two rows straddle 1500 ms: 24000 samples are exactly that, 23999 just under.
  for (const auto& r : rows) {
    const ValveRun got = run(r.scenario);
    EXPECT_EQ(got.reason, r.reason) << r.name;
    EXPECT_EQ(got.out.cut, r.reason == "valve_pass") << r.name;
  }
}

TEST(RefineTailTrim, RecordsOfEarlyReasons) {
  Scenario none;
  none.final_end.reset();
  // Without a final job the horizon is still reported, but the selected anchor and the candidate
  // stay 0 rather than following it.
  none.draft_horizon = 777;
  EXPECT_EQ(kelvo::write_json_compact(*run(none).out.record),
            R"({"mode":"on","rmsEnd":0,"sileroAnchor":null,"sileroTailBlipWindows":0,"armingRunWindows":0,)"
            R"("draftHorizon":777,"selectedAnchor":0,"candidateEnd":0,"removableMs":0,"reason":"no_final_job",)"
            R"("wouldCut":false})");
  Scenario past;
  // rmsEnd takes the job's end, 80000, not the PCM length. The candidate is 1000 + 9600 = 10600,
  // and 69400 / 16 = 4337.5 ms is rounded down to 4337.
  past.final_end = kLen + 16000;
  past.draft_horizon = 1000;
  EXPECT_EQ(kelvo::write_json_compact(*run(past).out.record),
            R"({"mode":"on","rmsEnd":80000,"sileroAnchor":null,"sileroTailBlipWindows":0,"armingRunWindows":0,)"
            R"("draftHorizon":1000,"selectedAnchor":1000,"candidateEnd":10600,"removableMs":4337,)"
            R"("reason":"vad_internal_error","wouldCut":false})");
}

TEST(RefineTailTrim, ArmingRunsAndBlips) {
  Scenario five;
  // Five windows after the pause are enough to move the anchor to the end of that run, frame 55,
  // which leaves no speech behind it to count as a blip.
  five.mask_text = mask({{'S', 40}, {'_', 10}, {'S', 5}});
  const ValveRun a = run(five);
  EXPECT_EQ((*a.out.record)["sileroAnchor"], 55u * 512u);
  EXPECT_EQ((*a.out.record)["sileroTailBlipWindows"], 0u);
  Scenario four;
  // Four windows are too few, so the anchor stays at frame 40. The blip count is the longest run
  // after it, 4, not the sum 4 + 2.
  four.mask_text = mask({{'S', 40}, {'_', 10}, {'S', 4}, {'_', 2}, {'S', 2}});
  const ValveRun b = run(four);
  EXPECT_EQ((*b.out.record)["sileroAnchor"], 40u * 512u);
  EXPECT_EQ((*b.out.record)["sileroTailBlipWindows"], 4u);
  EXPECT_EQ((*b.out.record)["armingRunWindows"], 40u);
  // Speech to the very end arms with the last window.
  Scenario to_end;
  to_end.mask_text = std::string(kLen / 512, 'S');
  EXPECT_EQ((*run(to_end).out.record)["sileroAnchor"], kLen);
}

// An arming run of 29 windows always sets an anchor: without one the longest run is short.
TEST(RefineTailTrim, NoAnchorWithAHorizon) {
  Scenario s;
  // One silent window splits a run: the 11 speech windows count as 4, 4 and 3, none long enough
  // for an anchor. The blip count is then the longest run of the whole mask.
  s.mask_text = mask({{'S', 4}, {'_', 1}, {'S', 4}, {'_', 1}, {'S', 3}});
  s.draft_horizon = 10000;
  const ValveRun r = run(s);
  EXPECT_EQ(r.reason, "no_arming_speech_run");
  EXPECT_TRUE((*r.out.record)["sileroAnchor"].is_null());
  EXPECT_EQ((*r.out.record)["sileroTailBlipWindows"], 4u);
  // With no speech anchor the horizon is selected alone, 10000 + 9600 = 19600, and the record
  // shows it although the valve refuses the cut.
  EXPECT_EQ((*r.out.record)["candidateEnd"], 19600u);
  EXPECT_EQ((*r.out.record)["selectedAnchor"], 10000u);
}

TEST(RefineTailTrim, FallbackBypass) {
  std::optional<kelvo::Json> on = *run({}).out.record;
  mark_tail_trim_fallback_bypass(on);
  EXPECT_EQ((*on)["reason"], "fallback_bypass");
  EXPECT_EQ((*on)["wouldCut"], false);
  std::vector<std::string> keys;
  for (auto it = on->begin(); it != on->end(); ++it) keys.push_back(it.key());
  // The two values must be overwritten in place: still 11 keys, with reason and wouldCut last as
  // before.
  EXPECT_EQ(keys.size(), 11u);
  EXPECT_EQ(keys[9], "reason");
  EXPECT_EQ(keys[10], "wouldCut");

  Scenario shadow;
  shadow.mode = TailTrimMode::Shadow;
  std::optional<kelvo::Json> kept = *run(shadow).out.record;
  // The marking edits its argument, so a copy is needed to show that a shadow record keeps its
  // valve_pass and wouldCut.
  const kelvo::Json before = *kept;
  mark_tail_trim_fallback_bypass(kept);
  EXPECT_EQ(*kept, before);
  // An absent record, as Off mode gives, must stay absent rather than be created.
  std::optional<kelvo::Json> none;
  mark_tail_trim_fallback_bypass(none);
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace libkelvo_core::refined_chunk
