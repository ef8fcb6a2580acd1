/*
 * Turns a borrowed byte blob into checked float vectors. Archive::parse only splits the blob into
 * a JSON header and a data block; an entry is examined when Archive::tensor fetches it, so a bad
 * entry goes unnoticed until then. Decoding copies the bytes, which lets a Tensor outlive the
 * blob. Nothing is cached: fetching a name twice validates and decodes it twice.
 */
#include "kelvo_vad/archive.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

extern "C" {
// Declared as arrays so that each name is itself an address; the two bound a half-open byte range.
extern const uint8_t kelvo_vad_weights_begin[];
extern const uint8_t kelvo_vad_weights_end[];
}

namespace kelvo_vad {

using kelvo::Error;
using kelvo::Json;
using kelvo::Result;

std::span<const uint8_t> built_in_weights() {
  return {kelvo_vad_weights_begin,
          static_cast<size_t>(kelvo_vad_weights_end - kelvo_vad_weights_begin)};
}

namespace {

uint64_t read_u64_le(const uint8_t* p) {
  uint64_t v = 0;
  // Starts at the top byte, p[7]: bytes B8 04 followed by six zeros give 0x4B8 = 1208.
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

float read_f32_le(const uint8_t* p) {
  const uint32_t bits = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                        (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  float v;
  // Copies the bit pattern instead of casting the pointer, which would break the aliasing rules.
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// A JSON integer >= 0 (nlohmann keeps non-negative literals unsigned).
bool as_non_negative(const Json& v, uint64_t* out) {
  if (v.is_number_unsigned()) {
    *out = v.get<uint64_t>();
    return true;
  }
  // Accepts a signed value that is not negative; a float such as 3.0 fails both tests.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    *out = static_cast<uint64_t>(v.get<int64_t>());
    return true;
  }
  return false;
}

}  // namespace

Result<Archive> Archive::parse(std::span<const uint8_t> blob) {
  if (blob.size() < 8) {
    return Error::msg("weight archive of " + std::to_string(blob.size()) +
                      " bytes is too short for its header length");
  }
  const uint64_t header_len = read_u64_le(blob.data());
  // Subtracting cannot wrap, as the size is at least 8 here, whereas 8 + header_len could for a
  // huge length.
  if (header_len > blob.size() - 8) {
    return Error::msg("weight archive header of " + std::to_string(header_len) +
                      " bytes exceeds the archive of " + std::to_string(blob.size()) + " bytes");
  }
  const std::string_view header_text(reinterpret_cast<const char*>(blob.data() + 8), header_len);
  KELVO_ASSIGN_OR_RETURN(Json header, kelvo::read_json_strict(header_text));
  Archive archive;
  archive.header = std::move(header);
  // Tensor offsets count from here, not from the start of the blob.
  archive.data = blob.subspan(8 + header_len);
  return archive;
}

Result<Tensor> Archive::tensor(std::string_view name) const {
  const std::string n(name);
  if (!header.is_object() || !header.contains(n)) return Error::msg("missing tensor " + n);
  const Json& member = header[n];
  if (!member.is_object() || !member.contains("dtype") || !member["dtype"].is_string() ||
      member["dtype"].get_ref<const std::string&>() != "F32") {
    return Error::msg("tensor " + n + " is not F32");
  }
  if (!member.contains("shape") || !member["shape"].is_array()) {
    return Error::msg("tensor shape is missing");
  }
  Tensor t;
  for (const Json& dim : member["shape"]) {
    uint64_t d = 0;
    if (!as_non_negative(dim, &d)) return Error::msg("invalid tensor dimension");
    t.shape.push_back(d);
  }
  if (!member.contains("data_offsets") || !member["data_offsets"].is_array()) {
    return Error::msg("tensor offsets are missing");
  }
  const Json& offsets = member["data_offsets"];
  if (offsets.size() != 2) return Error::msg("tensor " + n + " has invalid offsets");
  uint64_t start = 0;
  uint64_t end = 0;
  if (!as_non_negative(offsets[0], &start)) return Error::msg("invalid tensor start");
  if (!as_non_negative(offsets[1], &end)) return Error::msg("invalid tensor end");
  // With both tests passed, end - start cannot wrap and the range lies inside data.
  if (start > end || end > data.size()) return Error::msg("tensor " + n + " exceeds model data");
  if ((end - start) % 4 != 0) return Error::msg("tensor " + n + " has invalid F32 data");

  const size_t count = (end - start) / 4;
  // An empty shape keeps the product 1 and so needs exactly four bytes; a zero dimension needs an
  // empty range.
  uint64_t product = 1;
  bool overflow = false;
  for (uint64_t d : t.shape) {
    // Without this test, [2^32, 2^32] would wrap to 0 and match an empty range.
    if (d != 0 && product > std::numeric_limits<uint64_t>::max() / d) overflow = true;
    product *= d;
  }
  // Checked before decoding so that a bad shape costs no copy; the result is the same.
  if (overflow || product != count) {
    return Error::msg("tensor " + n + " shape does not match its data");
  }
  t.values.resize(count);
  const uint8_t* p = data.data() + start;
  for (size_t i = 0; i < count; ++i) t.values[i] = read_f32_le(p + 4 * i);
  return t;
}

Result<std::vector<float>> tensor_values(const Archive& archive, std::string_view name,
                                         std::span<const uint64_t> expected_shape) {
  KELVO_ASSIGN_OR_RETURN(Tensor t, archive.tensor(name));
  // Sizes are compared first because std::equal reads as many expected dimensions as t.shape has.
  if (t.shape.size() != expected_shape.size() ||
      !std::equal(t.shape.begin(), t.shape.end(), expected_shape.begin())) {
    return Error::msg("tensor " + std::string(name) + " has an unexpected shape");
  }
  // A member of a local is not moved implicitly on return, so std::move avoids a copy.
  return std::move(t.values);
}

}  // namespace kelvo_vad
