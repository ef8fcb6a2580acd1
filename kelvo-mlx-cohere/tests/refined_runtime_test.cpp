// The direct runtime on tiny models in the real formats: the chain model end to end, input
// checks before any load, batches grouped by length, tentative reads, owner-thread errors, and
// broken checkpoints refused at load.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "kelvo_mlx_cohere/runtime/cohere_runtime.h"
#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"
#include "kelvo_mlx_sys/half_dense.h"
#include "kelvo_mlx_sys/refined_primitives.h"
#include "test_dir.h"

namespace kelvo_mlx_cohere::runtime {
namespace {

using kelvo_testsupport::TinyRefinedModelInfo;
using kelvo_testsupport::TinyRefinedModelOptions;

std::vector<int16_t> tone(size_t n, double hz = 440.0) {
  std::vector<int16_t> s(n);
  // The constant is two pi and 16000 the sample rate, so hz is in cycles per second. A peak of
  // 8000 stays well inside int16_t, so the cast cannot overflow.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(8000 * std::sin(6.283185307 * hz * i / 16000.0));
  return s;
}

class RefinedModelRuntime : public ::testing::Test {
 protected:
  // Each call writes to its own subdirectory, m0, then m1 and so on, so a test that builds several
  // checkpoints in a loop does not mix their files.
  TinyRefinedModelInfo write(TinyRefinedModelOptions o) {
    auto info =
        kelvo_testsupport::write_tiny_refined_model(dir_.path() / ("m" + std::to_string(count_++)), o);
    EXPECT_TRUE(info.ok()) << info.error().to_string();
    return *info;
  }
  // Construction loads nothing. The model comes in with the first ensure_loaded or reading, and
  // the thread that makes that call becomes its owner.
  std::unique_ptr<CohereRuntime> runtime_for(const TinyRefinedModelInfo& info) {
    return std::make_unique<CohereRuntime>(info.dir, info.weights_path);
  }
  TinyRefinedModelInfo chain() {
    TinyRefinedModelOptions o;
    o.chain = true;
    return write(o);
  }

  // Runtimes are locals of the test bodies, so they are gone before this fixture member is
  // destroyed.
  refined_test::TempDir dir_;
  int count_ = 0;
};

TEST_F(RefinedModelRuntime, ChainModelSaysItsSentenceForAnyLength) {
  const auto info = chain();
  auto rt = runtime_for(info);
  // Read before the loop because the check below is on growth, not on an absolute count.
  const uint64_t q6_before = kelvo_mlx_sys::q6_affine_primitive_eval_count();
  // 160 samples is 10 ms, the shortest input accepted: 159 is refused further down. 1280 is a
  // length that gets padded when tail_pad is on, so it also shows that the default options leave
  // padding off.
  for (size_t n : {160u, 1280u, 16000u, 56000u}) {
    auto t = rt->transcribe(tone(n), 16000, TranscribeOptions{});
    ASSERT_TRUE(t.ok()) << n << ": " << t.error().to_string();
    EXPECT_EQ(t->text, info.expected_text) << n;
    // The first and last ids of the chain frame the sentence and are not part of the reported
    // tokens.
    EXPECT_EQ(t->tokens, std::vector<uint32_t>(info.chain_ids.begin() + 1, info.chain_ids.end() - 1));
    EXPECT_GT(t->encoder_length, 0u);
    EXPECT_FALSE(t->tail_padded);
  }
  EXPECT_GT(kelvo_mlx_sys::q6_affine_primitive_eval_count(), q6_before) << "6-bit products ran in MLX";
}

TEST_F(RefinedModelRuntime, ChainModelAtTheLongestChunk) {
  const auto info = chain();
  auto rt = runtime_for(info);
  // 560000 samples are exactly 35 s at 16 kHz, the last length accepted. In steps of 160 samples
  // that is 3500, and 3500 / 8 = 437.5, which rounds up to the 438 expected below.
  auto t = rt->transcribe(tone(560000), 16000, TranscribeOptions{});
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->text, info.expected_text);
  EXPECT_EQ(t->encoder_length, 438u);
}

TEST_F(RefinedModelRuntime, InputChecksComeInOrderBeforeAnyLoad) {
  // Nothing exists at these paths, so a load attempt would fail with an error of its own. Getting
  // the exact input message therefore proves that the check ran first.
  auto rt =
      std::make_unique<CohereRuntime>(dir_.path() / "absent", dir_.path() / "absent" / "model.safetensors");
  struct Case {
    size_t samples;
    uint32_t rate;
    const char* message;
  };
  // The first case breaks two rules, rate and length, and the rate message wins. The other two sit
  // one sample outside the accepted range of 160 to 560000.
  for (const Case& c : {Case{100, 8000, "Cohere expects 16kHz mono PCM16 input"},
                        Case{159, 16000, "Cohere needs at least 10ms of audio"},
                        Case{560001, 16000, "Cohere chunk exceeds the 35 second model limit"}}) {
    auto t = rt->transcribe(std::vector<int16_t>(c.samples), c.rate, {});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), c.message);
    std::atomic<bool> cancel{false};
    auto r = rt->transcribe_tentative(std::vector<int16_t>(c.samples), c.rate, {}, cancel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
  // One short member refuses the whole batch, even with a good one in front of it, and a wrong
  // rate is again reported before a wrong length.
  const std::vector<int16_t> good(16000), short_one(100);
  const std::vector<SampleSpan> batch = {good, short_one};
  EXPECT_EQ(rt->transcribe_batch(batch, 8000, {}).error().message(), "Cohere expects 16kHz mono PCM16 input");
  EXPECT_EQ(rt->transcribe_batch(batch, 16000, {}).error().message(),
            "Cohere batch contains an invalid chunk length");
  // An empty batch is a success with no results, and it needs no model.
  auto empty = rt->transcribe_batch({}, 16000, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(rt->is_loaded());
  // A checked input reaches the load, which fails on the absent directory.
  EXPECT_FALSE(rt->transcribe(good, 16000, {}).ok());
  EXPECT_FALSE(rt->is_loaded());
}

TEST_F(RefinedModelRuntime, BatchGroupsBySampleCountAndKeepsInputOrder) {
  const auto info = chain();
  auto rt = runtime_for(info);
  const auto a = tone(16000), b = tone(24000, 300.0);
  // The two equal lengths stand apart on purpose: grouping reads inputs 0 and 2 together, and the
  // results must still come back at positions 0, 1 and 2.
  const std::vector<SampleSpan> inputs = {a, b, a};
  auto ts = rt->transcribe_batch(inputs, 16000, {});
  ASSERT_TRUE(ts.ok()) << ts.error().to_string();
  ASSERT_EQ(ts->size(), 3u);
  for (const auto& t : *ts) EXPECT_EQ(t.text, info.expected_text);
  EXPECT_EQ((*ts)[0].encoder_length, (*ts)[2].encoder_length);
  EXPECT_GT((*ts)[1].encoder_length, (*ts)[0].encoder_length);
  // The pair shares one decoder pass: the same timings.
  EXPECT_EQ((*ts)[0].decode_time, (*ts)[2].decode_time);

  // With decoding off the batch still answers one entry per input, each without text.
  auto texts = rt->transcribe_pcm16_batch_with_options(inputs, 16000, false, 10, {});
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(*texts, std::vector<std::optional<std::string>>(3));
  texts = rt->transcribe_pcm16_batch_with_options(inputs, 16000, true, 2, {});
  ASSERT_TRUE(texts.ok());
  ASSERT_EQ(texts->size(), 3u);
  EXPECT_TRUE((*texts)[1].has_value());
  EXPECT_LT((*texts)[1]->size(), info.expected_text.size()) << "the caller's cap of 2 tokens";
}

TEST_F(RefinedModelRuntime, TailPadAppliesOnlyOnMultiplesOfEightFrames) {
  const auto info = chain();
  auto rt = runtime_for(info);
  TranscribeOptions o;
  o.tail_pad = true;
  // 1280 / 160 = 8 frames, a multiple of eight, so the pad is applied. 1440 / 160 = 9 frames is
  // not, and the same option then has no effect.
  auto padded = rt->transcribe(tone(1280), 16000, o);
  ASSERT_TRUE(padded.ok());
  EXPECT_TRUE(padded->tail_padded);
  auto plain = rt->transcribe(tone(1440), 16000, o);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->tail_padded);
}

TEST_F(RefinedModelRuntime, TentativeReadsCancelBeforeTheEncoder) {
  TinyRefinedModelOptions o;
  o.self_loop = true;
  const auto info = write(o);
  auto rt = runtime_for(info);
  // The flag is raised before the call. The model is still loaded, and the outcome is a successful
  // result marked cancelled, not an error.
  std::atomic<bool> cancel{true};
  auto r = rt->transcribe_tentative(tone(16000), 16000, {}, cancel);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->is_cancelled());
  EXPECT_TRUE(rt->is_loaded());
  cancel = false;
  TranscribeOptions capped;
  // A self-looping model does not end its text by itself, so the cap is what stops the decoder and
  // the token count must equal it.
  capped.max_new_tokens = 12;
  r = rt->transcribe_tentative(tone(16000), 16000, capped, cancel);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->is_completed());
  EXPECT_EQ(r->transcription->tokens.size(), 12u) << "the self-looping model runs to the cap";
}

TEST_F(RefinedModelRuntime, OwnerThreadAloneMayUseALoadedModel) {
  const auto info = chain();
  auto rt = runtime_for(info);
  EXPECT_TRUE(rt->unload_model().ok()) << "unloading an unloaded runtime";
  ASSERT_TRUE(rt->ensure_loaded().ok());
  // A second load on the owner thread is a success, just like the unload of an empty runtime
  // above.
  ASSERT_TRUE(rt->ensure_loaded().ok());
  std::string unload_error, transcribe_error;
  // Both calls come from a thread that did not load the model. Each must fail without touching it,
  // so that the owner can still unload it afterwards.
  std::thread other([&] {
    auto s = rt->unload_model();
    unload_error = s.ok() ? "" : s.error().message();
    auto t = rt->transcribe(tone(16000), 16000, {});
    transcribe_error = t.ok() ? "" : t.error().message();
  });
  // The join must come before the strings are read, since the other thread writes them without a
  // lock.
  other.join();
  EXPECT_EQ(unload_error, "loaded Cohere runtime is owned by another decode thread");
  EXPECT_EQ(transcribe_error, "loaded Cohere runtime is owned by another decode thread");
  EXPECT_TRUE(rt->is_loaded());
  ASSERT_TRUE(rt->unload_model().ok());
  EXPECT_FALSE(rt->is_loaded());
}

TEST_F(RefinedModelRuntime, WeightsFileIsUnchangedByForwardPasses) {
  TinyRefinedModelOptions o;
  o.chain = true;
  o.aligned = true;
  const auto info = write(o);
  const std::string before = refined_test::read_all(info.weights_path);
  {
    // The inner scope destroys the runtime before the file is read again, so a write made during
    // teardown would show up too.
    auto rt = runtime_for(info);
    ASSERT_TRUE(rt->transcribe(tone(32000), 16000, {}).ok());
  }
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing the bytes of both files.
  EXPECT_TRUE(refined_test::read_all(info.weights_path) == before);
}

TEST_F(RefinedModelRuntime, BrokenCheckpointsAreRefusedAtLoad) {
  for (std::string_view broken : kelvo_testsupport::kRefinedBrokenVariants) {
    TinyRefinedModelOptions o;
    o.broken = std::string(broken);
    const auto info = write(o);
    auto rt = runtime_for(info);
    auto s = rt->ensure_loaded();
    EXPECT_FALSE(s.ok()) << broken;
    EXPECT_FALSE(rt->is_loaded()) << broken;
    // Only variants that name a tensor are checked for it. The name is cut at its last dot, so
    // a.b.weight is searched as a.b; a name without a dot is searched whole.
    if (!s.ok() && !info.broken_tensor.empty()) {
      EXPECT_NE(s.error().to_string().find(info.broken_tensor.substr(0, info.broken_tensor.rfind('.'))),
                std::string::npos)
          << broken << ": " << s.error().to_string();
    }
  }
}

TEST_F(RefinedModelRuntime, FailedGenerationKeepsItsErrorAndTheModel) {
  TinyRefinedModelOptions o;
  o.chain = true;
  const auto info = write(o);
  // A NaN final norm: every step's logits are NaN.
  ASSERT_TRUE(kelvo_testsupport::apply_refined_folder_fault(info, "final-norm-nan").ok());
  auto rt = runtime_for(info);
  // The second attempt shows that a failed decode neither unloads the model nor changes the error
  // that the next one reports.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto t = rt->transcribe(tone(16000), 16000, {});
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), "Cohere decoder logits hold NaN or infinity at position 0: the decoder's weights in " +
                                       (info.dir / "model.aligned.safetensors").string() + " are not finite");
    EXPECT_TRUE(rt->is_loaded());
  }
  TranscribeOptions unknown;
  // This model fails on the first decoded position, so getting the language error instead proves
  // that the language is checked before decoding.
  unknown.language = "xx";
  EXPECT_EQ(rt->transcribe(tone(16000), 16000, unknown).error().message(), "unsupported Cohere language xx");
}

TEST_F(RefinedModelRuntime, ResidentEngineFactoryMakesAnUnloadedRuntime) {
  const auto info = chain();
  auto engine = make_cohere_runtime_engine(info.dir, info.weights_path);
  ASSERT_TRUE(engine.ok());
  EXPECT_FALSE((*engine)->is_loaded());
  auto t = (*engine)->transcribe(tone(8000), 16000, {});
  ASSERT_TRUE(t.ok()) << t.error().to_string();
  EXPECT_EQ(t->text, info.expected_text);
}

}  // namespace
}  // namespace kelvo_mlx_cohere::runtime
