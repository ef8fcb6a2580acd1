/*
 * Loads the draft model's weights and hands out its tensors and quantised matrices on demand.
 * Loading gathers the array map and an optional file mapping, installs both as members, then
 * prepares a native decoder plan if a switch asks for it. The two quantised loaders start a load
 * when none has happened, choose the scheme from the model config and take the tensor from the
 * mapping if there is one, otherwise from the map. They keep each finished record in a cache and
 * give the caller a clone. Decode state is held apart from the weights, so it can be reset without
 * loading again.
 */
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"

#include "mlx_voxtral_realtime/darsk_backend/native_decoder.h"

#include <limits>

#include <mlx/memory.h>

#include "json_decode.h"
#include "kelvo/info.h"
#include "mlx_voxtral_realtime/darsk_backend/aligned_copy.h"
#include "mlx_voxtral_realtime/darsk_backend/model_check.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"
#include "mlx_voxtral_realtime/darsk_backend/weight_format.h"
#include "mlx_voxtral_realtime/darsk_backend/weight_loading.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

namespace fs = std::filesystem;
using kelvo_mlx::Array;
using kelvo_mlx::MlxError;
using kelvo_mlx::Mxfp8Matrix;
using kelvo_mlx::QuantizedMatrix;

constexpr std::string_view kEmbeddingName = "decoder.tok_embeddings";

// Used before dimensions are narrowed to int32; zero passes.
bool fits_i32(int64_t v) { return v >= 0 && v <= std::numeric_limits<int32_t>::max(); }

// A mapped tensor the catalog refuses, as one line naming the file and the tensor: a decode's
// error reaches the session as its outermost line only.
kelvo::Error mapped_tensor_error(const std::optional<fs::path>& file, const std::string& name, const MlxError& e) {
  const std::string shown = file ? detail::display_path(file->filename()) : "the mapped weights";
  return kelvo::Error::msg(shown + " tensor " + name + ": " + e.to_string() + (e.detail.empty() ? "" : ": " + e.detail));
}

// Turns a catalog result into a kelvo::Result, so both loaders can pass on an error that already
// names the file and the tensor.
template <typename T>
kelvo::Result<T> named(const std::optional<fs::path>& file, const std::string& name, kelvo_mlx::MlxResult<T> r) {
  if (!r.ok()) return mapped_tensor_error(file, name, r.error());
  return std::move(r).value();
}

// The bit width is implied: 8 when mxfp8 is set, 4 otherwise. choose_scheme is where it gets its
// values, and it pairs MXFP8 only with groups of 32.
struct Scheme {
  bool mxfp8 = false;
  int32_t group_size = 0;
};

// Steps shared by both loaders: the quantisation settings and the scheme they choose.
kelvo::Result<Scheme> choose_scheme(const std::optional<config::ModelConfigSummary>& summary,
                                    std::string_view name) {
  const auto q = config::QuantizationConfig::from_model_summary(summary);
  // This return also guards the use of *summary just below.
  if (!q) return kelvo::Error::msg("runtime requires config.quantization bits/group_size");
  // The scheme follows the width as written: 260 narrows to 4 but is no 4-bit model.
  if (*summary->quantization_bits != q->bits) {
    return kelvo::Error::msg("unsupported quantization config for " + std::string(name));
  }
  // A group size of 2^31 or more would not survive the cast to int32 that follows.
  if (q->group_size >= (uint64_t{1} << 31)) {
    return kelvo::Error::msg("invalid quantization group_size: " + std::to_string(q->group_size));
  }
  const auto group = static_cast<int32_t>(q->group_size);
  // Bits and mode must agree, so 8-bit affine and 4-bit MXFP8 both fall through to the error.
  // Affine keeps the configured group size.
  if (q->bits == 4 && q->mode == config::QuantizationMode::Affine) return Scheme{false, group};
  if (q->bits == 8 && q->mode == config::QuantizationMode::Mxfp8 && group == 32) {
    return Scheme{true, 32};
  }
  return kelvo::Error::msg("unsupported quantization config for " + std::string(name));
}

}  // namespace

// One CPU stream shared by all callers, created on the first call; C++ makes that initialisation
// happen once even with several threads.
const kelvo_mlx::Stream& draft_stream() {
  static const kelvo_mlx::Stream stream = kelvo_mlx::Stream::new_cpu();
  return stream;
}

// Arrays that are absent stay absent in the copy, and a failed clone returns an error rather than
// a partly filled cache.
kelvo::Result<EncoderKvCache> EncoderKvCache::clone() const {
  EncoderKvCache out;
  out.tokens = tokens;
  out.pos_offset = pos_offset;
  if (k) {
    KELVO_ASSIGN_OR_RETURN(Array c, k->try_clone());
    out.k = std::move(c);
  }
  if (v) {
    KELVO_ASSIGN_OR_RETURN(Array c, v->try_clone());
    out.v = std::move(c);
  }
  return out;
}

// Only stores the settings. No file is opened until load runs, directly or through ensure_loaded.
MlxRealtimeRuntime::MlxRealtimeRuntime(std::optional<fs::path> weights_path,
                                       std::optional<fs::path> tokenizer_path,
                                       std::optional<config::ModelConfigSummary> model_config) {
  config.weights_path = std::move(weights_path);
  config.tokenizer_path = std::move(tokenizer_path);
  config.model_config = std::move(model_config);
}

// Collects the new weights in locals and assigns the members only under Commit, so a failure
// before that point keeps the earlier weights and cached records usable. The MLX cache limit is
// the exception: it applies to the whole process and is set first.
kelvo::Status MlxRealtimeRuntime::load() {
  if (!config.weights_path) return kelvo::Error::msg("darsk backend requires a weights path");
  const fs::path& path = *config.weights_path;

  if (const auto mb = mlx_cache_limit_mb()) {
    // Converts megabytes to bytes, 512 becoming 536870912. From 2^44 megabytes on the product
    // would pass 2^64, so it is pinned to the largest value instead of wrapping to a small limit.
    const uint64_t bytes = *mb >= (uint64_t{1} << 44) ? std::numeric_limits<uint64_t>::max()
                                                       : *mb * 1048576ull;
    // MLX reports failure by throwing; the exception is turned into a status so that it does not
    // leave load.
    try {
      mlx::core::set_cache_limit(static_cast<size_t>(bytes));
    } catch (const std::exception& e) {
      return MlxError{1, "mlx_set_cache_limit", e.what()}.to_error();
    }
  }

  // Every file is a regular file whose tensor ranges tile its data section before MLX reads it.
  KELVO_TRY(load_draft_weights_catalog(path));
  // The map is loaded even if a mapping is opened later, because load_array reads from it by name.
  KELVO_ASSIGN_OR_RETURN(kelvo_mlx::ArrayMap map, load_weight_arrays(path, draft_stream()));

  // A sharded index is never mapped: every shard comes from the MLX map.
  std::optional<fs::path> mapped_path;
  switch (switches::mmap_weights_mode()) {
    case switches::MmapWeightsMode::Disabled:
      break;
    // Uses an aligned file only if one is already there. Finding none is logged and loading goes
    // on with the map, but an error from the search itself ends the load.
    case switches::MmapWeightsMode::AutoExisting: {
      KELVO_ASSIGN_OR_RETURN(mapped_path, existing_mmap_aligned_safetensors_path(path));
      if (!mapped_path) {
        kelvo::info(
            "darsk mmap weights auto mode found no valid aligned source or sidecar; using "
            "ArrayMap weights",
            {{"weights_path", detail::display_path(path)}});
      }
      break;
    }
    // Makes the aligned file when needed, and a failure to do so fails the load. For a sharded
    // index the path stays empty and the map is used.
    case switches::MmapWeightsMode::ForceCreate:
      if (!names_sharded_index(path)) {
        KELVO_ASSIGN_OR_RETURN(fs::path created, ensure_mmap_aligned_safetensors_path(path));
        mapped_path = std::move(created);
      }
      break;
  }

  // Opened before the commit, so a file that cannot be mapped does not disturb the weights in use.
  // No fallback to the map happens here: once a path was chosen, failing to map it is an error.
  std::optional<kelvo_mlx::MmapSafetensors> mapped;
  if (mapped_path) {
    auto m = kelvo_mlx::MmapSafetensors::load(*mapped_path);
    if (!m.ok()) {
      return kelvo::Error::msg("failed mapping draft model weights " + detail::display_path(*mapped_path) + ": " +
                               m.error().to_error().to_string());
    }
    mapped.emplace(std::move(m).value());
  }

  // Commit.
  linear_weights.clear();
  // Cached records were built from the previous weights. If one stayed, the quantised loaders
  // would find it by name and never reach the new data.
  embedding_weights.clear();
  ada_multiplier_cache.clear();
  derived_array_cache.clear();
  native_plan.reset();
  // ensure_loaded looks at this member alone to decide whether a load is still needed.
  weights = std::move(map);
  mmap_weights = std::move(mapped);
  mmap_weights_path = std::move(mapped_path);

  // Native decoder preparation. A failure here leaves the weights above in place: later decodes
  // do not load again and run without a plan.
  if (switches::native_decoder_prebind_enabled() || switches::native_decoder_fused_token_enabled() ||
      switches::native_decoder_embedding_enabled() || switches::native_decoder_multi_token_enabled() ||
      switches::native_decoder_prewarm_enabled()) {
    // The plan is built for a known number of layers, so any of the switches above makes n_layers
    // a required setting.
    if (!config.model_config || !config.model_config->n_layers) {
      return kelvo::Error::msg("native decoder prebind requires model_config.n_layers");
    }
    const kelvo_mlx::Stream& s = draft_stream();
    // The builder works on this runtime, so the weights must be installed first; with them unset,
    // any quantised load it asked for would start load again.
    KELVO_ASSIGN_OR_RETURN(RuntimeNativeDecoderPlan plan,
                           build_native_decoder_plan(*this, *config.model_config->n_layers,
                                                     config.model_config->default_num_delay_tokens.value_or(0),
                                                     switches::native_decoder_session_dtype(), s));
    // Warming runs on the local plan, and native_plan is set only after it succeeded, so a plan
    // whose prewarm failed is not kept.
    if (switches::native_decoder_prewarm_enabled()) {
      KELVO_TRY(prewarm_native_decoder_plan(decode.decoder_window_tokens.has_value(),
                                            decode.decoder_window_tokens.value_or(0), plan, s));
    }
    native_plan = std::move(plan);
  }
  return kelvo::ok_status();
}

// Loads at most once in the normal case. After a load that failed before its commit, with no
// earlier weights in place, the next call tries again.
kelvo::Status MlxRealtimeRuntime::ensure_loaded() {
  if (weights) return kelvo::ok_status();
  return load();
}

// Brings the weights into memory ahead of use. With a mapping this is only an advice call on it;
// without one, evaluating the arrays forces MLX's lazy loads to read their data now.
kelvo::Status MlxRealtimeRuntime::page_in_weights() {
  KELVO_TRY(ensure_loaded());
  if (mmap_weights) {
    mmap_weights->advise_will_need();
    return kelvo::ok_status();
  }
  std::vector<Array> arrays;
  arrays.reserve(weights->raw().size());
  for (const auto& entry : weights->raw()) {
    KELVO_ASSIGN_OR_RETURN(std::optional<Array> a, weights->get(entry.first));
    if (a) arrays.push_back(std::move(*a));
  }
  // Pointers are taken only once arrays is complete, since a vector that grows may move its
  // elements. arrays must also outlive the evaluation.
  std::vector<const Array*> pending;
  pending.reserve(arrays.size());
  for (const Array& a : arrays) pending.push_back(&a);
  KELVO_TRY(Array::eval_many(pending));
  return kelvo::ok_status();
}

// Drops the decode state only; weights, cached records and the native plan stay.
void MlxRealtimeRuntime::reset_realtime_state() {
  // Nothing queued may still refer to the state about to be dropped.
  (void)draft_stream().synchronize();
  // The fresh state also loses decoder_window_tokens, which a later load reads when it prewarms
  // the plan.
  decode = RuntimeDecodeState{};
}

std::optional<uint64_t> MlxRealtimeRuntime::mlx_cache_limit_mb() { return switches::mlx_cache_limit_mb(); }

void clear_mlx_buffer_cache() {
  try {
    mlx::core::clear_cache();
  } catch (const std::exception&) {
    // Clearing the buffer cache only returns memory; a failure changes no result.
  }
}

void MlxRealtimeRuntime::maybe_clear_mlx_cache() {
  if (switches::clear_cache_each_step_enabled()) clear_mlx_buffer_cache();
}

// Loads on first use, then looks the name up exactly as given. It reads the map even when a
// mapping is open.
kelvo::Result<Array> MlxRealtimeRuntime::load_array(std::string_view name) {
  KELVO_TRY(ensure_loaded());
  KELVO_ASSIGN_OR_RETURN(std::optional<Array> found, weights->get(name));
  if (!found) return kelvo::Error::msg("missing tensor: " + std::string(name));
  return std::move(*found);
}

kelvo::Error MlxRealtimeRuntime::non_finite_error(std::string_view what) const {
  // This local is a display name and hides the member of the same name. Only the file name is
  // shown, not its directory.
  const std::string weights = config.weights_path ? detail::display_path(config.weights_path->filename()) : "the weights file";
  return kelvo::Error::msg("draft model " + std::string(what) + " are not finite (NaN or infinity): " + weights +
                           " holds non-finite weights or weights that overflow");
}

// Each flag is a boolean array that is true when the values it stands for are finite. Evaluating
// them together first costs one pass instead of one for each flag; after that the first false one
// decides the error. No flags means nothing to check.
kelvo::Status MlxRealtimeRuntime::require_finite(const std::vector<const Array*>& flags, std::string_view what) const {
  if (flags.empty()) return kelvo::ok_status();
  KELVO_TRY(Array::eval_many(flags));
  for (const Array* flag : flags) {
    KELVO_ASSIGN_OR_RETURN(const bool finite, flag->item_bool());
    if (!finite) return non_finite_error(what);
  }
  return kelvo::ok_status();
}

// Drops both kinds of decoder cache. The reset counter moves only if one of them held something,
// whereas the reason is recorded on every call, even when there was nothing to drop.
void MlxRealtimeRuntime::invalidate_realtime_decoder_cache(std::string_view reason) {
  const bool had = decode.decoder_cache.has_value() || decode.native_decoder_cache.has_value();
  decode.decoder_cache.reset();
  decode.native_decoder_cache.reset();
  if (had) saturating_add(decode.decoder_cache_resets, 1);
  decode.decoder_cache_last_event = std::string(reason);
}

// Answers from the cache if it can; otherwise it builds the record along one of four paths, affine
// or MXFP8 from the mapping or from the map. The caller gets a clone, so the cached record stays
// in the runtime.
kelvo::Result<RuntimeQuantizedLinearWeight> MlxRealtimeRuntime::load_quantized_linear(
    std::string_view name) {
  if (auto it = linear_weights.find(name); it != linear_weights.end()) return it->second.clone();
  KELVO_TRY(ensure_loaded());
  KELVO_ASSIGN_OR_RETURN(Scheme scheme, choose_scheme(config.model_config, name));
  const std::string n(name);

  std::optional<RuntimeQuantizedLinearWeight> record;
  if (!scheme.mxfp8) {
    // The catalog entry supplies the dimensions on this path, and the matrix is fetched only after
    // both are known to fit an int32.
    if (mmap_weights) {
      KELVO_ASSIGN_OR_RETURN(auto info, named(mmap_weights_path, n, mmap_weights->catalog().q4_tensor(n, scheme.group_size, 4)));
      if (!fits_i32(info.in_dim)) return kelvo::Error::msg("invalid mmap quantized in_dim for " + n);
      if (!fits_i32(info.out_dim)) return kelvo::Error::msg("invalid mmap quantized out_dim for " + n);
      KELVO_ASSIGN_OR_RETURN(QuantizedMatrix m, mmap_weights->q4_affine_matrix(n, scheme.group_size, 4));
      record.emplace(RuntimeQuantizedLinearWeight{std::move(m), static_cast<int32_t>(info.in_dim),
                                                  static_cast<int32_t>(info.out_dim)});
    } else {
      KELVO_ASSIGN_OR_RETURN(Q4AffineParts parts, load_q4_affine_parts(*weights, n));
      const auto ss = parts.scales.shape();
      if (ss.size() != 2) {
        return kelvo::Error::msg("unexpected scales shape for " + n + ": " + shape_text(ss));
      }
      // Each scale covers one group of inputs, so the width is the scale columns times the group
      // size: scales [1024, 20] with groups of 64 give 1280 inputs and 1024 outputs. The product
      // is taken in 64 bits so that the range test sees the true value.
      const int64_t in_dim = int64_t{ss[1]} * scheme.group_size;
      if (!fits_i32(in_dim)) return kelvo::Error::msg("invalid quantized in_dim for " + n);
      KELVO_ASSIGN_OR_RETURN(QuantizedMatrix m,
                             QuantizedMatrix::from_parts_q4_affine(std::move(parts.weight),
                                                                   std::move(parts.scales),
                                                                   std::move(parts.biases),
                                                                   scheme.group_size, 4));
      record.emplace(RuntimeQuantizedLinearWeight{std::move(m), static_cast<int32_t>(in_dim), ss[0]});
    }
  } else if (mmap_weights) {
    KELVO_ASSIGN_OR_RETURN(auto info, named(mmap_weights_path, n, mmap_weights->catalog().mxfp8_tensor(n, 32, 8)));
    if (!fits_i32(info.in_dim)) return kelvo::Error::msg("invalid mmap MXFP8 in_dim for " + n);
    if (!fits_i32(info.out_dim)) return kelvo::Error::msg("invalid mmap MXFP8 out_dim for " + n);
    KELVO_ASSIGN_OR_RETURN(Mxfp8Matrix m, mmap_weights->mxfp8_matrix(n, 32, 8));
    record.emplace(RuntimeQuantizedLinearWeight{std::move(m), static_cast<int32_t>(info.in_dim),
                                                static_cast<int32_t>(info.out_dim)});
  } else {
    KELVO_ASSIGN_OR_RETURN(Mxfp8Parts parts, load_mxfp8_parts(*weights, n));
    // Checks types and shapes before the parts are moved into a matrix; the pair is input width,
    // then output rows.
    KELVO_ASSIGN_OR_RETURN(auto dims, mxfp8_dims(parts.weight, parts.scales, n, 32));
    KELVO_ASSIGN_OR_RETURN(Mxfp8Matrix m, Mxfp8Matrix::from_parts_mxfp8(std::move(parts.weight),
                                                                       std::move(parts.scales), 32, 8));
    record.emplace(RuntimeQuantizedLinearWeight{std::move(m), dims.first, dims.second});
  }

  // Cloned before it is stored, so a failed clone returns an error and leaves no new cache entry.
  // The order also matters because storing moves the record away.
  KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedLinearWeight copy, record->clone());
  linear_weights.insert_or_assign(n, std::move(*record));
  return copy;
}

// Follows the same four paths as load_quantized_linear for the one embedding tensor. The table has
// a row for each token, so what is out_dim for a linear weight is vocab_size here and in_dim is
// the embedding width.
kelvo::Result<RuntimeQuantizedEmbeddingWeight> MlxRealtimeRuntime::load_quantized_embedding() {
  if (auto it = embedding_weights.find(kEmbeddingName); it != embedding_weights.end()) {
    return it->second.clone();
  }
  KELVO_TRY(ensure_loaded());
  const std::string n(kEmbeddingName);
  KELVO_ASSIGN_OR_RETURN(Scheme scheme, choose_scheme(config.model_config, n));
  // choose_scheme has already accepted this same config, so q holds a value and can be
  // dereferenced below.
  const auto q = config::QuantizationConfig::from_model_summary(config.model_config);
  const int32_t group_size = scheme.group_size;
  const int32_t bits = q->bits;

  std::optional<RuntimeQuantizedEmbeddingWeight> record;
  if (!scheme.mxfp8) {
    if (mmap_weights) {
      KELVO_ASSIGN_OR_RETURN(auto info, named(mmap_weights_path, n, mmap_weights->catalog().q4_tensor(n, group_size, 4)));
      if (!fits_i32(info.out_dim)) return kelvo::Error::msg("invalid mmap quantized vocab_size for " + n);
      if (!fits_i32(info.in_dim)) return kelvo::Error::msg("invalid mmap quantized dim for " + n);
      // Unlike the linear loader, this path fetches the three arrays one by one and assembles the
      // matrix itself.
      KELVO_ASSIGN_OR_RETURN(Array w, mmap_weights->array(n + ".weight"));
      KELVO_ASSIGN_OR_RETURN(Array s, mmap_weights->array(n + ".scales"));
      KELVO_ASSIGN_OR_RETURN(Array b, mmap_weights->array(n + ".biases"));
      KELVO_ASSIGN_OR_RETURN(QuantizedMatrix m, QuantizedMatrix::from_parts_q4_affine(
                                                    std::move(w), std::move(s), std::move(b), group_size, 4));
      record.emplace(RuntimeQuantizedEmbeddingWeight{std::move(m), static_cast<int32_t>(info.out_dim),
                                                     static_cast<int32_t>(info.in_dim), group_size, bits});
    } else {
      KELVO_ASSIGN_OR_RETURN(Q4AffineParts parts, load_q4_affine_parts(*weights, n));
      const auto ss = parts.scales.shape();
      if (ss.size() != 2) {
        return kelvo::Error::msg("unexpected embedding scales shape for " + n + ": " + shape_text(ss));
      }
      // Worked out as for a linear weight: 48 scale columns with groups of 64 make an embedding
      // width of 3072.
      const int64_t dim = int64_t{ss[1]} * group_size;
      if (!fits_i32(dim)) return kelvo::Error::msg("invalid quantized embedding dim for " + n);
      KELVO_ASSIGN_OR_RETURN(QuantizedMatrix m,
                             QuantizedMatrix::from_parts_q4_affine(std::move(parts.weight),
                                                                   std::move(parts.scales),
                                                                   std::move(parts.biases), group_size, 4));
      record.emplace(RuntimeQuantizedEmbeddingWeight{std::move(m), ss[0], static_cast<int32_t>(dim),
                                                     group_size, bits});
    }
  } else if (mmap_weights) {
    KELVO_ASSIGN_OR_RETURN(auto info, named(mmap_weights_path, n, mmap_weights->catalog().mxfp8_tensor(n, 32, 8)));
    if (!fits_i32(info.out_dim)) return kelvo::Error::msg("invalid mmap MXFP8 vocab_size for " + n);
    if (!fits_i32(info.in_dim)) return kelvo::Error::msg("invalid mmap MXFP8 dim for " + n);
    KELVO_ASSIGN_OR_RETURN(Mxfp8Matrix m, mmap_weights->mxfp8_matrix(n, 32, 8));
    record.emplace(RuntimeQuantizedEmbeddingWeight{std::move(m), static_cast<int32_t>(info.out_dim),
                                                   static_cast<int32_t>(info.in_dim), group_size, bits});
  } else {
    KELVO_ASSIGN_OR_RETURN(Mxfp8Parts parts, load_mxfp8_parts(*weights, n));
    KELVO_ASSIGN_OR_RETURN(auto dims, mxfp8_dims(parts.weight, parts.scales, n, 32));
    KELVO_ASSIGN_OR_RETURN(Mxfp8Matrix m, Mxfp8Matrix::from_parts_mxfp8(std::move(parts.weight),
                                                                       std::move(parts.scales), 32, 8));
    // The pair is swapped compared with the linear loader: the row count comes first as
    // vocab_size, then the width as dim.
    record.emplace(RuntimeQuantizedEmbeddingWeight{std::move(m), dims.second, dims.first, group_size, bits});
  }

  // As in the linear loader, the clone comes first so that a failure caches nothing.
  KELVO_ASSIGN_OR_RETURN(RuntimeQuantizedEmbeddingWeight copy, record->clone());
  embedding_weights.insert_or_assign(n, std::move(*record));
  return copy;
}

}  // namespace mlx_voxtral_realtime::darsk_backend
