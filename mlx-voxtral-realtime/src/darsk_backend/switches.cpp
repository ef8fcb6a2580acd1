/*
 * Turns environment variables into typed settings. Raw text passes through env_value, is parsed as
 * a flag, count, token id or type, and then a default fills in for what is absent or unusable.
 * Most switches store their result in a function-local static, so the environment must be set
 * before the first call and later changes have no effect. The native decoder switches build on
 * each other, and asking for one also fixes those it evaluates. The last few functions read the
 * environment on each call.
 */
#include "mlx_voxtral_realtime/darsk_backend/switches.h"

#include <cstdlib>
#include <limits>

#include <mlx/backend/metal/metal.h>

#include "kelvo/utf8.h"

namespace mlx_voxtral_realtime::darsk_backend::switches {
namespace {

// Includes spaces beyond ASCII, such as the no-break space 0xA0 and the wide space 0x3000, which
// may slip into pasted values.
bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Needs i < s.size(). The lead byte alone sets the returned length; the loop's bound check only
// keeps a cut-off sequence from being read past the end.
size_t decode_at(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  const size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  // Keeps the payload bits of the lead byte. For the bytes C2 A0, n is 2 and the mask 0x1F leaves
  // 2; shifting by 6 and adding 0x20 gives 0xA0.
  uint32_t v = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n && i + k < s.size(); ++k) {
    v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  *cp = v;
  return n;
}

// Trims Unicode white space at both ends (valid UTF-8 assumed).
std::string_view trim(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    uint32_t cp;
    const size_t n = decode_at(s, start, &cp);
    if (!is_unicode_space(cp)) break;
    start += n;
  }
  // UTF-8 is decoded forwards, so the end is found by remembering where the last non-space
  // stopped. For " a b " start is 1 and end moves to 2, then 4, leaving "a b". Text of spaces only
  // gives an empty view.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    uint32_t cp;
    i += decode_at(s, i, &cp);
    if (!is_unicode_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

// Touches A to Z only, so the result does not depend on the locale.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<uint64_t> digits_u64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. At v =
    // 1844674407370955161 the digit 5 still fits and gives the largest 64-bit value, while 6 is
    // refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

ParsedCount env_count(const char* name) {
  const auto value = env_value(name);
  // The parser gets a view into value, which therefore has to outlive the call.
  return parse_count(value ? std::optional<std::string_view>(*value) : std::nullopt);
}

bool flag_default(const char* name, bool fallback) { return env_flag_or_default(name, fallback); }

// "a number of at least 2: that number; 0, 1, empty or invalid: absent"; unset: 16.
std::optional<uint64_t> at_least_two_or_16(const char* name) {
  const ParsedCount c = env_count(name);
  // Text that is not valid UTF-8 also arrives as Unset and gives 16, whereas readable nonsense
  // such as "abc" is Invalid and gives no value.
  if (c.kind == CountParse::Unset) return 16;
  if (c.kind == CountParse::Value && c.value >= 2) return c.value;
  return std::nullopt;
}

}  // namespace

// Unknown words, the empty string included, give no value rather than false, so callers can fall
// back to their default. " ON " reads as true.
std::optional<bool> parse_flag(std::string_view value) {
  const std::string v = lower_ascii(trim(value));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

ParsedCount parse_count(std::optional<std::string_view> value) {
  if (!value) return {CountParse::Unset, 0};
  std::string_view v = trim(*value);
  // Only one plus sign is dropped: "+5" is 5, but "++5", "-1" and an empty string are Invalid,
  // which is distinct from Unset.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (auto n = digits_u64(v)) return {CountParse::Value, *n};
  return {CountParse::Invalid, 0};
}

std::optional<int32_t> parse_token_id(std::string_view value) {
  std::string_view v = trim(value);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  const auto magnitude = digits_u64(v);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // The negative range reaches one further than the positive: "-2147483648" is accepted,
    // "2147483648" is not. Negating in 64 bits keeps that lowest value from overflowing.
    if (*magnitude > 2147483648ull) return std::nullopt;
    return static_cast<int32_t>(-static_cast<int64_t>(*magnitude));
  }
  if (*magnitude > 2147483647ull) return std::nullopt;
  return static_cast<int32_t>(*magnitude);
}

// Stricter than parse_flag: no trimming and no case folding, so "TRUE" and " 1" are false here.
bool parse_exact_flag(std::optional<std::string_view> value) {
  return value && (*value == "1" || *value == "on" || *value == "yes" || *value == "true");
}

kelvo_mlx::DType parse_session_dtype(std::optional<std::string_view> value) {
  if (value) {
    // Case is ignored but spaces are not trimmed: "F32" selects Float32, while " f32" falls back
    // to Float16.
    const std::string v = lower_ascii(*value);
    if (v == "float32" || v == "f32") return kelvo_mlx::DType::Float32;
  }
  return kelvo_mlx::DType::Float16;
}

std::string_view mmap_weights_mode_text(MmapWeightsMode mode) {
  switch (mode) {
    case MmapWeightsMode::Disabled: return "disabled";
    case MmapWeightsMode::AutoExisting: return "auto_existing";
    case MmapWeightsMode::ForceCreate: return "force_create";
  }
  // Reached only for a value outside the three enumerators.
  return "auto_existing";
}

// A flag with three outcomes: on forces creation, off disables, and unset or unrecognised text
// leaves the automatic mode.
MmapWeightsMode parse_mmap_weights_mode(std::optional<std::string_view> value) {
  const std::optional<bool> flag = value ? parse_flag(*value) : std::nullopt;
  if (!flag) return MmapWeightsMode::AutoExisting;
  return *flag ? MmapWeightsMode::ForceCreate : MmapWeightsMode::Disabled;
}

// A value that is not valid UTF-8 is treated as if the variable were unset. The copy matters
// because the storage behind getenv can change when the environment is modified.
std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !kelvo::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

std::optional<bool> env_flag_value(const char* name) {
  const auto value = env_value(name);
  return value ? parse_flag(*value) : std::nullopt;
}

bool env_flag_or_default(const char* name, bool fallback) {
  return env_flag_value(name).value_or(fallback);
}

// ---- Once-read switches: each a function-local static, initialised exactly once.

#define KELVO_ONCE(type, expr) \
  static const type value = (expr); \
  return value

MmapWeightsMode mmap_weights_mode() {
  KELVO_ONCE(MmapWeightsMode, [] {
    const auto v = env_value("KELVO_DARSK_MMAP_WEIGHTS");
    return parse_mmap_weights_mode(v ? std::optional<std::string_view>(*v) : std::nullopt);
  }());
}

// On Linux the native decoder session outruns the MLX-graph decoder on the CPU, so the switches
// of its plan path read as on when unset; setting one off turns it and its dependants off.
#ifdef __linux__
constexpr bool kNativeDefault = true;
#else
constexpr bool kNativeDefault = false;
#endif

// Root of the native chain: with this off, the layer-step, logits and live switches are off
// whatever their own variables say, and so is what requires them.
bool native_decoder_enabled() { KELVO_ONCE(bool, flag_default("KELVO_DARSK_NATIVE_DECODER", kNativeDefault)); }

bool native_metal_available() {
  KELVO_ONCE(bool, [] {
    try {
      return mlx::core::metal::is_available();
    } catch (...) {
      return false;  // a failing probe counts as unavailable
    }
  }());
}

bool native_decoder_layer_step_enabled() {
  KELVO_ONCE(bool, native_decoder_enabled() &&
                       flag_default("KELVO_DARSK_NATIVE_DECODER_LAYER_STEP", kNativeDefault));
}

bool native_decoder_logits_enabled() {
  KELVO_ONCE(bool, native_decoder_enabled() &&
                       flag_default("KELVO_DARSK_NATIVE_DECODER_LOGITS", kNativeDefault));
}

// Joins the two branches; both the layer step and the logits must be on before the live path can
// be.
bool native_decoder_live_enabled() {
  KELVO_ONCE(bool, native_decoder_layer_step_enabled() && native_decoder_logits_enabled() &&
                       flag_default("KELVO_DARSK_NATIVE_DECODER_LIVE", kNativeDefault));
}

bool native_decoder_prebind_enabled() {
  KELVO_ONCE(bool, native_decoder_live_enabled() &&
                       flag_default("KELVO_DARSK_NATIVE_DECODER_PREBIND", kNativeDefault));
}

// Also the draft backend's warm start. On by default where the native path is: the first decode
// of a session otherwise pays the weights' first read, the plan and the prompt's prefill (seconds
// at real size on a CPU).
bool native_decoder_prewarm_enabled() {
  KELVO_ONCE(bool, native_decoder_live_enabled() &&
                       flag_default("KELVO_DARSK_NATIVE_DECODER_PREWARM", kNativeDefault));
}

// MULTI_TOKEN set on brings the embedding and fused-token steps it needs.
bool native_decoder_embedding_enabled() {
  KELVO_ONCE(bool, native_decoder_live_enabled() &&
                       (env_flag_value("KELVO_DARSK_NATIVE_DECODER_MULTI_TOKEN") == true ||
                        flag_default("KELVO_DARSK_NATIVE_DECODER_EMBEDDING", kNativeDefault)));
}

bool native_decoder_fused_token_enabled() {
  KELVO_ONCE(bool, native_decoder_live_enabled() &&
                       (env_flag_value("KELVO_DARSK_NATIVE_DECODER_MULTI_TOKEN") == true ||
                        flag_default("KELVO_DARSK_NATIVE_DECODER_FUSED_TOKEN", kNativeDefault)));
}

// Where the native default is off, setting MULTI_TOKEN alone is not enough: the decoder,
// layer-step, logits and live variables must be on too. Stage-split profiling turns this off
// regardless.
bool native_decoder_multi_token_enabled() {
  KELVO_ONCE(bool, native_decoder_embedding_enabled() && native_decoder_fused_token_enabled() &&
                       flag_default("KELVO_DARSK_NATIVE_DECODER_MULTI_TOKEN", kNativeDefault) &&
                       !decoder_stage_split_profiling_enabled());
}

bool native_decoder_chained_multi_token_enabled() {
  KELVO_ONCE(bool, native_decoder_multi_token_enabled() &&
                       flag_default("KELVO_DARSK_NATIVE_DECODER_CHAINED_MULTI_TOKEN", false));
}

// The variable is worded as a disable, so the flag is inverted: unset or unrecognised text leaves
// the ring cache on wherever the live path is.
bool native_decoder_ring_cache_enabled() {
  KELVO_ONCE(bool, native_decoder_live_enabled() &&
                       !flag_default("KELVO_DARSK_NATIVE_DECODER_DISABLE_RING_CACHE", false));
}

// Does not look at the other native switches, so it can be true while the native decoder itself is
// off.
bool native_decoder_batch_prefill_enabled() {
  KELVO_ONCE(bool, !flag_default("KELVO_DARSK_NATIVE_DECODER_DISABLE_BATCH_PREFILL", false));
}

// On where the native path is: a realtime model spends most of its steps on the streaming pad, and a
// run of pads checked in one pass over the weights costs about one step (the same ids as stepping);
// where the pending id is no pad nothing changes.
bool native_decoder_spec_pad_enabled() {
  KELVO_ONCE(bool, native_decoder_multi_token_enabled() &&
                       flag_default("KELVO_DARSK_NATIVE_DECODER_SPEC_PAD", kNativeDefault));
}

// An OR, not an AND: once the native decoder is on, setting ATTENTION off has no effect.
bool native_decoder_attention_enabled() {
  KELVO_ONCE(bool, native_decoder_enabled() ||
                       flag_default("KELVO_DARSK_NATIVE_DECODER_ATTENTION", false));
}

kelvo_mlx::DType native_decoder_session_dtype() {
  KELVO_ONCE(kelvo_mlx::DType, [] {
    const auto v = env_value("KELVO_DARSK_NATIVE_DECODER_SESSION_DTYPE");
    return parse_session_dtype(v ? std::optional<std::string_view>(*v) : std::nullopt);
  }());
}

bool decoder_op_profiling_enabled() {
  KELVO_ONCE(bool, flag_default("KELVO_DARSK_PROFILE_DECODER_OPS", false));
}

// Needs op profiling as well; its own variable alone does nothing.
bool decoder_stage_split_profiling_enabled() {
  KELVO_ONCE(bool, decoder_op_profiling_enabled() &&
                       flag_default("KELVO_DARSK_PROFILE_DECODER_STAGE_SPLIT", false));
}

bool clear_cache_each_step_enabled() {
  KELVO_ONCE(bool, flag_default("KELVO_DARSK_CLEAR_CACHE_EACH_STEP", false));
}

bool gpu_token_q4_embedding_enabled() {
  KELVO_ONCE(bool, flag_default("KELVO_DARSK_GPU_TOKEN_Q4_EMBEDDING", true));
}

bool gpu_pending_token_cache_enabled() {
  KELVO_ONCE(bool, flag_default("KELVO_DARSK_GPU_PENDING_TOKEN_CACHE", true));
}

bool final_sequential_decode_enabled() {
  KELVO_ONCE(bool, flag_default("KELVO_DARSK_FINAL_SEQUENTIAL_DECODE", false));
}

bool final_draft_verify_mxfp8_enabled() {
  KELVO_ONCE(bool, flag_default("KELVO_DARSK_FINAL_DRAFT_VERIFY_MXFP8", true));
}

std::optional<uint64_t> final_draft_verify_tokens() {
  KELVO_ONCE(std::optional<uint64_t>, at_least_two_or_16("KELVO_DARSK_FINAL_DRAFT_VERIFY_TOKENS"));
}

std::optional<uint64_t> speculative_pad_decode_tokens() {
  KELVO_ONCE(std::optional<uint64_t>, at_least_two_or_16("KELVO_DARSK_SPEC_PAD_DECODE_TOKENS"));
}

// Unset text and text that is no 32-bit integer both mean no override; a negative id is accepted.
std::optional<int32_t> speculative_pad_token_id_override() {
  KELVO_ONCE(std::optional<int32_t>, [] {
    const auto v = env_value("KELVO_DARSK_SPEC_PAD_TOKEN_ID");
    return v ? parse_token_id(*v) : std::nullopt;
  }());
}

std::optional<uint64_t> decode_async_eval_interval() {
  KELVO_ONCE(std::optional<uint64_t>, [] {
    const auto v = env_value("KELVO_DARSK_DECODE_ASYNC_EVAL_INTERVAL");
    const ParsedCount c = parse_count(v ? std::optional<std::string_view>(*v) : std::nullopt);
    // Unset, empty and malformed text all mean 3, so writing "off" does not disable it; a zero
    // does.
    if (c.kind != CountParse::Value) return std::optional<uint64_t>(3);
    // "0" turns it off; any other way of writing zero counts as a number too.
    if (c.value == 0) return std::optional<uint64_t>();
    return std::optional<uint64_t>(c.value);
  }());
}

bool eval_decoder_cache_each_token_enabled() {
  KELVO_ONCE(bool, [] {
    const auto v = env_value("KELVO_DARSK_EVAL_DECODER_CACHE_EACH_TOKEN");
    return parse_exact_flag(v ? std::optional<std::string_view>(*v) : std::nullopt);
  }());
}

std::optional<uint64_t> decoder_cache_eval_interval() {
  KELVO_ONCE(std::optional<uint64_t>, [] {
    const ParsedCount c = env_count("KELVO_DARSK_EVAL_DECODER_CACHE_INTERVAL");
    // An explicit interval wins over the each-token flag: 8 together with that flag gives 8. Zero
    // counts as not given, so the flag then decides between 1 and no interval.
    if (c.kind == CountParse::Value && c.value >= 1) return std::optional<uint64_t>(c.value);
    if (eval_decoder_cache_each_token_enabled()) return std::optional<uint64_t>(1);
    return std::optional<uint64_t>();
  }());
}

// Zero, unset and malformed text alike give no interval.
std::optional<uint64_t> decoder_layer_eval_interval() {
  KELVO_ONCE(std::optional<uint64_t>, [] {
    const ParsedCount c = env_count("KELVO_DARSK_DECODER_LAYER_EVAL_INTERVAL");
    if (c.kind == CountParse::Value && c.value >= 1) return std::optional<uint64_t>(c.value);
    return std::optional<uint64_t>();
  }());
}

bool realtime_incremental_encoder_enabled() {
  KELVO_ONCE(bool, !flag_default("KELVO_DARSK_DISABLE_REALTIME_INCREMENTAL_ENCODER", false));
}

bool fold_decoder_ada_into_ffn_norm_enabled() {
  KELVO_ONCE(bool, flag_default("KELVO_DARSK_FOLD_DECODER_ADA_INTO_FFN_NORM", true));
}

bool segment_realtime_audio_embeddings_enabled() {
  KELVO_ONCE(bool, flag_default("KELVO_DARSK_SEGMENT_REALTIME_AUDIO_EMBEDDINGS", true));
}

bool eval_realtime_audio_embeddings_each_append_enabled() {
  KELVO_ONCE(bool, flag_default("KELVO_DARSK_EVAL_REALTIME_AUDIO_EMBEDDINGS_EACH_APPEND", false));
}

#undef KELVO_ONCE

// ---- Per-use switches

std::optional<uint64_t> mlx_cache_limit_mb() {
  const ParsedCount c = env_count("KELVO_DARSK_CACHE_LIMIT_MB");
  // Malformed text keeps the default of 128; only a zero removes the value.
  if (c.kind != CountParse::Value) return 128;
  if (c.value == 0) return std::nullopt;
  return c.value;
}

// The environment wins and is not capped by the streaming window, while the model's own value is
// used only when smaller than it. Zero becomes 1 in both cases, so the window is never empty. A
// null summary is allowed.
uint64_t encoder_sliding_window(const config::ModelConfigSummary* summary) {
  const ParsedCount c = env_count("KELVO_MLX_ENCODER_SLIDING_WINDOW_TOKENS");
  if (c.kind == CountParse::Value) return c.value == 0 ? 1 : c.value;
  if (summary != nullptr && summary->encoder_sliding_window &&
      *summary->encoder_sliding_window < config::kEncoderStreamingWindow) {
    return *summary->encoder_sliding_window == 0 ? 1 : *summary->encoder_sliding_window;
  }
  return config::kEncoderStreamingWindow;
}

uint64_t realtime_encoder_window_frames() {
  const ParsedCount c = env_count("KELVO_DARSK_REALTIME_ENCODER_WINDOW_FRAMES");
  // A value below 32 is replaced by the default, not raised to the minimum: 31 gives 96, 32 gives
  // 32.
  return c.kind == CountParse::Value && c.value >= 32 ? c.value : 96;
}

// A blank value counts as absent, so callers never get an empty path. The speculative trace goes
// to this same path.
std::optional<std::string> token_histogram_file() {
  const auto v = env_value("KELVO_DARSK_TOKEN_HISTOGRAM_FILE");
  if (!v) return std::nullopt;
  const std::string_view t = trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace mlx_voxtral_realtime::darsk_backend::switches
