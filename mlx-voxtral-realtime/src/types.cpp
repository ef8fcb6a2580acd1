/*
 * Builds the prompt ids as one BOS id followed by left_pad_tokens + delay_tokens copies of the
 * streaming pad id, so 32 and 6 give 39 ids.
 */
#include "mlx_voxtral_realtime/types.h"

namespace mlx_voxtral_realtime::types {

std::vector<uint32_t> build_prompt_token_sequence(size_t left_pad_tokens, size_t delay_tokens,
                                                  uint32_t bos_token_id,
                                                  uint32_t streaming_pad_token_id) {
  std::vector<uint32_t> ids;
  ids.reserve(1 + left_pad_tokens + delay_tokens);
  ids.push_back(bos_token_id);
  ids.insert(ids.end(), left_pad_tokens + delay_tokens, streaming_pad_token_id);
  return ids;
}

}  // namespace mlx_voxtral_realtime::types
