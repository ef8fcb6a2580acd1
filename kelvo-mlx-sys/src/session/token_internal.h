// What the whole-token step and the generation paths share.
#pragma once

#include <cstdint>

#include "kelvo_mlx_sys/native_session_queue.h"

namespace kelvo_mlx_sys::token_internal {

// Records a dispatch that requires `event` to have reached `value`. Buffers of the session's
// in-order queue only wait for values that earlier buffers signal, so a value still missing
// when the dispatch runs means such a buffer failed: the dispatch then fails its own buffer
// (with a text naming the value) instead of blocking the queue for ever.
void encode_event_wait(NativeComputeEncoder& encoder, NativeSharedEvent* event, uint64_t value);

}  // namespace kelvo_mlx_sys::token_internal
