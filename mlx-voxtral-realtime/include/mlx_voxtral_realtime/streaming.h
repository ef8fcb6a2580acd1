// Cuts a recording's incoming audio into chunks aligned to the realtime model's audio tokens
// (1280 samples, 80 ms at 16 kHz), with the silent left pad in front of the first chunk and
// the right pad behind the final one.
//
// A plain value: not thread-safe; its owner uses it from one thread. Create a new state for
// every recording.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace mlx_voxtral_realtime::streaming {

inline constexpr size_t kSamplesPerToken = 1280;

struct StreamingCommitState {
  // Pushed but not yet taken.
  std::vector<int16_t> pending;
  // Samples handed out so far (pads not counted); saturates.
  uint64_t committed = 0;
  // The next aligned or pause chunk gets the left pad in front.
  bool needs_left_pad = true;
  // At least one chunk has been taken.
  bool has_committed = false;

  void push_audio(std::span<const int16_t> samples);

  // Whole tokens of pending audio once at least max(min_tokens, 1) tokens are pending; the
  // remainder stays pending. No chunk (nullopt) is not the same as an empty chunk.
  std::optional<std::vector<int16_t>> take_next_token_aligned_chunk_with_min_tokens(
      size_t left_pad_tokens, size_t min_tokens);

  // Everything pending, zero-filled to a token boundary, followed by the right pad (and
  // preceded by the left pad when nothing was taken before).
  std::optional<std::vector<int16_t>> take_final_flush_chunk_with_left_pad_if_needed(
      size_t left_pad_tokens, size_t right_pad_tokens);

  // Everything pending, unaligned, with the left pad in front when it is still due.
  std::optional<std::vector<int16_t>> take_pause_flush_chunk_with_left_pad_if_needed(
      size_t left_pad_tokens);
};

}  // namespace mlx_voxtral_realtime::streaming
