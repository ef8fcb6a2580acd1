// The attention blocks' variants (refined_layers.h), for the dispatch file.
#pragma once

#include "kelvo_mlx_sys/refined_layers.h"

namespace kelvo_mlx_sys::refined_layers_internal {

extern const AttentionBlocks kAttentionBlocksAvx2;
extern const ActivationKernels kActivationsAvx2;

}  // namespace kelvo_mlx_sys::refined_layers_internal
