// The typed JSON readers live in kelvo-base (shared with the refined model); the draft model's
// code names them through this namespace.
#pragma once

#include "kelvo/json.h"
#include "kelvo/json_decode.h"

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

}  // namespace mlx_voxtral_realtime::detail
