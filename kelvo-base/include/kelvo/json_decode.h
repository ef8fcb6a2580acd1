// Typed reading of JSON documents on top of the strict reader, shared by the model readers:
// type faults worded the way the rest of the system words them ("invalid type: integer `5`,
// expected a string"), positioned like the strict reader's own faults, and whole-file reads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/result.h"

namespace kelvo {

// "invalid type: {what value is}, expected {expected}".
Error invalid_type(const Json& value, std::string_view expected);

// The whole file as text; the error is the bare cause ("No such file or directory (os error
// 2)", "stream did not contain valid UTF-8").
Result<std::string> read_utf8_file(const std::filesystem::path& path);

// The raw file bytes; the error is the bare OS cause.
Result<std::string> read_file_bytes(const std::filesystem::path& path);

// A path as text for messages: invalid UTF-8 shown as U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The member `key` of `object` when present and not null.
const Json* member(const Json& object, std::string_view key);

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

// Integers as the typed readers take them. A float (even 6.0) is a type fault; an integer out
// of range is "invalid value: integer `N`, expected {u64|u32|i32}".
Result<uint64_t> as_u64(const Json& value);
Result<uint32_t> as_u32(const Json& value);
Result<int32_t> as_i32(const Json& value);
// Any JSON number; otherwise the type fault "expected f64".
Result<double> as_f64(const Json& value);

}  // namespace kelvo
