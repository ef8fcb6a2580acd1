/*
 * Parses whole strings as decimal integers and returns failures as error results. The unsigned and
 * signed templates strip one optional sign, then share parse_magnitude, which gets the largest
 * magnitude allowed. Whitespace and trailing characters are rejected.
 */
#include "libkelvo_core/settings/parse_int.h"

#include <limits>

namespace libkelvo_core {

namespace {

constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

// Accumulates digits towards +max (positive) or -min (negative) as an unsigned magnitude;
// the limit is the largest magnitude allowed in that direction.
kelvo::Result<uint64_t> parse_magnitude(std::string_view digits, uint64_t limit,
                                        const char* overflow_reason) {
  if (digits.empty()) return kelvo::Error::msg(kInvalidDigit);  // a lone sign
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kelvo::Error::msg(kInvalidDigit);
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap. With limit 2147483647 and value 214748364,
    // digit 7 passes because 2147483640 / 10 = 214748364, but digit 8 fails against 214748363.
    if (value > (limit - digit) / 10) return kelvo::Error::msg(overflow_reason);
    value = value * 10 + digit;
  }
  return value;
}

template <typename T>
kelvo::Result<T> parse_unsigned(std::string_view text) {
  if (text.empty()) return kelvo::Error::msg(kEmpty);
  // A minus is left in place and fails the digit check.
  if (text.front() == '+') text.remove_prefix(1);
  KELVO_ASSIGN_OR_RETURN(uint64_t magnitude,
                         parse_magnitude(text, std::numeric_limits<T>::max(), kTooLarge));
  return static_cast<T>(magnitude);
}

template <typename T>
kelvo::Result<T> parse_signed(std::string_view text) {
  if (text.empty()) return kelvo::Error::msg(kEmpty);
  bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  using U = std::make_unsigned_t<T>;
  // The negative side reaches one further, 2147483648 for int32_t. Adding in the unsigned type
  // avoids signed overflow.
  uint64_t limit = negative ? static_cast<uint64_t>(U(std::numeric_limits<T>::max()) + 1)
                            : static_cast<uint64_t>(std::numeric_limits<T>::max());
  KELVO_ASSIGN_OR_RETURN(uint64_t magnitude,
                         parse_magnitude(text, limit, negative ? kTooSmall : kTooLarge));
  // Negating in 64 bits keeps the int32_t minimum representable before it is narrowed.
  if (negative) return static_cast<T>(-static_cast<int64_t>(magnitude));
  return static_cast<T>(magnitude);
}

}  // namespace

kelvo::Result<uint64_t> parse_u64(std::string_view text) { return parse_unsigned<uint64_t>(text); }
kelvo::Result<uint32_t> parse_u32(std::string_view text) { return parse_unsigned<uint32_t>(text); }
kelvo::Result<int32_t> parse_i32(std::string_view text) { return parse_signed<int32_t>(text); }

}  // namespace libkelvo_core
