// The typed JSON readers live in kelvo-base (shared with the refined model); the draft model's
// code names them through this namespace.
#pragma once

#include "kelvo/file_io.h"
#include "kelvo/json.h"
#include "kelvo/json_decode.h"
#include "kelvo/utf8.h"

namespace mlx_voxtral_realtime::detail {

using kelvo::as_u32;
using kelvo::describe_json_value;
using kelvo::display_path;
using kelvo::invalid_type;
using kelvo::JsonPath;
using kelvo::member;
using kelvo::PathStep;
using kelvo::position_suffix;
using kelvo::read_file_bytes;
using kelvo::read_utf8_file;

// A JSON file of a model folder: a regular file (a FIFO or a device is refused without
// blocking) of at most `max_bytes`, valid UTF-8. The error is the bare cause.
inline kelvo::Result<std::string> read_model_text_file(const std::filesystem::path& path, uint64_t max_bytes) {
  KELVO_ASSIGN_OR_RETURN(std::string bytes, kelvo::read_regular_file(path, max_bytes));
  if (!kelvo::is_valid_utf8(bytes)) return kelvo::Error::msg("stream did not contain valid UTF-8");
  return bytes;
}

}  // namespace mlx_voxtral_realtime::detail
