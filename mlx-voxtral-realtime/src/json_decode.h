// Typed reading of JSON documents on top of the strict reader: type faults described the way
// the rest of the system words them ("invalid type: integer `5`, expected struct DecoderDoc").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/result.h"

namespace mlx_voxtral_realtime::detail {

// "integer `5`", "floating point `1.5`", "string \"a\"", "boolean `true`", "null",
// "sequence", "map".
std::string describe_json_value(const kelvo::Json& value);

// "invalid type: {what value is}, expected {expected}".
kelvo::Error invalid_type(const kelvo::Json& value, std::string_view expected);

// The whole file as text; the error is the bare cause ("No such file or directory (os error
// 2)", "stream did not contain valid UTF-8").
kelvo::Result<std::string> read_utf8_file(const std::filesystem::path& path);

// The raw file bytes; the error is the bare OS cause.
kelvo::Result<std::string> read_file_bytes(const std::filesystem::path& path);

// A path as text for messages: invalid UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The member `key` of `object` when present and not null.
const kelvo::Json* member(const kelvo::Json& object, std::string_view key);

// One step of a path into a JSON document: an object key or an array index.
struct PathStep {
  std::string key;
  size_t index = 0;
  bool is_index = false;

  static PathStep at_key(std::string k) { return {std::move(k), 0, false}; }
  static PathStep at_index(size_t i) { return {{}, i, true}; }
};
using JsonPath = std::vector<PathStep>;

// " at line L column C" for the last character of the value at `path` in `text` (1-based line,
// column counted from the line's start), the way the strict reader positions its own faults;
// empty when the path cannot be found.
std::string position_suffix(std::string_view text, const JsonPath& path);

// An unsigned 32-bit integer, or the type/value fault.
kelvo::Result<uint32_t> as_u32(const kelvo::Json& value);

}  // namespace mlx_voxtral_realtime::detail
