// The native decoder path under its once-read switches, one process per case: CTest starts this
// binary with the case's environment (this library's CMakeLists.txt) and KELVO_TEST_NATIVE_CASE
// naming it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <string>

#include "decoding_test_support.h"
#include "kelvo_mlx/safetensors.h"
#include "mlx_voxtral_realtime/darsk_backend/native_decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

using draft_test::DecodingModel;
using draft_test::long_prompt;
using kelvo_mlx::Stream;
namespace ts = kelvo_testsupport;

bool is_case(const char* name) {
  const char* v = std::getenv("KELVO_TEST_NATIVE_CASE");
  return v != nullptr && std::string(v) == name;
}

#define REQUIRE_CASE(name) \
  if (!is_case(name)) GTEST_SKIP() << "runs only as the CTest entry of case " name

ts::TinyDraftModelOptions varying() {
  ts::TinyDraftModelOptions o;
  o.weight_scale = 8.0f;
  return o;
}

const std::vector<int32_t> kPrompt = long_prompt();

struct ProbeModel : DecodingModel {
  ProbeModel() : DecodingModel(false, true, varying()) {}
  RuntimeDecodeState& d() { return rt().decode; }
  kelvo::Result<CachedGreedyDecodeProbe> call(const std::vector<float>& rows, uint64_t budget,
                                              const std::vector<int32_t>& prompt = kPrompt, uint64_t encoder = 32) {
    return realtime(prompt, rows, budget, encoder);
  }
  void expect_event(const std::vector<float>& rows, uint64_t budget, const std::string& event,
                    const std::vector<int32_t>& prompt = kPrompt, uint64_t encoder = 32) {
    SCOPED_TRACE(event);
    const uint64_t misses = d().decoder_cache_misses;
    auto r = call(rows, budget, prompt, encoder);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(d().decoder_cache_last_event, event);
    EXPECT_EQ(d().decoder_cache_misses, misses + (event == "native_hit" ? 0 : 1));
    ASSERT_TRUE(d().native_decoder_cache.has_value());
    EXPECT_FALSE(d().decoder_cache.has_value());
  }
};

// The probe's outcomes, in the order the probe tests them; a hit continues from the pending
// token and gives the ids of a fresh decode.
TEST(NativeDecodeProcess, plan_probe) {
  REQUIRE_CASE("plan_probe");
  ProbeModel m;
  const auto rows = DecodingModel::random_rows(60, 7);
  const auto serial = m.serial_greedy(kPrompt, rows, 12);
  ASSERT_GE(DecodingModel::distinct_count(serial), 3u) << "the fixture must make the ids follow the audio";

  m.expect_event(rows, 4, "native_miss_empty");
  EXPECT_EQ(m.d().native_decoder_cache->max_tokens, 2048u) << "no window: at least 2048 positions";
  m.expect_event(rows, 12, "native_hit");
  EXPECT_EQ(m.d().native_decoder_cache->generated_ids, serial);
  EXPECT_EQ(m.d().decoder_cache_hits, 1u);
  m.expect_event(rows, 6, "native_miss_requested_shorter_decode");
  EXPECT_EQ(m.d().native_decoder_cache->generated_ids, std::vector<int32_t>(serial.begin(), serial.begin() + 6));

  auto other_prompt = kPrompt;
  other_prompt[5] = 40;
  m.expect_event(rows, 6, "native_miss_prompt_mismatch", other_prompt);
  m.expect_event(rows, 6, "native_miss_encoder_layers_mismatch", other_prompt, 31);
  const auto rows_of = [&](size_t n) { return std::vector<float>(rows.begin(), rows.begin() + n * draft_test::kWidth); };
  m.expect_event(rows_of(20), 6, "native_miss_prefix_tokens_mismatch", other_prompt, 31);
  m.expect_event(rows_of(45), 6, "native_miss_prefix_tokens_mismatch", other_prompt, 31);
  // Past its 45 audio rows the stored context saw no rows where the new audio has some.
  m.expect_event(rows_of(45), 30, "native_hit", other_prompt, 31);
  m.expect_event(rows, 30, "native_miss_audio_rows_changed_after_context", other_prompt, 31);
  m.expect_event(rows, 30, "native_hit", other_prompt, 31);
  m.expect_event(rows, 2100, "native_miss_requested_longer_decode", other_prompt, 31);

  // A call without reuse drops the native record.
  auto fresh = m.rt().cached_greedy_decode_from_audio_embeddings(kPrompt, DecodingModel::array(rows), 32, 4, false,
                                                                 true, true, std::nullopt);
  ASSERT_TRUE(fresh.ok()) << fresh.error().to_string();
  EXPECT_FALSE(m.d().native_decoder_cache.has_value());
}

// With a 384-token window the ring holds 384 positions and wraps; the visible context stays 384.
// Without a tokenizer there is no end id: generation runs to the budget.
TEST(NativeDecodeProcess, plan_ring) {
  REQUIRE_CASE("plan_probe");
  DecodingModel m(false, false, varying());
  m.rt().decode.decoder_window_tokens = 384;
  const auto rows = DecodingModel::random_rows(500, 9);
  auto r = m.realtime(kPrompt, rows, 420);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->generated_ids.size(), 420u);
  ASSERT_TRUE(m.rt().decode.native_decoder_cache.has_value());
  EXPECT_EQ(m.rt().decode.native_decoder_cache->max_tokens, 384u);
  EXPECT_GT(r->final_context_tokens, 384u);
  EXPECT_EQ(r->final_cache_k_shape[2], 384);
  EXPECT_TRUE(m.rt().native_plan.has_value()) << "the plan goes back after the decode";
}

// The plan holds its float arrays converted to the session's type once, and the fused-layer list
// hands the native calls those copies: a live partial converts no weights. The copies carry the
// values the per-call conversion made.
TEST(NativeDecodeProcess, plan_typed_weights) {
  REQUIRE_CASE("plan_probe");
  const Stream& s = draft_stream();
  ProbeModel m;
  const auto values = [&](const kelvo_mlx::Array& a) {
    auto f = a.astype(kelvo_mlx::DType::Float32, s);
    EXPECT_TRUE(f.ok());
    auto v = f->to_vec_f32();
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : std::vector<float>{};
  };
  for (const kelvo_mlx::DType dtype : {kelvo_mlx::DType::Float32, kelvo_mlx::DType::Float16}) {
    SCOPED_TRACE(dtype == kelvo_mlx::DType::Float32 ? "float32" : "float16");
    auto plan = build_native_decoder_plan(m.rt(), 2, 0, dtype, s);
    ASSERT_TRUE(plan.ok()) << plan.error().to_string();
    ASSERT_TRUE(plan->typed);
    const RuntimeNativeTypedWeights& t = *plan->typed;
    auto fused = native_decoder_fused_layers(*plan);
    ASSERT_TRUE(fused.ok()) << fused.error().to_string();
    ASSERT_EQ(fused->size(), 2u);
    ASSERT_EQ(t.layers.size(), 2u);
    const auto typed_as_session = [&](const kelvo_mlx::Array& a) {
      auto d = a.dtype();
      return d.ok() && *d == dtype;
    };
    for (size_t i = 0; i < 2; ++i) {
      const kelvo_mlx::NativeDecoderFusedLayer& f = (*fused)[i];
      const RuntimeNativeTypedLayer& l = t.layers[i];
      EXPECT_EQ(f.attention_norm, &l.attention_norm);
      EXPECT_EQ(f.ffn_multiplier, &l.ffn_multiplier);
      const kelvo_mlx::QuantizedMatrix* listed[] = {f.q, f.k, f.v, f.o, f.gate, f.up, f.down};
      for (size_t j = 0; j < 7; ++j) {
        EXPECT_EQ(listed[j], &l.matrices[j]);
        EXPECT_TRUE(typed_as_session(l.matrices[j].scales()) && typed_as_session(l.matrices[j].biases()));
      }
      EXPECT_TRUE(typed_as_session(l.attention_norm) && typed_as_session(l.ffn_norm));
      // Down's scales, converted per call as before, and the kept copy.
      const auto* down = std::get_if<kelvo_mlx::QuantizedMatrix>(&plan->layer_weights[i].w2.matrix);
      ASSERT_NE(down, nullptr);
      auto per_call = down->scales().astype(dtype, s);
      ASSERT_TRUE(per_call.ok());
      EXPECT_EQ(values(l.matrices[6].scales()), values(*per_call));
    }
    EXPECT_TRUE(typed_as_session(t.embedding.scales()) && typed_as_session(t.head.biases()) &&
                typed_as_session(t.final_norm));
  }
}

// Plan building and the fused-layer list refuse what the native kernels cannot run.
TEST(NativeDecodeProcess, plan_faults) {
  REQUIRE_CASE("plan_probe");
  const Stream& s = draft_stream();
  {
    ProbeModel m;
    m.rt().config.model_config->n_heads.reset();
    auto plan = build_native_decoder_plan(m.rt(), 2, 0, kelvo_mlx::DType::Float32, s);
    ASSERT_FALSE(plan.ok());
    EXPECT_EQ(plan.error().to_string(), "native decoder requires model_config.n_heads");
    EXPECT_FALSE(build_native_decoder_plan(m.rt(), 0, 0, kelvo_mlx::DType::Float32, s).ok());
  }
  {
    ts::TinyDraftModelOptions o = varying();
    o.decoder_layers_without_ada_down = {1};
    DecodingModel m(false, true, o);
    auto plan = build_native_decoder_plan(m.rt(), 2, 0, kelvo_mlx::DType::Float32, s);
    ASSERT_TRUE(plan.ok()) << plan.error().to_string();
    EXPECT_FALSE(plan->layer_weights[1].ffn_multiplier.has_value());
    EXPECT_FALSE(plan->typed) << "no typed copies for a plan the native calls refuse";
    auto fused = native_decoder_fused_layers(*plan);
    ASSERT_FALSE(fused.ok());
    EXPECT_EQ(fused.error().to_string(), "native fused token requires decoder ada multiplier");
  }
  {
    ts::TinyDraftModelOptions o = varying();
    o.quantization = ts::TinyDraftModelOptions::Quantization::Mxfp8;
    DecodingModel m(false, true, o);
    auto plan = build_native_decoder_plan(m.rt(), 2, 0, kelvo_mlx::DType::Float32, s);
    ASSERT_TRUE(plan.ok()) << plan.error().to_string();
    auto fused = native_decoder_fused_layers(*plan);
    ASSERT_FALSE(fused.ok());
    EXPECT_EQ(fused.error().to_string(), "native q4 decoder requires affine 4-bit weights");
    // A realtime decode fails the same way, with no MLX fallback, and keeps no native state.
    auto r = m.realtime(kPrompt, DecodingModel::random_rows(60, 7), 4);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "native q4 decoder requires affine 4-bit weights");
    EXPECT_FALSE(m.rt().decode.native_decoder_cache.has_value());
    EXPECT_FALSE(m.rt().native_plan.has_value());
  }
}

// A fresh decode takes the KV rows of the leading prompt positions an earlier prefill of the same
// runtime made from the same ids and audio rows, and prefills only the rest: a later recording
// gives the ids, the pending token and logit and the cache of a fresh runtime, whether all, some
// or none of the positions match. Each case is held against the record the one before it left.
TEST(NativeDecodeProcess, prompt_rows) {
  if (!is_case("plan_probe") && !is_case("spec_pad")) GTEST_SKIP() << "runs as a CTest entry of the native cases";
  const auto rows = DecodingModel::random_rows(60, 7);
  const uint64_t prefix = kPrompt.size();
  const auto with_row = [&](size_t r) {
    auto v = rows;
    v[r * draft_test::kWidth] += 0.5f;
    return v;
  };
  const auto with_id = [&](size_t i) {
    auto p = kPrompt;
    p[i] = 40;
    return p;
  };
  struct Out {
    std::vector<int32_t> ids;
    int32_t pending = -1;
    float logit = 0;
    std::vector<std::byte> kv;
  };
  const auto decode = [](DecodingModel& m, const std::vector<int32_t>& prompt, const std::vector<float>& audio) {
    Out out;
    auto r = m.realtime(prompt, audio, 12);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    const auto& c = m.rt().decode.native_decoder_cache;
    if (!r.ok() || !c) return out;
    out.ids = r->generated_ids;
    out.pending = c->pending_id;
    out.logit = c->pending_logit_value;
    auto kv = c->session.read_kv_rows(0, static_cast<int32_t>(c->context_tokens));
    EXPECT_TRUE(kv.ok());
    if (kv.ok()) out.kv = std::move(*kv);
    return out;
  };
  // Without a tokenizer there is no end id: every decode runs to its budget.
  DecodingModel shared(false, false, varying());
  (void)decode(shared, kPrompt, rows);
  EXPECT_EQ(shared.rt().decode.decoder_prefill_reused_positions, 0u) << "nothing kept before the first prefill";
  struct Case {
    const char* name;
    std::vector<int32_t> prompt;
    std::vector<float> audio;
    uint64_t reused;
  };
  const Case cases[] = {
      {"the same ids and rows: all but the stepped last position", kPrompt, rows, prefix - 1},
      {"audio row 20 differs", kPrompt, with_row(20), 20},
      {"id 7 differs", with_id(7), rows, 7},
      {"audio row 0 differs", kPrompt, with_row(0), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shared.rt().reset_realtime_state();
    const Out later = decode(shared, c.prompt, c.audio);
    EXPECT_EQ(shared.rt().decode.decoder_prefill_reused_positions, c.reused);
    DecodingModel fresh(false, false, varying());
    const Out first = decode(fresh, c.prompt, c.audio);
    ASSERT_EQ(first.ids.size(), 12u);
    EXPECT_EQ(later.ids, first.ids);
    EXPECT_EQ(later.pending, first.pending);
    EXPECT_EQ(std::memcmp(&later.logit, &first.logit, sizeof(float)), 0);
    EXPECT_TRUE(later.kv == first.kv) << "the cache holds the fresh prefill's bits";
  }
}

// Speculative pad decoding on the native path gives the ids and the pending token of stepping
// one position at a time (the same path with pad decoding skipped by its dry-run flag), with and
// without the ring cache, across calls that continue a stored session, where runs of pads hold
// and where a pad run ends inside a block. The scripted model follows its audio rows.
TEST(NativeDecodeProcess, spec_pad) {
  REQUIRE_CASE("spec_pad");
  ASSERT_TRUE(switches::native_decoder_spec_pad_enabled());
  // A random model whose ids follow the audio and the context: rows repeat in runs, so ids repeat
  // in runs too; its most frequent id serves as the pad.
  std::vector<float> rows;
  const auto random = DecodingModel::random_rows(40, 11);
  for (size_t r = 0; r < 40; ++r) {
    const size_t repeat = 1 + (r * 7) % 5;
    for (size_t k = 0; k < repeat; ++k) {
      rows.insert(rows.end(), random.begin() + r * draft_test::kWidth, random.begin() + (r + 1) * draft_test::kWidth);
    }
  }
  const std::vector<int32_t> prompt = kPrompt;
  const uint64_t budget = 90;
  struct Run {
    std::vector<int32_t> ids;
    int32_t pending = -1;
    uint64_t verify_calls = 0, drafted = 0, accepted = 0;
  };
  const auto decode = [&](bool dry_run, std::optional<uint64_t> window) {
    if (dry_run) {
      setenv("KELVO_DARSK_SPEC_DRY_RUN", "1", 1);
    } else {
      unsetenv("KELVO_DARSK_SPEC_DRY_RUN");
    }
    DecodingModel m(false, false, varying());
    m.rt().decode.decoder_window_tokens = window;
    Run out;
    // A live decode: each call asks for more tokens and continues the stored session.
    for (uint64_t n : {uint64_t{5}, uint64_t{23}, uint64_t{40}, budget}) {
      auto r = m.realtime(prompt, rows, n);
      EXPECT_TRUE(r.ok()) << r.error().to_string();
      if (!r.ok()) return out;
      out.ids = r->generated_ids;
    }
    const RuntimeDecodeState& d = m.rt().decode;
    EXPECT_EQ(d.decoder_cache_last_event, "native_hit");
    out.pending = d.native_decoder_cache ? d.native_decoder_cache->pending_id : -1;
    out.verify_calls = d.spec_verify_calls;
    out.drafted = d.spec_drafted_tokens;
    out.accepted = d.spec_accepted_tokens;
    return out;
  };
  const Run first = decode(true, std::nullopt);
  ASSERT_EQ(first.ids.size(), budget);
  std::map<int32_t, int> counts;
  for (int32_t id : first.ids) ++counts[id];
  const auto pad = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; });
  // Read once, at the first pad decode below.
  setenv("KELVO_DARSK_SPEC_PAD_TOKEN_ID", std::to_string(pad->first).c_str(), 1);
  for (const std::optional<uint64_t> window : {std::optional<uint64_t>(), std::optional<uint64_t>(24)}) {
    SCOPED_TRACE(window ? "ring cache" : "no window");
    const Run serial = decode(true, window);
    const Run spec = decode(false, window);
    ASSERT_EQ(serial.ids.size(), budget);
    ASSERT_GE(DecodingModel::distinct_count(serial.ids), 5u) << "the ids must follow the audio";
    EXPECT_EQ(serial.verify_calls, 0u);
    EXPECT_EQ(spec.ids, serial.ids);
    EXPECT_EQ(spec.pending, serial.pending);
    EXPECT_GT(spec.verify_calls, 0u);
    EXPECT_GT(spec.accepted, 0u) << "some pads held";
    EXPECT_LT(spec.accepted, spec.drafted) << "some blocks were cut short";
  }
  unsetenv("KELVO_DARSK_SPEC_DRY_RUN");
}

// Logits that are not finite are an error on the native path, one token per step or in host-looped
// generation (KELVO_DARSK_NATIVE_DECODER_MULTI_TOKEN), never the ids an argmax picks from garbage:
// NaN weights in the decoder's final norm spoil every step from the prompt on; a NaN audio row
// after the prompt spoils only the generated step that reads it.
TEST(NativeDecodeProcess, non_finite) {
  REQUIRE_CASE("non_finite");
  const std::string error =
      "draft model decoder logits are not finite (NaN or infinity): consolidated.safetensors holds non-finite "
      "weights or weights that overflow";
  {
    DecodingModel m(false, true, varying());
    const std::filesystem::path weights = m.dir() / "consolidated.safetensors";
    const auto catalog = kelvo_mlx::SafetensorsCatalog::load(weights);
    ASSERT_TRUE(catalog.ok());
    const kelvo_mlx::SafetensorsTensorInfo* norm = catalog->find("decoder.norm.weight");
    ASSERT_NE(norm, nullptr);
    std::string nan_bf16;
    for (uint64_t i = 0; i < norm->byte_len() / 2; ++i) nan_bf16 += std::string("\xC0\x7F", 2);
    std::fstream(weights, std::ios::in | std::ios::out | std::ios::binary)
        .seekp(static_cast<std::streamoff>(norm->absolute_start))
        .write(nan_bf16.data(), static_cast<std::streamsize>(nan_bf16.size()));
    auto r = m.realtime(kPrompt, DecodingModel::random_rows(60, 7), 8);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), error);
    EXPECT_EQ(m.rt().decode.decoder_cache_last_event, "native_miss_empty") << "the native session ran";
  }
  ProbeModel m;
  auto rows = DecodingModel::random_rows(60, 7);
  const auto clean = m.call(rows, 12);
  ASSERT_TRUE(clean.ok()) << clean.error().to_string();
  ASSERT_GE(clean->generated_ids.size(), 8u) << "the clean decode reaches the spoiled row";
  m.rt().reset_realtime_state();
  rows[static_cast<size_t>(kPrompt.size() + 4) * ts::kTinyDecoderDim] = std::numeric_limits<float>::quiet_NaN();
  auto spoiled = m.call(rows, 12);
  ASSERT_FALSE(spoiled.ok());
  EXPECT_EQ(spoiled.error().to_string(), error);
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend
