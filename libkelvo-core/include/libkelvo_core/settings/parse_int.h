// Decimal integer parsing with the failure reasons the command line and the settings report:
// digits with one optional leading sign, nothing else (no blanks, no base prefix).
#pragma once

#include <cstdint>
#include <string_view>

#include "kelvo/result.h"

namespace libkelvo_core {

// Reasons, as error texts:
//   "cannot parse integer from empty string"      (empty text)
//   "invalid digit found in string"               (any non-digit, a lone sign, "-" on unsigned)
//   "number too large to fit in target type"      (above the type's maximum)
//   "number too small to fit in target type"      (below a signed type's minimum)
// Characters are read left to right and the first fault decides the reason.
kelvo::Result<uint64_t> parse_u64(std::string_view text);
kelvo::Result<uint32_t> parse_u32(std::string_view text);
kelvo::Result<int32_t> parse_i32(std::string_view text);

}  // namespace libkelvo_core
