// A 125 s word-tone recording through the whole chunk layer, observed every 80 ms as a session
// reports it: pauses of about 1 s at 5, 12, 26, 40 and 45 s, none from 46 s to the end of the
// speech near 121 s. Five jobs: a pause cut near 26.3 s, then three forced cuts 30 s apart, each
// through a word, and the last job from 1 s before the third. The forced cuts leave 3, 1 and 2
// characters of the split word before them, with 5, 2 and 3 words in the overlap second, the
// split word last (a click breaks the silence before the 2-word overlap, which would else be a
// pause). Each job is judged against the voice mask, prepared (the last one cut by the tail-trim
// valve before a hum), read by the word-tone reader and completed in order.
//
// The jobs, verdicts, kept ranges, chunk events and the valve record are compared with
// golden/word_tone_125s.jsonl; KELVO_UPDATE_GOLDEN=1 rewrites it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "libkelvo_core/events/event.h"
#include "libkelvo_core/refined_chunk/chunk_prepare.h"
#include "libkelvo_core/refined_chunk/recording_chunks.h"
#include "libkelvo_core/refined_chunk/tail_trim.h"
#include "libkelvo_core/refined_chunk/testing/word_tones.h"
#include "libkelvo_core/session/testing/fake_draft_backend.h"

namespace libkelvo_core::refined_chunk {
namespace {

using testing::WordToneRecording;

constexpr uint64_t kRecording = 7;
constexpr size_t kTotalSamples = 125 * 16000;
constexpr size_t kStep = 1280;  // one observation per 80 ms

// Distinct made-up words, so that only real repetitions match across a seam.
std::string pseudo_word(size_t i) {
  static const char* kSyllables[] = {"ba", "ke", "di", "lo", "mu", "ra", "se", "ti"};
  return std::string(kSyllables[i % 8]) + kSyllables[(i / 8) % 8] + kSyllables[(i / 64) % 8];
}

struct Script {
  WordToneRecording rec;
  std::vector<std::string> spoken;
};

// Word cycles of 3 tokens (240 ms); pauses add silent tokens after a word's own gap. Token t
// starts at t x 1280 samples; the forced cuts fall at tokens 704.5, 1079.5 and 1454.5.
Script make_script() {
  Script s;
  size_t next = 0;
  // `n` words, made-up ones but for the `special` words at their positions.
  auto say = [&](size_t n, const std::map<size_t, std::string>& special = {}) {
    std::vector<std::string> words;
    for (size_t k = 0; k < n; ++k) {
      auto it = special.find(k);
      words.push_back(it != special.end() ? it->second : pseudo_word(next++));
    }
    s.rec.say(words);
    s.spoken.insert(s.spoken.end(), words.begin(), words.end());
  };
  say(21);  // to 5.04 s
  s.rec.pause_tokens(12);
  say(25);  // to 12.0 s
  s.rec.pause_tokens(12);
  say(55);  // quiet from 26.08 s
  s.rec.pause_tokens(12);
  say(54);  // to 40.1 s
  s.rec.pause_tokens(12);
  say(16);  // to 44.9 s
  s.rec.pause_tokens(14);
  // From token 575 (46 s): "understanding" at token 704 straddles the first forced cut; the
  // overlap second before it holds four words and the split one.
  say(164, {{43, "understanding"}});  // the last word ends at token 1066
  // The overlap second before the second forced cut starts at token 1067, in silence broken by
  // a click; it holds one word and "meadow", whose first 640 samples read "m".
  s.rec.pause_tokens(3);
  s.rec.hum_tokens(2, 3);
  s.rec.pause_tokens(4);
  say(60, {{1, "meadow"}});
  s.rec.pause_tokens(4);
  say(61);  // from token 1260, the last word ends at token 1442
  // The overlap second before the third forced cut starts at token 1442, in silence; it holds
  // two words and "starlight", whose first 640 samples read "st".
  s.rec.pause_tokens(5);
  say(23, {{2, "starlight"}});  // to 121.3 s
  s.rec.pause_tokens(6);
  s.rec.hum_tokens(25, 3);  // a 2 s hum after the speech: loud, but no speech
  s.rec.pad_to(kTotalSamples);
  return s;
}

kelvo::Json job_json(const ChunkJob& j) {
  return kelvo::Json{{"chunkIdx", j.chunk_idx},
                     {"start", j.start},
                     {"end", j.end},
                     {"previousBoundary", j.previous_boundary},
                     {"headOverlap", j.head_overlap},
                     {"headForced", j.head_forced},
                     {"tailForced", j.tail_forced}};
}

class GoldenRun {
 public:
  explicit GoldenRun(const Script& script)
      : pcm_(script.rec.pcm()),
        evidence_(testing::evidence_from_mask(script.rec.voice_mask(4))),
        reader_(script.rec.reader()),
        chunks_(48000, false, false) {}

  void run() {
    chunks_.begin(kRecording);
    uint64_t quiet = 0;
    for (size_t len = kStep;; len = std::min(len + kStep, pcm_.size())) {
      for (size_t i = len - (len % kStep == 0 ? kStep : len % kStep); i < len; ++i)
        quiet = pcm_[i] == 0 ? quiet + 1 : 0;
      auto cut = chunks_.observe(kRecording, len, quiet);
      ASSERT_TRUE(cut.ok()) << cut.error().to_string();
      for (size_t k = 0; k < cut->size(); ++k) {
        kelvo::Json line{{"line", "job"}, {"observedAt", len}, {"quietRun", quiet}};
        line["job"] = job_json(chunks_.queued()[chunks_.queued().size() - cut->size() + k]);
        lines_.push_back(line);
      }
      // Background decoding: each job as soon as it is cut, judged by the evidence so far.
      while (auto job = chunks_.pop_front()) decode(*job, len, false, 0);
      if (len == pcm_.size()) break;
    }

    auto tail = chunks_.finish_plan(kRecording, pcm_.size());
    ASSERT_TRUE(tail.ok()) << tail.error().to_string();
    ASSERT_EQ(tail->size(), 1u);
    const ChunkJob final_job = chunks_.queued().back();
    lines_.push_back(
        kelvo::Json{{"line", "job"}, {"observedAt", "finish"}, {"quietRun", quiet}, {"job", job_json(final_job)}});

    TailTrimInputs in;
    in.mode = TailTrimMode::On;
    in.final_job = final_job;
    in.pcm = pcm_;
    in.evidence = std::span<const kelvo_vad::VoiceEvidence>(evidence_);
    in.rms_floor = 1.0f;
    const TailTrimOutcome valve = run_tail_trim_valve(in);
    ASSERT_TRUE(valve.record.has_value());
    lines_.push_back(kelvo::Json{{"line", "tailTrim"}, {"record", *valve.record}});
    valve_ = valve;
    decode(*chunks_.pop_front(), pcm_.size(), valve.cut, valve.candidate_end);

    while (auto event = chunks_.pop_pending_event()) {
      auto parsed = kelvo::read_json_strict(events::event_json(events::Event(*event)));
      ASSERT_TRUE(parsed.ok());
      lines_.push_back(kelvo::Json{{"line", "event"}, {"event", *parsed}});
    }
    lines_.push_back(kelvo::Json{{"line", "joined"}, {"text", join_texts(chunks_.finalized())}});
  }

  std::string jsonl() const {
    std::string out;
    for (const auto& l : lines_) out += kelvo::write_json_compact(l) + "\n";
    return out;
  }

  const RecordingChunks& chunks() const { return chunks_; }
  const std::vector<kelvo::Json>& lines() const { return lines_; }
  const TailTrimOutcome& valve() const { return valve_; }

 private:
  void decode(const ChunkJob& job, size_t heard_len, bool cut, uint64_t cap) {
    std::vector<kelvo_vad::VoiceEvidence> heard;
    for (const auto& f : evidence_) {
      if (f.end_sample <= heard_len) heard.push_back(f);
    }
    const VoiceVerdict verdict = voice_gate_in_range(heard, job.start, job.end, HeadDiscount{});
    auto prepared = prepare_chunk_with_voice_and_cap(pcm_, job, verdict, cut, cap, 1.0f);
    ASSERT_TRUE(prepared.ok()) << prepared.error().to_string();
    const std::string text = prepared->silent ? std::string() : reader_.read(prepared->samples);
    lines_.push_back(kelvo::Json{{"line", "prepared"},
                                 {"chunkIdx", job.chunk_idx},
                                 {"verdict", voice_verdict_name(verdict)},
                                 {"keptStart", prepared->kept_start},
                                 {"keptEnd", prepared->kept_end},
                                 {"activeSamples", prepared->active_samples},
                                 {"samples", prepared->samples.size()},
                                 {"reading", text}});
    auto done = chunks_.complete(kRecording, DecodedChunk{text, job, prepared->active_samples, prepared->kept_start,
                                                          prepared->kept_end, prepared->silent});
    ASSERT_TRUE(done.ok()) << done.error().to_string();
  }

  const std::vector<int16_t>& pcm_;
  std::vector<kelvo_vad::VoiceEvidence> evidence_;
  testing::WordToneReader reader_;
  RecordingChunks chunks_;
  std::vector<kelvo::Json> lines_;
  TailTrimOutcome valve_;
};

TEST(RefineGolden, WordTone125s) {
  const Script script = make_script();
  ASSERT_EQ(script.rec.pcm().size(), kTotalSamples);
  // The draft fake reads the same recording: every word's code, the click and the hum.
  const auto draft_words = session::testing::coded_words(script.rec.pcm());
  ASSERT_EQ(draft_words.size(), script.spoken.size() + 2);
  EXPECT_EQ(draft_words.front(), session::testing::word_for_code(script.rec.code_of(script.spoken.front())));
  EXPECT_EQ(draft_words.back(), "w3");

  GoldenRun run(script);
  run.run();
  if (HasFatalFailure()) return;

  // Five jobs: a pause cut near 26.3 s, three forced cuts 30 s apart, the last job from 1 s
  // before the third.
  std::vector<kelvo::Json> jobs;
  for (const auto& l : run.lines()) {
    if (l["line"] == "job") jobs.push_back(l["job"]);
  }
  ASSERT_EQ(jobs.size(), 5u);
  EXPECT_EQ(jobs[0]["end"], 421760u);  // 26.36 s
  EXPECT_FALSE(jobs[0]["tailForced"].get<bool>());
  for (size_t k = 1; k <= 3; ++k) {
    EXPECT_EQ(jobs[k]["end"], 421760u + k * 480000u) << k;
    EXPECT_TRUE(jobs[k]["tailForced"].get<bool>()) << k;
  }
  EXPECT_EQ(jobs[4]["start"], 421760u + 3 * 480000u - 16000u);
  EXPECT_EQ(jobs[4]["end"], kTotalSamples);

  // The valve cut the hum away.
  EXPECT_EQ((*run.valve().record)["reason"], "valve_pass");
  EXPECT_TRUE(run.valve().cut);

  // The joined text is every spoken word once, in order: nothing repeated from the overlaps,
  // nothing left cut by the forced cuts.
  std::string want;
  for (const auto& w : script.spoken) want += (want.empty() ? "" : " ") + w;
  EXPECT_EQ(join_texts(run.chunks().finalized()), want);
  EXPECT_EQ(run.chunks().overlap_dedups(), 3u);
  EXPECT_EQ(run.chunks().seam_revisions(), 3u);
  const std::vector<std::string> split = {"understanding", "meadow", "starlight"};
  for (size_t k = 0; k < split.size(); ++k) {
    EXPECT_TRUE(run.chunks().finalized()[k + 1].text.ends_with(" " + split[k])) << split[k];
  }

  // Replaying the events gives the joined text.
  std::string replay;
  for (const auto& e : run.chunks().event_log()) {
    if (const auto* f = std::get_if<ChunkFinalized>(&e)) {
      if (!replay.empty() && !f->text.empty()) replay += ' ';
      replay += f->text;
    } else if (const auto* r = std::get_if<ChunkSeamRevision>(&e)) {
      replay = replay.substr(0, r->replace_from_byte) + r->replacement_text;
    }
  }
  EXPECT_EQ(replay, want);

  const std::string path = std::string(KELVO_REFINE_GOLDEN_DIR) + "/word_tone_125s.jsonl";
  const std::string got = run.jsonl();
  if (const char* update = std::getenv("KELVO_UPDATE_GOLDEN"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in.good()) << "missing " << path << " (KELVO_UPDATE_GOLDEN=1 writes it)";
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(got, golden.str());
}

}  // namespace
}  // namespace libkelvo_core::refined_chunk
