/*
 * Builds a safetensors file in two stages. One shared layout step orders the tensors, assigns
 * their offsets and pads the JSON header; the length query and the writer both use it, so they
 * agree for the same input. The writer then emits the length, the header and the data in that same
 * order.
 */
#include "kelvo_testsupport/safetensors_writer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "kelvo/json.h"

namespace kelvo_testsupport {
namespace {

namespace fs = std::filesystem;
using kelvo::Json;

// Used only to order tensors, not to check byte counts; a type not listed, such as F32, counts as
// 4.
size_t dtype_bytes(const std::string& dtype) {
  if (dtype == "U8" || dtype == "I8" || dtype == "BOOL") return 1;
  if (dtype == "BF16" || dtype == "F16" || dtype == "U16" || dtype == "I16") return 2;
  if (dtype == "U64" || dtype == "I64" || dtype == "F64") return 8;
  return 4;
}

}  // namespace

uint16_t float_to_bf16(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  // Tested before rounding, since the carry could destroy a NaN: 0x7FFFFFFF would become 0x8000,
  // negative zero.
  if (std::isnan(value)) return 0x7FC0;
  // Adding the lowest kept bit sends ties to even: 0x3F808000 gives 0x3F80, while 0x3F818000 gives
  // 0x3F82.
  bits += 0x7FFF + ((bits >> 16) & 1);
  return static_cast<uint16_t>(bits >> 16);
}

namespace {

// The ordered tensors and the padded header text of a file.
kelvo::Result<std::pair<std::vector<const TensorData*>, std::string>> safetensors_layout(
    const std::vector<TensorData>& tensors, const SafetensorsWriteOptions& options) {
  // These point into the caller's vector, which must outlive the layout.
  std::vector<const TensorData*> order;
  for (const auto& t : tensors) order.push_back(&t);
  std::stable_sort(order.begin(), order.end(), [](const TensorData* a, const TensorData* b) {
    const size_t sa = dtype_bytes(a->dtype);
    const size_t sb = dtype_bytes(b->dtype);
    return sa != sb ? sa > sb : a->name < b->name;
  });
  Json header = Json::object();
  if (!options.metadata.empty()) {
    Json meta = Json::object();
    for (const auto& [k, v] : options.metadata) meta[k] = v;
    header["__metadata__"] = meta;
  }
  uint64_t offset = 0;
  for (const TensorData* t : order) {
    std::pair<uint64_t, uint64_t> range{offset, offset + t->bytes.size()};
    // Only the header entry changes; offset still advances by the real byte count.
    if (auto it = options.data_offsets.find(t->name); it != options.data_offsets.end()) range = it->second;
    header[t->name] = Json{{"dtype", t->dtype}, {"shape", t->shape},
                           {"data_offsets", Json::array({range.first, range.second})}};
    offset += t->bytes.size();
  }
  std::string text = kelvo::write_json_compact(header);
  // A fixed length takes precedence over both misaligned and data_start_alignment.
  if (options.header_length) {
    if (text.size() > *options.header_length) {
      return kelvo::Error::msg("safetensors header of " + std::to_string(text.size()) +
                               " bytes does not fit in " + std::to_string(*options.header_length));
    }
    text.resize(*options.header_length, ' ');
  } else if (options.misaligned) {
    while ((8 + text.size()) % 8 != 1) text.push_back(' ');
  } else {
    const uint64_t align = std::max<uint64_t>(options.data_start_alignment, 1);
    // The outer modulo avoids a full extra block when already aligned. With align 8, 61 bytes of
    // text get 3 spaces, so data starts at 72.
    text.append((align - (8 + text.size()) % align) % align, ' ');
  }
  return std::make_pair(std::move(order), std::move(text));
}

}  // namespace

kelvo::Result<uint64_t> safetensors_header_length(const std::vector<TensorData>& tensors,
                                                  const SafetensorsWriteOptions& options) {
  KELVO_ASSIGN_OR_RETURN(auto layout, safetensors_layout(tensors, options));
  return static_cast<uint64_t>(layout.second.size());
}

kelvo::Status write_safetensors(const fs::path& path, const std::vector<TensorData>& tensors,
                                const SafetensorsWriteOptions& options) {
  KELVO_ASSIGN_OR_RETURN(auto layout, safetensors_layout(tensors, options));
  const auto& [order, text] = layout;
  std::string bytes(8, '\0');
  const uint64_t n = text.size();
  // Stores the length lowest byte first, whatever the host's byte order.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), 8);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  for (const TensorData* t : order) out.write(t->bytes.data(), static_cast<std::streamsize>(t->bytes.size()));
  // Closing flushes buffered data, so the check below also catches a late write failure.
  out.close();
  if (!out) return kelvo::Error::msg("failed writing " + path.string());
  return kelvo::ok_status();
}

}  // namespace kelvo_testsupport
