// Frames on the two host descriptors. Both directions use the same framing: a 4-byte
// little-endian body length, then the body (UTF-8 JSON text, at most kMaxFrameBody bytes).
// frame_format.md beside the sources describes the bytes and both envelopes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kelvo/json.h"
#include "kelvo/result.h"

namespace libkelvo_pipe {

inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr size_t kFrameLengthBytes = 4;
inline constexpr size_t kMaxFrameBody = 16 * 1024 * 1024;  // 16,777,216 bytes

// The event envelope is exactly this text, the compact event record, then "}".
inline constexpr std::string_view kEventEnvelopeOpen = "{\"version\":1,\"type\":\"event\",\"event\":";

// Little-endian length prefix helpers.
void store_frame_length(char* out4, uint32_t body_len);
uint32_t load_frame_length(const char* in4);

// A complete frame (length and body). Fails with "pipe frame exceeds size limit" when the
// body is longer than kMaxFrameBody.
kelvo::Result<std::string> encode_frame(std::string_view body);

// The command envelope body the application writes: {"version":1,"type":"command","command":…}.
std::string encode_command_body(const kelvo::Json& command);

// Checks a command envelope body and returns its `command` member. Errors:
//   "invalid command frame JSON: <reader error>" (syntax, depth over 128, trailing bytes, a
//   member missing or repeated, a member of the wrong type), then
//   "unsupported pipe protocol version" (version is not 1), then "expected command frame".
kelvo::Result<kelvo::Json> decode_command_body(std::string_view body);

// The application's check of an event envelope body: an object with `version` 1, `type`
// "event" and `event`; returns `event`. Errors: "invalid event frame JSON: …",
// "unsupported pipe protocol version", "expected event frame".
kelvo::Result<kelvo::Json> decode_event_body(std::string_view body);

// Blocking frame read for the application end of a descriptor (the helper's own reader is
// CommandReader). Returns the body, or nothing when the stream ends at a frame boundary.
// Errors as CommandReader's: "truncated pipe frame length", "pipe frame exceeds size limit",
// "truncated pipe frame body", "read pipe frame length: <os>", "read pipe frame body: <os>".
kelvo::Result<std::optional<std::string>> read_frame_blocking(int fd);

// Writes every byte to a blocking descriptor, retrying EINTR; EPIPE comes back as an error
// (the caller's thread never receives SIGPIPE for it). Context-free OS error.
kelvo::Status write_all_blocking(int fd, std::string_view bytes);

}  // namespace libkelvo_pipe
