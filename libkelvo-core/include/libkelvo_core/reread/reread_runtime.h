// The pause re-read interface of the refined runtime, as the refinement pipeline names it. It is
// declared by the model library, the lower layer, and implemented by its resident runtime.
#pragma once

#include "kelvo_mlx_cohere/runtime/backend.h"

namespace libkelvo_core::reread {

using kelvo_mlx_cohere::runtime::RereadRuntime;

}  // namespace libkelvo_core::reread
