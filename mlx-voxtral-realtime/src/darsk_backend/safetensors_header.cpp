/*
 * Reads the two JSON sources that say which tensors a model has: the length-prefixed header at the
 * front of a safetensors file, and the weight map of a sharded index. Both readers bound the byte
 * count before parsing, cap the object members during parsing, and check the JSON shape before
 * handing data on. A failure comes back as an Error whose text carries the displayed path and says
 * whether reading or parsing failed.
 */
#include "darsk_backend/safetensors_header.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "json_decode.h"
#include "kelvo/model_limits.h"
#include "mlx_voxtral_realtime/config.h"

namespace mlx_voxtral_realtime::darsk_backend::detail {

std::string too_many_tensors_text(std::string_view subject) {
  return std::string(subject) + " names more than " + std::to_string(kelvo::kMaxModelTensors) +
         " tensors, more than any model uses";
}

// The descriptor stays the caller's: no path here closes it, and reads use explicit offsets 0 and
// 8.
kelvo::Result<HeaderObject> read_safetensors_header_object(int fd,
                                                           const std::filesystem::path& path) {
  const std::string shown = mlx_voxtral_realtime::detail::display_path(path);
  unsigned char len_bytes[8];
  if (auto st = pread_exact(fd, len_bytes, 8, 0); !st.ok()) {
    return kelvo::Error::msg("failed reading safetensors header length " + shown + ": " +
                             st.error().to_string());
  }
  uint64_t n = 0;
  // The length is stored little-endian, so the loop starts at the highest byte. Bytes 10 01
  // followed by six zeros (hex) give 0x01 after i = 1 and 0x0110 = 272 after i = 0.
  for (int i = 7; i >= 0; --i) n = (n << 8) | len_bytes[i];

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return kelvo::Error::msg("failed reading safetensors header " + shown + ": " +
                             kelvo::Error::os_only(errno).to_string());
  }
  // Testing for fewer than 8 bytes first keeps the subtraction from wrapping. A file of 100 bytes
  // can hold a header of at most 92.
  const uint64_t file_len = static_cast<uint64_t>(st.st_size);
  // Never allocate more than the file can hold, nor more than a header needs.
  if (file_len < 8 || n > file_len - 8) {
    return kelvo::Error::msg("failed reading safetensors header " + shown + ": " +
                             std::string(kUnexpectedEof));
  }
  // A weight file of many gigabytes would let an absurd length through the check above, so a fixed
  // ceiling applies as well.
  if (n > kMaxSafetensorsHeaderBytes) {
    return kelvo::Error::msg("failed reading safetensors header " + shown + ": header of " + std::to_string(n) +
                             " bytes is larger than the " + std::to_string(kMaxSafetensorsHeaderBytes) +
                             " bytes allowed");
  }
  std::string text(static_cast<size_t>(n), '\0');
  if (auto r = pread_exact(fd, text.data(), text.size(), 8); !r.ok()) {
    return kelvo::Error::msg("failed reading safetensors header " + shown + ": " +
                             r.error().to_string());
  }
  kelvo::JsonReadOptions options;
  options.max_object_members = kelvo::kMaxModelTensors + 1;  // and "__metadata__"
  kelvo::JsonParseResult parsed = kelvo::parse_json_strict(text, options);
  // Evaluated only after is_object() has held, because the member count means tensors only for an
  // object.
  const auto tensor_count = [&] { return parsed.value.size() - (parsed.value.contains("__metadata__") ? 1 : 0); };
  // The count can be exceeded in two ways. The parser stops by itself past its limit, which has
  // room for one extra member; a header that fills that room without "__metadata__" parses fine
  // but holds one tensor too many, and is caught by the count.
  if (parsed.ok ? parsed.value.is_object() && tensor_count() > kelvo::kMaxModelTensors
                : parsed.error.kind == kelvo::JsonErrorKind::kTooManyMembers) {
    return kelvo::Error::msg("failed parsing safetensors header " + shown + ": " + too_many_tensors_text("it"));
  }
  if (!parsed.ok) {
    return kelvo::Error::msg("failed parsing safetensors header " + shown + ": " +
                             parsed.error.message);
  }
  if (!parsed.value.is_object()) {
    return kelvo::Error::msg("failed parsing safetensors header " + shown + ": " +
                             mlx_voxtral_realtime::detail::invalid_type(parsed.value, "a map").message());
  }
  // The length travels with the object because the tensor data starts at byte 8 + n of the file.
  return HeaderObject{n, std::move(parsed.value)};
}

kelvo::Result<std::vector<std::pair<std::string, std::string>>> read_sharded_index_entries(
    const std::filesystem::path& index) {
  auto text = mlx_voxtral_realtime::detail::read_model_text_file(index, config::kMaxShardedIndexBytes);
  if (!text.ok()) {
    return kelvo::Error::msg("failed reading sharded safetensors index " + mlx_voxtral_realtime::detail::display_path(index) + ": " +
                             text.error().to_string());
  }
  auto fail = [&](const std::string& why) {
    return kelvo::Error::msg("failed parsing sharded safetensors index " + mlx_voxtral_realtime::detail::display_path(index) + ": " + why);
  };
  kelvo::JsonReadOptions options;
  // No spare member here, unlike the header reader: weight_map holds tensor names only.
  options.max_object_members = kelvo::kMaxModelTensors;
  kelvo::JsonParseResult parsed = kelvo::parse_json_strict(*text, options);
  if (!parsed.ok && parsed.error.kind == kelvo::JsonErrorKind::kTooManyMembers) {
    return fail("its weight_map or another object has more than " + std::to_string(kelvo::kMaxModelTensors) +
                " members, more than any model uses");
  }
  if (!parsed.ok) return fail(parsed.error.message);
  if (!parsed.value.is_object()) {
    return fail(mlx_voxtral_realtime::detail::invalid_type(parsed.value, "struct SafeTensorShardedIndex").message());
  }
  std::vector<std::pair<std::string, std::string>> entries;
  auto map = parsed.value.find("weight_map");
  // A null map is treated like a missing one: success with no entries, not an error.
  if (map == parsed.value.end() || map->is_null()) return entries;
  if (!map->is_object()) return fail(mlx_voxtral_realtime::detail::invalid_type(*map, "a map").message());
  for (auto it = map->begin(); it != map->end(); ++it) {
    // One value that is not a string fails the whole read, and the pairs gathered so far are
    // dropped.
    if (!it->is_string()) return fail(mlx_voxtral_realtime::detail::invalid_type(*it, "a string").message());
    entries.emplace_back(it.key(), it->get<std::string>());
  }
  return entries;
}

}  // namespace mlx_voxtral_realtime::darsk_backend::detail
