// Chunk events of the refinement pipeline. They travel as event records like the others
// (see records.h); each kind has a fixed `type`, and the one optional value,
// ChunkFinalized::seam_from_byte, is written as null when absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace libkelvo_core::refined_chunk {

struct ChunkFinalized {
  static constexpr const char* kType = "chunk.finalized";
  uint32_t chunk_idx = 0;
  double audio_start_s = 0.0;  // start sample / 16000
  double audio_end_s = 0.0;
  std::string text;
  bool forced_cut = false;
  bool seam_open = false;
  std::optional<uint64_t> seam_from_byte;
  bool operator==(const ChunkFinalized&) const = default;
};

struct ChunkSeamRevision {
  static constexpr const char* kType = "chunk.seam_revision";
  uint32_t revises_chunk_idx = 0;
  uint8_t frozen_tail_word_count = 0;
  std::string revised_tail_text;
  uint64_t replace_from_byte = 0;
  std::string replacement_text;
  bool operator==(const ChunkSeamRevision&) const = default;
};

struct ChunksInvalidated {
  static constexpr const char* kType = "chunks.invalidated";
  std::string reason;
  bool operator==(const ChunksInvalidated&) const = default;
};

struct ChunksMerged {
  static constexpr const char* kType = "chunks.merged";
  uint32_t chunk_idx = 0;
  std::string merged_text;
  uint64_t replace_from_byte = 0;
  std::string replacement_text;
  bool operator==(const ChunksMerged&) const = default;
};

// Kinds in declaration order: finalized, seam revision, invalidated, merged.
using ChunkEvent = std::variant<ChunkFinalized, ChunkSeamRevision, ChunksInvalidated, ChunksMerged>;

}  // namespace libkelvo_core::refined_chunk
