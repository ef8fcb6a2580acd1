// Reading the JSON header of a safetensors file, shared by the header summary, the identity
// check of the aligned copy and the copy writer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kelvo/file_io.h"
#include "kelvo/json.h"
#include "kelvo/result.h"

namespace mlx_voxtral_realtime::darsk_backend::detail {

// The file helpers are kelvo-base's, shared with the refined model's weight readers.
using kelvo::Fd;
using kelvo::kUnexpectedEof;
using kelvo::open_read;
using kelvo::open_regular_read;
using kelvo::pread_exact;

// The largest header the readers take (the safetensors format's own limit).
inline constexpr uint64_t kMaxSafetensorsHeaderBytes = 100000000;

struct HeaderObject {
  uint64_t header_len = 0;
  kelvo::Json object;
};

// "{subject} names more than 16384 tensors, more than any model uses".
std::string too_many_tensors_text(std::string_view subject);

// Reads the 8-byte length N and the N header bytes of the open file and parses them strictly
// (a key given twice is refused) as one JSON object naming at most kelvo::kMaxModelTensors
// tensors (refused while parsing). N is checked against the file length before the buffer is
// allocated. Errors: "failed reading safetensors header length {}: {}", "failed reading
// safetensors header {}: {}", "failed parsing safetensors header {}: {}".
kelvo::Result<HeaderObject> read_safetensors_header_object(int fd, const std::filesystem::path& path);

// The `weight_map` of model.safetensors.index.json as (tensor, shard file) pairs in file order;
// a missing `weight_map` is empty; more than kelvo::kMaxModelTensors entries are refused. Errors: "failed reading sharded safetensors index {}: {}",
// "failed parsing sharded safetensors index {}: {}".
kelvo::Result<std::vector<std::pair<std::string, std::string>>> read_sharded_index_entries(
    const std::filesystem::path& index);

}  // namespace mlx_voxtral_realtime::darsk_backend::detail
