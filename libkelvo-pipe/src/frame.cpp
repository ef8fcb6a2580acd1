/*
 * Converts between JSON commands or events and pipe frames, each a 4-byte little-endian body
 * length followed by the body. Decoding parses the body strictly, reads a version, a type and a
 * payload from it, and returns the payload once version and type match. The blocking helpers move
 * whole frames or buffers over a descriptor and carry on after short transfers and interrupted
 * calls.
 */
#include "libkelvo_pipe/frame.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd_util.h"

namespace libkelvo_pipe {

using kelvo::Error;
using kelvo::Json;
using kelvo::Result;
using kelvo::Status;

// The lowest byte goes first, whatever the machine's byte order: a length of 300 (0x12C) is stored
// as 2C 01 00 00.
void store_frame_length(char* out4, uint32_t body_len) {
  out4[0] = static_cast<char>(body_len & 0xFF);
  out4[1] = static_cast<char>((body_len >> 8) & 0xFF);
  out4[2] = static_cast<char>((body_len >> 16) & 0xFF);
  out4[3] = static_cast<char>((body_len >> 24) & 0xFF);
}

uint32_t load_frame_length(const char* in4) {
  // Reading through unsigned char prevents sign extension: where char is signed, a byte of 0xFF
  // would otherwise widen to 0xFFFFFFFF and spoil the higher bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(in4);
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

Result<std::string> encode_frame(std::string_view body) {
  // The check must come before the cast to 32 bits, which would silently shorten a larger size.
  if (body.size() > kMaxFrameBody) return Error::msg("pipe frame exceeds size limit");
  std::string frame(kFrameLengthBytes, '\0');
  store_frame_length(frame.data(), static_cast<uint32_t>(body.size()));
  frame.append(body);
  return frame;
}

std::string encode_command_body(const Json& command) {
  std::string body = "{\"version\":1,\"type\":\"command\",\"command\":";
  body += kelvo::write_json_compact(command);
  body += '}';
  return body;
}

namespace {


// Accepts 0 to 4294967295. A value of 4294967296 fails the range check, while -1 is not unsigned
// and gets its message from the second integer branch.
Result<uint32_t> read_version(const Json& v) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > UINT32_MAX) return Error::msg("invalid value: integer `" + std::to_string(u) + "`, expected u32");
    return static_cast<uint32_t>(u);
  }
  if (v.is_number_integer())
    return Error::msg("invalid value: integer `" + std::to_string(v.get<int64_t>()) + "`, expected u32");
  return Error::msg("invalid type: " + kelvo::describe_json_value(v) + ", expected u32");
}

Result<std::string> read_type(const Json& v) {
  if (!v.is_string()) return Error::msg("invalid type: " + kelvo::describe_json_value(v) + ", expected a string");
  return v.get<std::string>();
}

struct Envelope {
  uint32_t version = 0;
  std::string type;
  Json payload;
};

// Reads {version, type, <payload_key>} as an object (other members ignored) or as a
// three-element array, the way the envelope's record mapping does.
Result<Envelope> read_envelope(Json value, const char* payload_key, const char* struct_name) {
  Envelope env;
  if (value.is_object()) {
    bool has_version = false, has_type = false, has_payload = false;
    // Members are checked in iteration order, before the search for missing ones, so a version of
    // the wrong type is reported even when the type is absent too.
    for (auto& [key, member] : value.items()) {
      if (key == "version") {
        KELVO_ASSIGN_OR_RETURN(env.version, read_version(member));
        has_version = true;
      } else if (key == "type") {
        KELVO_ASSIGN_OR_RETURN(env.type, read_type(member));
        has_type = true;
      } else if (key == payload_key) {
        env.payload = std::move(member);
        has_payload = true;
      }
    }
    if (!has_version) return Error::msg("missing field `version`");
    if (!has_type) return Error::msg("missing field `type`");
    if (!has_payload) return Error::msg(std::string("missing field `") + payload_key + "`");
    return env;
  }
  if (value.is_array()) {
    const std::string expected = std::string("struct ") + struct_name + " with 3 elements";
    // Length and element checks alternate so that the earliest problem is reported: [1] passes the
    // version check and then fails with length 1, while ["x"] fails on its version first.
    if (value.size() < 1) return Error::msg("invalid length 0, expected " + expected);
    KELVO_ASSIGN_OR_RETURN(env.version, read_version(value[0]));
    if (value.size() < 2) return Error::msg("invalid length 1, expected " + expected);
    KELVO_ASSIGN_OR_RETURN(env.type, read_type(value[1]));
    if (value.size() < 3) return Error::msg("invalid length 2, expected " + expected);
    env.payload = std::move(value[2]);
    // Extra elements are an error here, unlike extra members in the object form.
    if (value.size() > 3)
      return Error::msg("invalid length " + std::to_string(value.size()) +
                        ", expected fewer elements in array");
    return env;
  }
  return Error::msg("invalid type: " + kelvo::describe_json_value(value) + ", expected struct " + struct_name);
}

Result<Json> decode_envelope(std::string_view body, const char* payload_key, const char* struct_name,
                             const char* want_type, const char* json_context,
                             const char* type_error) {
  // Depth limit 128 and no trailing bytes: the reader's defaults.
  kelvo::JsonParseResult parsed = kelvo::parse_json_strict(body);
  // Syntax and shape errors carry json_context. The version and type mismatches below are returned
  // without it, and the version is judged first, so a frame wrong in both reports the version.
  if (!parsed.ok) return Error::msg(parsed.error.message).context(json_context);
  Result<Envelope> env = read_envelope(std::move(parsed.value), payload_key, struct_name);
  if (!env.ok()) return std::move(env).error().context(json_context);
  if (env->version != kProtocolVersion) return Error::msg("unsupported pipe protocol version");
  if (env->type != want_type) return Error::msg(type_error);
  return std::move(env->payload);
}

}  // namespace

Result<Json> decode_command_body(std::string_view body) {
  return decode_envelope(body, "command", "CommandEnvelope", "command", "invalid command frame JSON",
                         "expected command frame");
}

Result<Json> decode_event_body(std::string_view body) {
  return decode_envelope(body, "event", "EventEnvelope", "event", "invalid event frame JSON",
                         "expected event frame");
}

namespace {
// Reads exactly `size` bytes unless the stream ends first. Returns the count read.
Result<size_t> read_full(int fd, char* out, size_t size, const char* what) {
  // End of stream is not an error here: the short count lets the caller tell a clean end (0 bytes)
  // from a cut-off one.
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, out + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os(errno, what);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}
}  // namespace

// Returns an empty optional only when the stream ends exactly between frames. Two bytes of a
// prefix, or 5 bytes of a 10-byte body, are reported as truncated.
Result<std::optional<std::string>> read_frame_blocking(int fd) {
  char len_bytes[kFrameLengthBytes];
  KELVO_ASSIGN_OR_RETURN(size_t got, read_full(fd, len_bytes, kFrameLengthBytes, "read pipe frame length"));
  if (got == 0) return std::optional<std::string>();
  if (got < kFrameLengthBytes) return Error::msg("truncated pipe frame length");
  uint32_t len = load_frame_length(len_bytes);
  // Checked before the allocation, since a corrupt prefix could announce almost 4 GiB.
  if (len > kMaxFrameBody) return Error::msg("pipe frame exceeds size limit");
  std::string body(len, '\0');
  KELVO_ASSIGN_OR_RETURN(size_t body_got, read_full(fd, body.data(), len, "read pipe frame body"));
  if (body_got < len) return Error::msg("truncated pipe frame body");
  return std::optional<std::string>(std::move(body));
}

// Expects a blocking descriptor, because EAGAIN is returned as an error like any other. After a
// failure part of the bytes may already be written, so sending the same frame again would break
// the framing.
Status write_all_blocking(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t chunk = std::min<size_t>(bytes.size() - done, 0x7FFFFFFF);
    ssize_t n = detail::write_no_sigpipe(fd, bytes.data() + done, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::os_only(errno);
    }
    if (n == 0) return Error::msg("failed to write whole buffer");
    done += static_cast<size_t>(n);
  }
  return kelvo::ok_status();
}

}  // namespace libkelvo_pipe
