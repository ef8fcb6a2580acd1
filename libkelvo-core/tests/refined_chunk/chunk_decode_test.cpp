// Decoding prepared chunks: one at a time through the refined model, and a group's batch
// readings paired back with its chunks.
#include "libkelvo_core/refined_chunk/chunk_decode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libkelvo_core/refined_chunk/testing/fake_cohere_backend.h"
#include "libkelvo_core/refined_chunk/testing/word_tones.h"

namespace libkelvo_core::refined_chunk {
namespace {

using testing::FakeCohereBackend;
using testing::WordToneRecording;

// Sends chunks of a synthetic recording through a fake model and checks both what the model was
// asked and what came back. The fake reads from the same recording the PCM comes from, so the
// expected transcript is known exactly. prepared() cuts that recording under a chosen voice
// verdict; the tests then decode the result singly or pair a group of them with ready-made batch
// readings. The fake's call list shows whether anything was sent at all.
class RefineChunkDecode : public ::testing::Test {
 protected:
  static WordToneRecording recording() {
    WordToneRecording rec;
    rec.say({"alpha", "beta", "gamma"});
    rec.pause_tokens(4);
    return rec;
  }
  ChunkJob job() const { return ChunkJob{0, rec_.pcm().size(), 1, 0, 0, false, false, 0}; }
  // Passes no tail cap (false, 0) and an RMS floor of 1.0, so the verdict is the one thing that
  // varies between callers.
  PreparedChunk prepared(VoiceVerdict verdict) const {
    auto p = prepare_chunk_with_voice_and_cap(rec_.pcm(), job(), verdict, false, 0, 1.0f);
    EXPECT_TRUE(p.ok());
    return *p;
  }

  // Must stay declared before `model_`: members are initialized in declaration order, and the
  // fake's reader is taken from this recording.
  WordToneRecording rec_ = recording();
  FakeCohereBackend model_{rec_.reader()};
};

TEST_F(RefineChunkDecode, SpeechChunkIsReadWithTheCatalogLanguageAndTheCap) {
  auto decoded = decode_job_with_voice_and_cap(model_, rec_.pcm(), job(), VoiceVerdict::kSpeech, false, 0,
                                               1.0f, "de", 1024);
  ASSERT_TRUE(decoded.ok()) << decoded.error().to_string();
  EXPECT_EQ(decoded->text, "alpha beta gamma");
  EXPECT_FALSE(decoded->silent);
  // The count is measured from the PCM, not taken from the verdict, so it shows that the tones
  // themselves register as active.
  EXPECT_GT(decoded->active_samples, 0u);
  const auto calls = model_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The cap of 1024 has to arrive twice, as the call's own limit and inside its options.
  EXPECT_EQ(calls[0].max_new_tokens, 1024u);
  EXPECT_EQ(calls[0].options.language, "de");
  EXPECT_EQ(calls[0].options.max_new_tokens, 1024u);
  EXPECT_TRUE(calls[0].options.punctuation);
  EXPECT_FALSE(calls[0].options.tail_pad);
}

TEST_F(RefineChunkDecode, SilentChunkNeverReachesTheModel) {
  // Not even the language is checked: nothing is sent.
  auto decoded = decode_prepared(model_, prepared(VoiceVerdict::kSilent), "xx", 1024);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->text, "");
  EXPECT_TRUE(decoded->silent);
  // A silent chunk keeps an empty range placed at the start of its job, here 0 to 0.
  EXPECT_EQ(decoded->kept_start, 0u);
  EXPECT_EQ(decoded->kept_end, 0u);
  EXPECT_TRUE(model_.calls().empty());
}

TEST_F(RefineChunkDecode, Errors) {
  struct Row {
    std::string name;
    std::string language;
    // The index of the reading to fail or to return empty; -1 leaves the fake alone.
    int fail_reading = -1;
    int empty_reading = -1;
    std::string want;
  };
  // "EN" is refused while "en" gets as far as the model in the other rows, so the catalog lookup
  // is case-sensitive.
  const std::vector<Row> rows = {
      {"language not in the catalog", "EN", -1, -1, "unsupported Cohere language EN"},
      {"runtime error", "en", 0, -1, "Cohere chunk decode failed"},
      {"empty text of a chunk with speech", "en", -1, 0, "Cohere returned empty text for a non-silent chunk"},
  };
  for (const Row& row : rows) {
    // A new fake for each row keeps a scripted failure from leaking into the next one, and leaves
    // `model_` without calls for the last check of the test.
    FakeCohereBackend model(rec_.reader());
    if (row.fail_reading >= 0) model.fail_reading(row.fail_reading, "engine broke");
    if (row.empty_reading >= 0) model.empty_reading(row.empty_reading);
    auto decoded = decode_prepared(model, prepared(VoiceVerdict::kSpeech), row.language, 64);
    ASSERT_FALSE(decoded.ok()) << row.name;
    const std::string text = decoded.error().to_string();
    // rfind at position 0 is a prefix test. The whole message can't be compared because a runtime
    // error also carries the engine's own text.
    EXPECT_EQ(text.rfind(row.want, 0), 0u) << row.name << ": " << text;
    if (row.fail_reading >= 0) {
      EXPECT_NE(text.find("engine broke"), std::string::npos) << text;
    }
  }
  // A preparation error comes back as is, before any model call.
  ChunkJob past = job();
  // One sample past the buffer is enough to be refused.
  past.end = rec_.pcm().size() + 1;
  auto decoded =
      decode_job_with_voice_and_cap(model_, rec_.pcm(), past, VoiceVerdict::kSpeech, false, 0, 1.0f, "en", 8);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().to_string(), "chunk range exceeds the PCM buffer");
  EXPECT_TRUE(model_.calls().empty());
}

// A silent chunk uses up no reading: three chunks give two inputs, reading 0 goes to chunk 0,
// chunk 1 gets empty text, and reading 1 goes to chunk 2. Pairing by plain index would shift the
// text onto the wrong chunk.
TEST_F(RefineChunkDecode, BatchReadingsPairWithTheNonSilentChunksInOrder) {
  std::vector<PreparedChunk> group = {prepared(VoiceVerdict::kSpeech), prepared(VoiceVerdict::kSilent),
                                      prepared(VoiceVerdict::kSpeech)};
  // All three come from the same job, so a distinct index is needed to show that each result keeps
  // the job of its own chunk.
  group[2].job.chunk_idx = 2;
  EXPECT_EQ(batch_inputs(group).size(), 2u);
  const std::vector<std::optional<std::string>> readings = {std::string(" first "), std::string("second")};
  auto paired = pair_batch_results(group, readings);
  ASSERT_TRUE(paired.ok()) << paired.error().to_string();
  ASSERT_EQ(paired->size(), 3u);
  EXPECT_EQ((*paired)[0].text, "first");
  EXPECT_EQ((*paired)[1].text, "");
  EXPECT_TRUE((*paired)[1].silent);
  EXPECT_EQ((*paired)[2].text, "second");
  EXPECT_EQ((*paired)[2].job.chunk_idx, 2u);

  // One reading for two non-silent chunks fails the whole group instead of returning the part that
  // could be paired.
  auto short_batch = pair_batch_results(group, std::span(readings).first(1));
  ASSERT_FALSE(short_batch.ok());
  EXPECT_EQ(short_batch.error().to_string(), "Cohere batch returned too few chunks");
  // The count is right this time but the second reading is absent, which is a different error from
  // a short batch.
  const std::vector<std::optional<std::string>> missing = {std::string("x"), std::nullopt};
  auto none = pair_batch_results(group, missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().to_string(), "Cohere returned no final chunk");
}

}  // namespace
}  // namespace libkelvo_core::refined_chunk
