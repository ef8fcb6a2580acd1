// JSON reading and writing.
//   Reading: a strict parser into nlohmann::ordered_json that refuses duplicate keys and
//   nesting deeper than a limit, with serde-style messages carrying line and column.
//   Writing: the system's own compact and pretty writers. Floats are written as the shortest
//   decimal that reads back to the same double: plain notation with at least one digit
//   after the point when the decimal exponent lies in -5..=15 ("0.000015", "2.0"), else
//   exponent notation ("1e-7", "1.5e+16"); NaN and infinities as null. Strings escape '"',
//   '\\' and control characters (short forms \b \f \n \r \t, else lowercase \u00xx); '/' and
//   0x7F pass through; invalid UTF-8 is repaired to U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kelvo/result.h"

namespace kelvo {

using Json = nlohmann::ordered_json;

struct JsonReadOptions {
  size_t max_depth = 128;         // arrays and objects nested deeper are refused
  bool allow_trailing = false;    // bytes after the value (other than whitespace) are refused
};

enum class JsonErrorKind { kSyntax, kEof, kTrailing, kDuplicateKey, kTooDeep };

struct JsonError {
  JsonErrorKind kind;
  std::string message;  // e.g. "duplicate field `a` at line 1 column 12"
  std::string detail;   // the message without " at line L column C"
  size_t line = 0;      // 1-based; 0 when not applicable
  size_t column = 0;
};

// Parses `text` strictly. On failure returns the JsonError (see above).
struct JsonParseResult {
  bool ok;
  Json value;
  JsonError error;
};
JsonParseResult parse_json_strict(std::string_view text, const JsonReadOptions& options = {});

// Same, as a Result whose error line is JsonError::message.
Result<Json> read_json_strict(std::string_view text, const JsonReadOptions& options = {});

// The shortest round-trip form described above; "null" for NaN and infinities.
std::string format_json_f64(double value);

// Compact JSON: no whitespace.
std::string write_json_compact(const Json& value);

// Pretty JSON: two-space indentation, "key": value, empty containers as [] and {}.
std::string write_json_pretty(const Json& value);

// How a value met where another type was expected is named in messages: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
// A string is quoted as `quote_excerpt` does.
std::string describe_json_value(const Json& value);

// Appends a JSON string literal (with quotes) of `text` to `out`.
void append_json_string(std::string& out, std::string_view text);

// The most of a value from a file that a message quotes: a hostile file's megabyte-long value
// must not become a megabyte-long message.
inline constexpr size_t kMaxQuotedBytes = 200;

// `text` as a JSON string literal for a message; past `max_bytes` it is cut at a character
// boundary and the full length follows: "\"qqq\"… (900000 bytes)".
std::string quote_excerpt(std::string_view text, size_t max_bytes = kMaxQuotedBytes);

}  // namespace kelvo
