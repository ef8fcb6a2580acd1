// The pure rules of speculative block verification: which pad id to guess, how generated ids
// are counted, and the trace line each verification may append to the histogram file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mlx_voxtral_realtime/config.h"

namespace mlx_voxtral_realtime::darsk_backend {

// 4-bit affine with a non-zero group size: the only weights speculative pad decoding runs on.
bool is_q4_affine(const std::optional<config::QuantizationConfig>& quantization);

// The pad id to guess, first rule that applies: the override; 32 for 4-bit affine weights;
// nothing below 64 observations or with an empty histogram; else the most counted id (the
// smallest among ties, so runs repeat) when it holds at least 40 % of the observations.
// `counts` is any map-like range of (id, count) pairs.
template <typename Counts>
std::optional<int32_t> choose_spec_pad_token_id(std::optional<int32_t> override_id,
                                                const std::optional<config::QuantizationConfig>& quantization,
                                                const Counts& counts, uint64_t observed) {
  if (override_id) return override_id;
  if (is_q4_affine(quantization)) return 32;
  if (observed < 64) return std::nullopt;
  std::optional<int32_t> best;
  uint64_t best_count = 0;
  for (const auto& [id, count] : counts) {
    const uint64_t n = static_cast<uint64_t>(count);
    if (!best || n > best_count || (n == best_count && id < *best)) {
      best = id;
      best_count = n;
    }
  }
  if (!best) return std::nullopt;
  // count × 5 ≥ observed × 2, in 128 bits so large counters cannot wrap.
  const unsigned __int128 lhs = static_cast<unsigned __int128>(best_count) * 5;
  const unsigned __int128 rhs = static_cast<unsigned __int128>(observed) * 2;
  if (lhs >= rhs) return best;
  return std::nullopt;
}

// Counts each id once more and adds their number to `observed` (saturating); nothing when
// `enabled` is off or there are no ids.
template <typename Counts>
void observe_generated_ids(Counts& counts, uint64_t& observed, bool enabled, std::span<const int32_t> ids) {
  if (!enabled || ids.empty()) return;
  for (int32_t id : ids) ++counts[id];
  const uint64_t n = ids.size();
  observed = observed > UINT64_MAX - n ? UINT64_MAX : observed + n;
}

struct SpeculativeTrace {
  uint64_t position = 0;
  int32_t pending = 0;
  uint64_t draft = 0;
  uint64_t accepted = 0;
  std::vector<int32_t> next_ids;
  uint64_t cached_tokens = 0;
};

// {"verify":{"pos":..,"pending":..,"draft":..,"accepted":..,"out":[a, b],"caches":..}} and a
// newline.
std::string speculative_trace_line(const SpeculativeTrace& trace);

// Appends the line to KELVO_DARSK_TOKEN_HISTOGRAM_FILE (trimmed) when that is set and not blank
// and KELVO_DARSK_SPEC_TRACE is on; both read at every call. The file is created 0666 (before the
// process mask) when missing. Failures to open or write are ignored: tracing never fails a step.
void append_speculative_trace(const SpeculativeTrace& trace);

}  // namespace mlx_voxtral_realtime::darsk_backend
