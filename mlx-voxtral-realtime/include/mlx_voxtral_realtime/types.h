// The decoder prompt of the realtime model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mlx_voxtral_realtime::types {

// [bos] followed by left_pad_tokens + delay_tokens copies of the streaming pad id; its length
// is the prompt prefix length the backend reports.
std::vector<uint32_t> build_prompt_token_sequence(size_t left_pad_tokens, size_t delay_tokens,
                                                  uint32_t bos_token_id,
                                                  uint32_t streaming_pad_token_id);

}  // namespace mlx_voxtral_realtime::types
