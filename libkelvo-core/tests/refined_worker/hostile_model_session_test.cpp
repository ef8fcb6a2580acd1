// A live session whose refined model folder has a fault that used to crash the helper: the
// resident runtime refuses the load with an error, the session announces it once as
// "chunks.invalidated" ("model_load_error:..."), keeps the draft text as the final transcript,
// and the runtime's thread is still there to answer the next load.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"
#include "kelvo_testsupport/temp_dir.h"
#include "live_session_harness.h"
#include "worker_test_support.h"

namespace libkelvo_core::refined_worker::testing {
namespace {

namespace fs = std::filesystem;

// The faults of a folder that crashed the helper (wrapped sizes, reads past a buffer, uncaught
// exceptions, a FIFO that blocks), with the start of the load error each gives now.
struct Row {
  const char* fault;
  const char* error_start;
};

const Row kRows[] = {
    {"max-sequence-length-2^57+1", "invalid Cohere config.json: transf_decoder.config_dict.max_sequence_length"},
    {"max-sequence-length-2^31", "invalid Cohere config.json: transf_decoder.config_dict.max_sequence_length"},
    {"n-fft-2^64-2", "invalid Cohere config.json: preprocessor.n_fft"},
    {"n-fft-2^31", "invalid Cohere config.json: preprocessor.n_fft"},
    {"features-2^31", "invalid Cohere config.json: preprocessor.features"},
    {"decoder-norm-empty", "cannot load the Cohere decoder from "},
    {"decoder-norm-1", "cannot load the Cohere decoder from "},
    {"encoder-norm-1", "cannot load the Cohere encoder from "},
    {"embedding-wider", "cannot load the Cohere decoder from "},
    {"linear-input-width", "cannot load the Cohere decoder from "},
    {"linear-output-width", "cannot load the Cohere encoder from "},
    {"tokenizer-model-directory", "cannot load tokenizer.model: cannot read "},
    {"config-dev-zero", "cannot read "},
    {"config-fifo", "cannot read "},
    {"tokenizer-config-3gib", "cannot read "},
    // A piece long enough to overflow the runtime thread's stack in SentencePiece's trie build.
    {"long-piece", "cannot load tokenizer.model: "},
    // An empty piece made SentencePiece's trie builder throw out of its load.
    {"empty-piece", "cannot load tokenizer.model: "},
    {"end-of-text-moved", "tokenizer_config.json gives \"<|endoftext|>\" the id "},
    {"max-sequence-length-10", "invalid Cohere config.json: transf_decoder.config_dict.max_sequence_length 10"},
};

// Three words in 3 s, a commit every four appends.
WordToneRecording three_words() {
  WordToneRecording rec;
  rec.say({"alpha", "beta", "gamma"});
  rec.pad_to(3 * 16000);
  return rec;
}
LiveSessionOptions commit_every_four() {
  LiveSessionOptions options;
  options.appends_per_commit = 4;
  return options;
}

// The final transcript of the same session without a refined pass.
void draft_only_transcript(const WordToneRecording& rec, LiveSessionOptions options, std::string& text) {
  options.refine = false;
  LiveSessionHarness h(rec, options);
  ASSERT_TRUE(h.start().ok());
  ASSERT_TRUE(h.play(rec.pcm()).ok());
  ASSERT_TRUE(h.finish().ok());
  const std::vector<kelvo::Json> done = h.sink().of_type("transcription.done");
  ASSERT_EQ(done.size(), 1u);
  text = done[0]["transcript"];
  ASSERT_FALSE(text.empty());
}

TEST(RefineLiveHostileModel, SessionGoesOnWithTheDraftAndReportsTheLoadError) {
  kelvo_test::TempDir dir("hostile-session");
  auto pristine = kelvo_testsupport::write_tiny_refined_model(dir / "pristine", {});
  ASSERT_TRUE(pristine.ok()) << pristine.error().to_string();

  const WordToneRecording rec = three_words();
  LiveSessionOptions options = commit_every_four();
  std::string draft_text;
  ASSERT_NO_FATAL_FAILURE(draft_only_transcript(rec, options, draft_text));

  for (const Row& row : kRows) {
    SCOPED_TRACE(row.fault);
    kelvo_testsupport::TinyRefinedModelInfo info = *pristine;
    info.dir = dir / row.fault;
    info.weights_path = info.dir / "model.safetensors";
    fs::copy(pristine->dir, info.dir, fs::copy_options::recursive);
    ASSERT_TRUE(kelvo_testsupport::apply_refined_folder_fault(info, row.fault).ok());

    options.refined_model_dir = info.dir;
    LiveSessionHarness h(rec, options);
    ASSERT_TRUE(h.start().ok());
    auto played = h.play(rec.pcm());
    ASSERT_TRUE(played.ok()) << played.error().to_string();
    auto finished = h.finish();
    ASSERT_TRUE(finished.ok()) << finished.error().to_string();

    const std::vector<kelvo::Json> invalidated = h.sink().of_type("chunks.invalidated");
    ASSERT_EQ(invalidated.size(), 1u);
    const std::string reason = invalidated[0]["reason"];
    EXPECT_TRUE(reason.starts_with(std::string("model_load_error:") + row.error_start)) << reason;
    EXPECT_TRUE(h.sink().of_type("error").empty());

    const std::vector<kelvo::Json> done = h.sink().of_type("transcription.done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["transcript"], draft_text);
    bool final_answer = false;
    for (const kelvo::Json& r : h.sink().of_type("response.done")) final_answer |= r["response"]["final"] == true;
    EXPECT_TRUE(final_answer);

    // The runtime's thread survived: it answers a new load with the same error.
    ASSERT_TRUE(h.refined_runtime().has_value());
    auto again = h.refined_runtime()->ensure_loaded();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ("model_load_error:" + again.error().to_string(), reason);
  }
}

// Decoder weights that are NaN, infinite or zero load, but every read of them fails: the final
// transcript is the draft's and the fallback reason names the fault, where it used to accept 256
// tokens of id 0 as the text with the reason "none".
TEST(RefineLiveHostileModel, ReadsOfADamagedDecoderFailAndTheDraftStands) {
  kelvo_test::TempDir dir("hostile-decoder");
  auto pristine = kelvo_testsupport::write_tiny_refined_model(dir / "pristine", {});
  ASSERT_TRUE(pristine.ok()) << pristine.error().to_string();
  const WordToneRecording rec = three_words();
  LiveSessionOptions options = commit_every_four();
  std::string draft_text;
  ASSERT_NO_FATAL_FAILURE(draft_only_transcript(rec, options, draft_text));
  const std::pair<const char*, const char*> rows[] = {
      {"final-norm-nan", "Cohere decoder logits hold NaN or infinity at position 0"},
      {"embedding-scales-inf", "Cohere decoder logits hold NaN or infinity at position 0"},
      {"head-zeros", "Cohere decoder logits give every token the same score at position 0"},
  };
  for (const auto& [fault, error_start] : rows) {
    SCOPED_TRACE(fault);
    kelvo_testsupport::TinyRefinedModelInfo info = *pristine;
    info.dir = dir / fault;
    info.weights_path = info.dir / "model.safetensors";
    fs::copy(pristine->dir, info.dir, fs::copy_options::recursive);
    ASSERT_TRUE(kelvo_testsupport::apply_refined_folder_fault(info, fault).ok());

    options.refined_model_dir = info.dir;
    LiveSessionHarness h(rec, options);
    ASSERT_TRUE(h.start().ok());
    ASSERT_TRUE(h.play(rec.pcm()).ok());
    ASSERT_TRUE(h.finish().ok());
    EXPECT_TRUE(h.sink().of_type("error").empty());
    const std::vector<kelvo::Json> done = h.sink().of_type("transcription.done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["transcript"], draft_text);
    const std::string reason = done[0]["engine_meta"]["cohFallbackReason"];
    EXPECT_TRUE(reason.find(error_start) != std::string::npos) << reason;
    // The model stays loaded: a read fails, the runtime does not.
    ASSERT_TRUE(h.refined_runtime().has_value());
    EXPECT_TRUE(h.refined_runtime()->is_loaded());
  }
}

}  // namespace
}  // namespace libkelvo_core::refined_worker::testing
