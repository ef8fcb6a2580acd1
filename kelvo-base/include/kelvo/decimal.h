// Decimal text of unsigned 128-bit values, which the standard formatters do not print (the
// aligned weight copies record their source's modification time in nanoseconds this way).
#pragma once

#include <string>

namespace kelvo {

inline std::string u128_decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

}  // namespace kelvo
