/*
 * Buffers incoming samples in pending and hands them out as chunks for the model. While audio
 * streams, only whole tokens of T samples are taken; a pause flush takes everything as it is, and
 * the final flush fills up to a token boundary and adds right padding. All three share the flags
 * that put left padding on the first chunk only.
 */
#include "mlx_voxtral_realtime/streaming.h"

#include <algorithm>
#include <limits>

namespace mlx_voxtral_realtime::streaming {
namespace {

constexpr size_t T = kSamplesPerToken;

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Compares by subtraction because a + b could itself wrap; the sum stays at the maximum instead.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The outer remainder turns a full T into 0: if T were 4, 6 samples would need 2 zeros and 8 would
// need none.
size_t alignment_zeros(size_t n) { return (T - n % T) % T; }

}  // namespace

void StreamingCommitState::push_audio(std::span<const int16_t> samples) {
  pending.insert(pending.end(), samples.begin(), samples.end());
}

std::optional<std::vector<int16_t>>
StreamingCommitState::take_next_token_aligned_chunk_with_min_tokens(size_t left_pad_tokens,
                                                                    size_t min_tokens) {
  // A minimum of 0 counts as 1, so an empty chunk is not returned.
  const size_t k = std::max<size_t>(min_tokens, 1);
  if (pending.size() / T < k) return std::nullopt;
  // Takes all whole tokens, not just the minimum. With T as 4, 11 pending samples yield 8 and
  // leave 3 for later.
  const size_t n = pending.size() / T * T;
  std::vector<int16_t> chunk;
  const size_t pad = needs_left_pad ? left_pad_tokens * T : 0;
  chunk.reserve(pad + n);
  chunk.assign(pad, 0);
  chunk.insert(chunk.end(), pending.begin(), pending.begin() + n);
  pending.erase(pending.begin(), pending.begin() + n);
  needs_left_pad = false;
  has_committed = true;
  committed = saturating_add(committed, n);
  return chunk;
}

std::optional<std::vector<int16_t>>
StreamingCommitState::take_final_flush_chunk_with_left_pad_if_needed(size_t left_pad_tokens,
                                                                     size_t right_pad_tokens) {
  const size_t p = pending.size();
  const size_t align = alignment_zeros(p);
  std::vector<int16_t> chunk;
  if (has_committed) {
    chunk.reserve(p + align + right_pad_tokens * T);
    chunk = std::move(pending);
  } else {
    // Without any audio so far there is nothing to flush. Once something was committed, an empty
    // buffer still yields the right padding.
    if (p == 0) return std::nullopt;
    chunk.reserve(left_pad_tokens * T + p + align + right_pad_tokens * T);
    chunk.assign(left_pad_tokens * T, 0);
    chunk.insert(chunk.end(), pending.begin(), pending.end());
    needs_left_pad = false;
    has_committed = true;
    committed = saturating_add(committed, static_cast<uint64_t>(p) + align);
  }
  pending.clear();
  chunk.insert(chunk.end(), align + right_pad_tokens * T, 0);
  return chunk;
}

std::optional<std::vector<int16_t>>
StreamingCommitState::take_pause_flush_chunk_with_left_pad_if_needed(size_t left_pad_tokens) {
  if (pending.empty()) return std::nullopt;
  const size_t p = pending.size();
  std::vector<int16_t> chunk;
  if (needs_left_pad) {
    chunk.reserve(left_pad_tokens * T + p);
    chunk.assign(left_pad_tokens * T, 0);
    chunk.insert(chunk.end(), pending.begin(), pending.end());
    needs_left_pad = false;
  } else {
    chunk = std::move(pending);
  }
  // A moved-from vector has no guaranteed contents, so it is cleared explicitly.
  pending.clear();
  has_committed = true;
  committed = saturating_add(committed, p);
  return chunk;
}

}  // namespace mlx_voxtral_realtime::streaming
