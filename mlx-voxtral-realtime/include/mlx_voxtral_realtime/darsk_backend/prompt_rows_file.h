// The kept prompt rows on disk: "{stem}.prompt-rows" beside a draft weight file holds the KV rows
// of the prompt positions every recording starts with (the start token and the left pad's
// silence), so that no process prefills them again (see prompt_rows_format.md). The file is tied
// to the weight file's size and modification time as the aligned copy is, and checked whole
// (SHA-256) before anything in it is used; a file that is absent, short, corrupt, stale or made
// by other kernels reads as nothing and is written anew. The weights always win: the rows are
// used only where the ids and the audio rows they were made from are the current ones.
//
// No state between calls; safe from any thread. Two processes writing the same file use
// different temporary files and the last rename wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kelvo/result.h"
#include "mlx_voxtral_realtime/darsk_backend/aligned_copy.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"

namespace mlx_voxtral_realtime::darsk_backend {

// Files past this size are refused before they are read (the real-size model's file is 3.8 MB).
inline constexpr uint64_t kPromptRowsFileMaxBytes = 256ull * 1024 * 1024;

// consolidated.safetensors -> consolidated.prompt-rows; other names get ".prompt-rows" appended.
// Nothing for a sharded index (its shards have no one identity).
std::optional<std::filesystem::path> prompt_rows_file_path(const std::filesystem::path& weights);

// The rows of the file when it is whole, made for `weights` as it is now and for `kernels`;
// nothing otherwise, with the reason in `why` when given ("absent", "stale", "corrupt: …").
std::optional<NativePromptRows> read_prompt_rows_file(const std::filesystem::path& file,
                                                      const MmapAlignedSourceIdentity& weights,
                                                      const std::string& kernels, std::string* why = nullptr);

// Writes the rows through a temporary file beside `file` (".{name}.tmp-{pid}"), synced, renamed
// into place, the directory synced; on failure the temporary file is removed and `file` is left
// as it was.
kelvo::Status write_prompt_rows_file(const std::filesystem::path& file, const NativePromptRows& rows,
                                     const MmapAlignedSourceIdentity& weights);

}  // namespace mlx_voxtral_realtime::darsk_backend
