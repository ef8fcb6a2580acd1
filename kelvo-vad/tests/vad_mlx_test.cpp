// The MLX engine: agreement with the CPU engine on the committed fixtures, the evaluation
// pattern of a pass, state across passes, calls and reset, the gate slices against a plain-loop
// LSTM step, load errors of malformed weights, and hand-over between threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include <mlx/memory.h>

#include "kelvo_vad/mlx_network.h"
#include "kelvo_vad/silero_vad.h"
#include "kelvo_vad/vad_client.h"
#include "test_support.h"

namespace kelvo_vad {
namespace {

using kelvo_mlx::Array;
using testing::detector_tensor_specs;
using testing::make_synthetic_weights;
using testing::make_test_audio;
using testing::read_fixture_wav;
using testing::SyntheticWeights;

// The largest difference allowed between the probabilities of the two engines. They round
// differently, so exact equality is required only between runs of the same engine.
constexpr float kTolerance = 1e-5f;

// Takes the engine as an argument, so these tests choose it themselves and do not depend on
// KELVO_VAD_ENGINE.
SileroVad detector(VadEngine engine) {
  auto vad = SileroVad::new_with_engine(engine);
  EXPECT_TRUE(vad.ok()) << vad.error().to_string();
  return std::move(vad).value();
}

// Turns an unexpected error into a recorded failure and an empty vector, which lets the test go on
// to its size checks.
std::vector<VoiceEvidence> ok(kelvo::Result<std::vector<VoiceEvidence>> r) {
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return r.ok() ? std::move(r).value() : std::vector<VoiceEvidence>{};
}

// Feeds `audio` in chunks of `chunk` samples (0: all at once), then finishes.
std::vector<VoiceEvidence> run(SileroVad& vad, std::span<const int16_t> audio, size_t chunk) {
  std::vector<VoiceEvidence> all;
  // The lower bound of 1 keeps the step above zero even when the audio is empty and chunk is 0.
  const size_t step = chunk == 0 ? std::max<size_t>(audio.size(), 1) : chunk;
  for (size_t at = 0; at < audio.size(); at += step) {
    auto part = ok(vad.ingest_pcm16(audio.subspan(at, std::min(step, audio.size() - at))));
    all.insert(all.end(), part.begin(), part.end());
  }
  // The detector is left finished, so a caller that wants to run it again must reset it first.
  auto last = ok(vad.finish());
  all.insert(all.end(), last.begin(), last.end());
  return all;
}

// Drops positions and flags so that two runs can be compared exactly on the probabilities alone.
std::vector<float> probabilities(const std::vector<VoiceEvidence>& evidence) {
  std::vector<float> p;
  for (const VoiceEvidence& v : evidence) p.push_back(v.probability);
  return p;
}

// Reads an array back into ordinary memory. It returns an empty vector on failure, so a size check
// belongs before indexing where the read might fail.
std::vector<float> host(const Array& a) {
  auto v = a.to_vec_f32();
  EXPECT_TRUE(v.ok()) << v.error().to_string();
  return v.ok() ? std::move(v).value() : std::vector<float>{};
}

// ---- the committed fixtures against the CPU engine ----

class VadMlxFixtures : public ::testing::TestWithParam<const char*> {};

TEST_P(VadMlxFixtures, MatchTheCpuEngineForEveryChunking) {
  const std::vector<int16_t> audio = read_fixture_wav(GetParam());
  SileroVad cpu = detector(VadEngine::kCpu);
  // The CPU engine sets the reference once, from the whole buffer; each MLX run below is measured
  // against it.
  const std::vector<VoiceEvidence> want = run(cpu, audio, 0);
  ASSERT_FALSE(want.empty());
  // Spans can only be compared when no frame lies within rounding of the threshold.
  for (size_t i = 0; i < want.size(); ++i) {
    // A CPU value of 0.500004 and an MLX value of 0.499996 would agree within the tolerance and
    // still give different speech flags. This rules such frames out, so the flags and spans can be
    // compared exactly.
    ASSERT_GT(std::fabs(want[i].probability - 0.5f), kTolerance) << "frame " << i;
  }
  const auto want_spans = evidence_to_spans(want);

  // One detector handles all the chunk sizes, so the test also relies on reset clearing what the
  // previous run left behind.
  SileroVad mlx = detector(VadEngine::kMlx);
  std::vector<float> whole;
  // Whole buffer, one sample at a time, and chunk sizes that split frames and passes unevenly.
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{777}, size_t{4609}}) {
    ASSERT_TRUE(mlx.reset().ok());
    const std::vector<VoiceEvidence> got = run(mlx, audio, chunk);
    ASSERT_EQ(got.size(), want.size()) << "chunk " << chunk;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start_sample, want[i].start_sample) << "chunk " << chunk << " frame " << i;
      EXPECT_EQ(got[i].end_sample, want[i].end_sample) << "chunk " << chunk << " frame " << i;
      EXPECT_NEAR(got[i].probability, want[i].probability, kTolerance)
          << "chunk " << chunk << " frame " << i;
      EXPECT_EQ(got[i].speech, want[i].speech) << "chunk " << chunk << " frame " << i;
    }
    EXPECT_EQ(evidence_to_spans(got), want_spans) << "chunk " << chunk;
    // One engine, any chunking: the same bits, since the state carries across passes and calls.
    if (chunk == 0) whole = probabilities(got);
    else EXPECT_EQ(probabilities(got), whole) << "chunk " << chunk;
  }
}

INSTANTIATE_TEST_SUITE_P(VadMlx, VadMlxFixtures,
                         ::testing::Values("two_utterances.wav", "two_utterances_noisy.wav",
                                           "silence.wav"),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in a
                           // parameter's name, so the name stops before the dot: "silence.wav"
                           // becomes "silence".
                           std::string name = info.param;
                           return name.substr(0, name.find('.'));
                         });

TEST(VadMlxFixtureSpans, TwoUtterancesGiveTwoSpans) {
  SileroVad mlx = detector(VadEngine::kMlx);
  // 1600 samples are 100 ms, or 3.125 frames, so calls end in the middle of a frame here too.
  const auto spans = evidence_to_spans(run(mlx, read_fixture_wav("two_utterances.wav"), 1600));
  EXPECT_EQ(spans.size(), 2u);
}

// ---- passes, state and reset ----

TEST(VadMlxPass, TwoBatchedEvaluationsAndOnePerWindow) {
  const std::vector<int16_t> audio = make_test_audio(9 * 512, 3);
  for (size_t k = 1; k <= 8; ++k) {
    // New detectors for each k, so that the evaluation counts start from zero and describe this
    // one pass.
    SileroVad mlx = detector(VadEngine::kMlx);
    SileroVad cpu = detector(VadEngine::kCpu);
    const auto got = ok(mlx.ingest_pcm16(std::span(audio).first(k * 512)));
    const auto want = ok(cpu.ingest_pcm16(std::span(audio).first(k * 512)));
    ASSERT_EQ(got.size(), k);
    for (size_t i = 0; i < k; ++i) EXPECT_NEAR(got[i].probability, want[i].probability, kTolerance);
    // The first count stays at 2 whatever the size of the pass, while the second grows by one per
    // window because each recurrent step needs the state of the step before. A count that grew
    // with k in the first place would mean the batching was lost.
    EXPECT_EQ(mlx.mlx_network()->eval_counts(), (Network::EvalCounts{2, k})) << k << " windows";
  }
  // Nine windows are a pass of 8 and a pass of 1.
  SileroVad mlx = detector(VadEngine::kMlx);
  EXPECT_EQ(ok(mlx.ingest_pcm16(audio)).size(), 9u);
  // Two passes cost 2 * 2 = 4 batched evaluations, and nine windows cost 8 + 1 = 9 recurrent ones.
  EXPECT_EQ(mlx.mlx_network()->eval_counts(), (Network::EvalCounts{4, 9}));
}

TEST(VadMlxPass, ResetGivesZeroStatesAndANewDetectorsProbabilities) {
  const std::vector<int16_t> audio = make_test_audio(16000, 4);
  SileroVad fresh = detector(VadEngine::kMlx);
  const auto want = run(fresh, audio, 1600);

  SileroVad vad = detector(VadEngine::kMlx);
  // Runs other audio through to finish, so reset has to undo a used context, used states, a moved
  // cursor and the finished flag.
  run(vad, make_test_audio(7000, 9), 1000);
  // Confirms that the state is no longer zero; without this the zero checks after the reset could
  // pass on a state that never changed.
  EXPECT_NE(host(vad.mlx_network()->hidden()), std::vector<float>(128, 0.0f));
  ASSERT_TRUE(vad.reset().ok());
  for (const Array* state : {&vad.mlx_network()->hidden(), &vad.mlx_network()->cell()}) {
    // The shape has to survive the reset too, because the next recurrent step works on one row of
    // 128 values.
    EXPECT_EQ(state->shape(), (std::vector<int32_t>{1, 128}));
    EXPECT_EQ(host(*state), std::vector<float>(128, 0.0f));
  }
  // Exact equality covers positions as well as probabilities, so the sample count must also
  // restart at 0.
  EXPECT_EQ(run(vad, audio, 1600), want);
}

TEST(VadMlxPass, StateArraysCarryNoHistory) {
  // After a step, hidden and cell are plain data arrays: no graph reaches back to earlier frames.
  SileroVad vad = detector(VadEngine::kMlx);
  ok(vad.ingest_pcm16(make_test_audio(4096, 5)));
  // An MLX array that still has a primitive also holds that operation's inputs. Through the state
  // of each earlier step this would keep the whole stream's graph alive, and memory would grow
  // with every frame.
  EXPECT_FALSE(vad.mlx_network()->hidden().raw().has_primitive());
  EXPECT_FALSE(vad.mlx_network()->cell().raw().has_primitive());
}

TEST(VadMlxPass, NonFiniteProbabilityIsAnError) {
  SyntheticWeights w = make_synthetic_weights(6);
  const float nan = std::nanf("");
  // The offset counts from the start of the data section, which is why w.data is patched before
  // the archive is put together.
  const uint64_t bias_at = w.header["final_conv.bias"]["data_offsets"][0].get<uint64_t>();
  std::memcpy(w.data.data() + bias_at, &nan, 4);
  // The blob is a temporary that is gone after this statement, while the detector is used further
  // down, so the network may not depend on those bytes staying in place.
  auto vad = SileroVad::new_with_weights(testing::make_safetensors(w.header, w.data),
                                         VadEngine::kMlx);
  ASSERT_TRUE(vad.ok()) << vad.error().to_string();
  auto r = vad->ingest_pcm16(make_test_audio(1000, 5));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Silero returned a non-finite probability");
  // 1000 - 512 = 488: the failing frame is used up and only the remainder waits, while the cursor
  // stays at 0 because no verdict came out.
  EXPECT_EQ(vad->pending_samples(), 488u);
  EXPECT_EQ(vad->sample_cursor(), 0u);
}

// ---- the recurrent step against plain loops ----

TEST(VadMlxRecurrent, GateSlicesAreInputForgetCandidateOutput) {
  const kelvo_mlx::Stream stream = kelvo_mlx::Stream::default_cpu();
  std::vector<float> values(512);
  // Values rise from -2 to just under 2, so each quarter has its own range: gate 0 starts at -2,
  // gate 1 at -1, gate 2 at 0 and gate 3 at 1. Reading the wrong quarter therefore gives visibly
  // wrong numbers.
  for (size_t j = 0; j < 512; ++j) values[j] = float(j) / 128.0f - 2.0f;
  auto gates = Array::from_f32_slice(values, {1, 512});
  ASSERT_TRUE(gates.ok());
  for (int32_t k = 0; k < 4; ++k) {
    for (bool use_sigmoid : {true, false}) {
      auto g = gate(*gates, k, use_sigmoid, stream);
      ASSERT_TRUE(g.ok()) << g.error().to_string();
      EXPECT_EQ(g->shape(), (std::vector<int32_t>{1, 128}));
      const std::vector<float> got = host(*g);
      for (size_t c = 0; c < 128; ++c) {
        // Gate k is columns 128 * k to 128 * k + 127, so gate 2 begins at column 256.
        const double x = values[128 * k + c];
        const double want = use_sigmoid ? 1.0 / (1.0 + std::exp(-x)) : std::tanh(x);
        EXPECT_NEAR(got[c], want, 1e-6) << "gate " << k << " column " << c;
      }
    }
  }
  // Four gates use up all 512 columns; index 4 would start past the end and must come back as an
  // error.
  EXPECT_EQ(gate(*gates, 4, true, stream).error().to_string(), "LSTM gate index 4 is not 0 ... 3");
}

// One LSTM step and the output layer in doubles, from the stored [512, 128] layouts.
struct PlainLstm {
  // Hidden and cell state start at zero, like those of a newly loaded network, and are carried
  // from one step call to the next.
  std::vector<double> h = std::vector<double>(128, 0.0), c = std::vector<double>(128, 0.0);

  double step(const SyntheticWeights& w, const std::vector<float>& e) {
    // The numbers are positions in the detector_tensor_specs order: 9 and 10 are the input and
    // recurrent weights, 11 and 12 their biases, 13 and 14 the output weight and bias. If that
    // order changes, these have to change with it.
    const auto& wih = w.tensors[9];
    const auto& whh = w.tensors[10];
    std::vector<double> gates(512);
    // All 512 gate inputs are computed before any state is written, because each of them reads the
    // complete old hidden state. Row j of a weight holds its 128 factors, starting at j * 128.
    for (size_t j = 0; j < 512; ++j) {
      double s = double(w.tensors[11][j]) + double(w.tensors[12][j]);
      for (size_t k = 0; k < 128; ++k) s += double(wih[j * 128 + k]) * e[k] + double(whh[j * 128 + k]) * h[k];
      gates[j] = s;
    }
    auto sig = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
    for (size_t k = 0; k < 128; ++k) {
      // Offsets into the gates are 0 for input, 128 for forget, 256 for candidate and 384 for
      // output. The cell must be updated first, since the hidden value on the next line is taken
      // from the new cell.
      c[k] = sig(gates[128 + k]) * c[k] + sig(gates[k]) * std::tanh(gates[256 + k]);
      h[k] = sig(gates[384 + k]) * std::tanh(c[k]);
    }
    double logit = w.tensors[14][0];
    // Negative hidden values count as 0 before the weighted sum; the bias is already in logit, and
    // the sigmoid then gives the probability.
    for (size_t k = 0; k < 128; ++k) logit += std::max(h[k], 0.0) * double(w.tensors[13][k]);
    return sig(logit);
  }
};

TEST(VadMlxRecurrent, StepsMatchAPlainLoopLstm) {
  // Ties the fixed tensor numbers in PlainLstm to the real order, so a reordering stops the test
  // here instead of producing puzzling differences.
  ASSERT_EQ(detector_tensor_specs()[9].name, "lstm_cell.weight_ih");
  const SyntheticWeights w = make_synthetic_weights(11);
  auto archive = Archive::parse(w.blob);
  ASSERT_TRUE(archive.ok());
  auto network = Network::load(*archive);
  ASSERT_TRUE(network.ok()) << network.error().to_string();
  PlainLstm plain;
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  // Several steps, so that the recurrent weights and the carried cell both matter.
  for (int step = 0; step < 4; ++step) {
    std::vector<float> e(128);
    for (float& v : e) v = std::max(0.0f, dist(rng));
    auto encoded = Array::from_f32_slice(e, {1, 128});
    ASSERT_TRUE(encoded.ok());
    auto p = network->forward_recurrent(*encoded);
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    // plain.step also advances the reference state, so it must run exactly once per step. The
    // hidden and cell checks below depend on it having run already.
    EXPECT_NEAR(*p, plain.step(w, e), 1e-5) << "step " << step;
    const std::vector<float> h = host(network->hidden()), c = host(network->cell());
    ASSERT_EQ(h.size(), 128u);
    ASSERT_EQ(c.size(), 128u);
    for (size_t k = 0; k < 128; ++k) {
      EXPECT_NEAR(h[k], plain.h[k], 1e-5) << "step " << step << " hidden " << k;
      EXPECT_NEAR(c[k], plain.c[k], 1e-5) << "step " << step << " cell " << k;
    }
  }
  // Calling forward_recurrent directly skips the batched part: no evaluations there and one for
  // each of the four steps.
  EXPECT_EQ(network->eval_counts(), (Network::EvalCounts{0, 4}));
}

// ---- loading ----

TEST(VadMlxLoad, ConvArrayReLaysOutKernelIn) {
  Tensor t;
  t.shape = {2, 3, 4};  // out, in, kernel
  // The values 0 to 23 are all different, so any misplaced element shows up.
  for (int i = 0; i < 24; ++i) t.values.push_back(float(i));
  auto a = conv_array(t);
  ASSERT_TRUE(a.ok()) << a.error().to_string();
  EXPECT_EQ(a->shape(), (std::vector<int32_t>{2, 4, 3}));
  const std::vector<float> v = host(*a);
  for (size_t o = 0; o < 2; ++o) {
    for (size_t k = 0; k < 4; ++k) {
      for (size_t c = 0; c < 3; ++c) {
        // For out 0, in 1, kernel 2 the source index is (0 * 3 + 1) * 4 + 2 = 6 and the target
        // index is (0 * 4 + 2) * 3 + 1 = 7, so the value 6 moves to place 7.
        EXPECT_EQ(v[(o * 4 + k) * 3 + c], t.values[(o * 3 + c) * 4 + k]);
      }
    }
  }
  // Leaves 23 values for a shape of 24, which both loaders must report as an error.
  t.values.pop_back();
  EXPECT_EQ(conv_array(t).error().to_string(),
            "mlx-c call failed in Array::from_f32_slice shape: code -1");
  EXPECT_EQ(tensor_array(t).error().to_string(),
            "mlx-c call failed in Array::from_f32_slice shape: code -1");
  // Still one value short, yet the error is about the rank, so conv_array checks the number of
  // dimensions before it compares the count.
  t.shape = {4, 6};
  EXPECT_EQ(conv_array(t).error().to_string(), "Conv1d tensor must have 3 dimensions");
  // 2^31 is one more than an int32_t can hold. The zero dimension makes the element count 0, so an
  // empty value list fits and no huge buffer is needed to reach this check.
  t.shape = {uint64_t{1} << 31, 0, 3};
  t.values.clear();
  EXPECT_EQ(conv_array(t).error().to_string(), "tensor dimension exceeds i32");
  EXPECT_EQ(tensor_array(t).error().to_string(), "tensor dimension exceeds i32");
}

// A change to a valid synthetic blob and the exact error its load must give.
struct MalformedBlob {
  const char* what;
  // Edits the header only; the data bytes stay those of the valid blob.
  std::function<void(kelvo::Json& header)> mutate;
  const char* error;
};

// Gives `name` a new shape and the data range that fits it (inside the old range).
std::function<void(kelvo::Json&)> reshape_tensor(std::string name, std::vector<uint64_t> shape) {
  // Name and shape are captured by value because the returned function runs long after the
  // arguments of this call are gone.
  return [name, shape](kelvo::Json& header) {
    // Starting from 1 gives an empty shape one element, a scalar of 4 bytes. A shape with a 0 in
    // it gives an empty range.
    uint64_t count = 1;
    for (uint64_t d : shape) count *= d;
    const uint64_t start = header[name]["data_offsets"][0].get<uint64_t>();
    header[name]["shape"] = shape;
    header[name]["data_offsets"] = {start, start + 4 * count};
  };
}

TEST(VadMlxLoad, MalformedWeightsAreRefusedWithEverythingReleased) {
  const SyntheticWeights w = make_synthetic_weights(21);
  // Other live MLX arrays in the process may already count, so the checks below compare with this
  // figure and not with zero.
  const size_t active_before = mlx::core::get_active_memory();
  {
    // MLX's count of live buffers sees the weights of a good load, and their release.
    auto good = SileroVad::new_with_weights(w.blob, VadEngine::kMlx);
    ASSERT_TRUE(good.ok()) << good.error().to_string();
    // Every tensor but the two LSTM biases, which are kept as one sum.
    EXPECT_GE(mlx::core::get_active_memory(), active_before + w.data.size() - 2 * 512 * 4);
  }
  // The detector's scope has ended, so the count must be back exactly where it began. This also
  // shows that the same check after a failed load can be relied on.
  EXPECT_EQ(mlx::core::get_active_memory(), active_before);
  const std::vector<MalformedBlob> rows = {
      {"2-D convolution weight", reshape_tensor("conv2.weight", {64, 384}),
       "Conv1d tensor must have 3 dimensions"},
      {"dimension above i32", reshape_tensor("conv3.weight", {0, 3000000000, 3}),
       "tensor dimension exceeds i32"},
      {"STFT filters laid out as taps", reshape_tensor("stft_conv.weight", {258, 256, 1}),
       "tensor stft_conv.weight has an unexpected shape"},
      {"LSTM weight transposed", reshape_tensor("lstm_cell.weight_hh", {128, 512}),
       "tensor lstm_cell.weight_hh has an unexpected shape"},
      {"short LSTM bias", reshape_tensor("lstm_cell.bias_ih", {256}),
       "tensor lstm_cell.bias_ih has an unexpected shape"},
      {"output weight of the wrong rank", reshape_tensor("final_conv.weight", {128, 1}),
       "tensor final_conv.weight has an unexpected shape"},
      {"scalar output bias", reshape_tensor("final_conv.bias", {}),
       "tensor final_conv.bias has an unexpected shape"},
      {"convolution bias too short", reshape_tensor("conv2.bias", {32}),
       "tensor conv2.bias has an unexpected shape"},
      {"first layer takes 128 bins", reshape_tensor("conv1.weight", {128, 128, 3}),
       "Silero conv1 takes 128 input channels but gets 129"},
      {"layers that do not chain", reshape_tensor("conv3.weight", {64, 32, 3}),
       "Silero conv3 takes 32 input channels but gets 64"},
      {"kernel wider than its input", reshape_tensor("conv3.weight", {64, 64, 5}),
       "Silero conv3 of 64 channels and 5 taps cannot run on 2 steps"},
      {"encoder ends with 3 steps", reshape_tensor("conv4.weight", {128, 64, 1}),
       "Silero encoder gives 3 steps of 128 channels, expected 1 step of 128"},
      {"missing tensor", [](kelvo::Json& h) { h.erase("lstm_cell.bias_hh"); },
       "missing tensor lstm_cell.bias_hh"},
      {"F16 tensor", [](kelvo::Json& h) { h["conv4.bias"]["dtype"] = "F16"; },
       "tensor conv4.bias is not F32"},
  };
  for (const MalformedBlob& row : rows) {
    // Each row changes its own copy of the header, so one row's damage does not carry over into
    // the next.
    kelvo::Json header = w.header;
    row.mutate(header);
    const std::vector<uint8_t> blob = testing::make_safetensors(header, w.data);
    auto vad = SileroVad::new_with_weights(blob, VadEngine::kMlx);
    ASSERT_FALSE(vad.ok()) << row.what;
    EXPECT_EQ(vad.error().to_string(), row.error) << row.what;
    // Some rows fail only after earlier tensors have been read, so whatever was built up to the
    // error has to be released again, even while the failed result still exists.
    EXPECT_EQ(mlx::core::get_active_memory(), active_before) << row.what;
  }
}

// ---- threads ----

TEST(VadMlxThreads, BuiltOnOneThreadUsedOnAnother) {
  const std::vector<int16_t> audio = read_fixture_wav("two_utterances.wav");
  const auto part = std::span(audio).first(48000);
  SileroVad here = detector(VadEngine::kMlx);
  // The reference is built and used on this thread alone. It is fed in other chunk sizes than the
  // threaded run, so the final comparison also relies on chunking not changing any bit.
  const auto want = run(here, part, 1600);

  // An optional lets the other thread construct the detector in place while the object itself
  // outlives that thread.
  std::optional<SileroVad> built;
  // The immediate join ends the building thread before anyone else touches the detector, so no
  // lock is needed.
  std::thread([&] { built.emplace(detector(VadEngine::kMlx)); }).join();
  ASSERT_TRUE(built.has_value());
  // The first half here, the rest on a third thread: one user at a time.
  std::vector<VoiceEvidence> got = ok(built->ingest_pcm16(part.first(24000)));
  // This thread waits in join while the lambda uses built and got by reference, so there is still
  // only one user at a time.
  std::thread([&] {
    // The first 24000 samples are 46 frames and 448 more, so a partly filled frame is handed over
    // along with the recurrent state.
    auto rest = ok(built->ingest_pcm16(part.subspan(24000)));
    got.insert(got.end(), rest.begin(), rest.end());
    auto last = ok(built->finish());
    got.insert(got.end(), last.begin(), last.end());
  }).join();
  EXPECT_EQ(got, want);
}

TEST(VadMlxThreads, SessionWorkerBuildsTheEngineTheSwitchNames) {
  // The session's path: KELVO_VAD_ENGINE read when "silero-vad" builds its detector there.
  const std::vector<int16_t> audio = read_fixture_wav("two_utterances.wav");
  SileroVad cpu = detector(VadEngine::kCpu);
  const auto want = run(cpu, audio, 0);
  setenv("KELVO_VAD_ENGINE", "mlx", 1);
  auto client = VadClient::create();
  // The variable can go as soon as create returns, because create waits for the worker to finish
  // building its detector and would have reported a failure to do so.
  unsetenv("KELVO_VAD_ENGINE");
  ASSERT_TRUE(client.ok()) << client.error().to_string();
  std::vector<VoiceEvidence> got;
  for (size_t at = 0; at < audio.size(); at += 1600) {
    auto part = ok(client->ingest(std::span(audio).subspan(at, std::min<size_t>(1600, audio.size() - at))));
    got.insert(got.end(), part.begin(), part.end());
  }
  auto last = ok(client->finish());
  got.insert(got.end(), last.begin(), last.end());
  ASSERT_EQ(got.size(), want.size());
  // Becomes false at the first frame whose probability differs in any way and stays false, so one
  // differing frame is enough for the check after the loop.
  bool exact = true;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i].probability, want[i].probability, kTolerance) << "frame " << i;
    exact &= got[i].probability == want[i].probability;
  }
  // Within rounding, not bit for bit: the MLX engine ran, not the CPU one.
  EXPECT_FALSE(exact);
  EXPECT_EQ(evidence_to_spans(got), evidence_to_spans(want));
}

}  // namespace
}  // namespace kelvo_vad
