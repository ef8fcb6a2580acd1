// Bounds on what a model folder's files may declare, shared by the readers of both models.
#pragma once

#include <cstddef>

namespace kelvo {

// The most tensors one model's weights may name, in one file or across an index and its shards.
// At real size the draft model names 1,529 and the refined model about 3,100 (48 encoder layers
// of 57 tensors, 8 decoder layers of 46); five times the larger leaves room for a model grown a
// little. A header past the bound is refused while it is parsed, before its entries are indexed:
// 200,000 entries used to take minutes.
inline constexpr size_t kMaxModelTensors = 16384;

}  // namespace kelvo
