// How many spectrum plans this process has made (the plan is made once; tests check it).
#pragma once

#include <cstdint>

namespace libkelvo_core::refined_chunk::detail {

uint64_t spectrum_plans_made();

}  // namespace libkelvo_core::refined_chunk::detail
