// tokenizer.model read as protobuf fields before SentencePiece sees it: the list of pieces (text
// and type) that a load checks. SentencePiece's unigram loader builds a trie that recurses once
// per byte of the longest piece, so a hostile piece of ~110 KB overflows the loading thread's
// stack; the pieces are bounded here first. The bytes are described in tokenizer_model_format.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/result.h"

namespace kelvo_mlx_cohere::tokenizer {

// The longest piece a tokenizer.model may hold. SentencePiece's trainer makes pieces of at most
// 512 characters (max_sentencepiece_length; 16 by default), 2048 bytes of UTF-8; real models'
// pieces are a few hundred bytes at most. The trie build's recursion at this depth takes a few
// hundred kilobytes of stack.
inline constexpr size_t kMaxPieceBytes = 4096;

// SentencePiece's piece types (ModelProto.SentencePiece.Type).
enum class PieceType : uint32_t {
  kNormal = 1,
  kUnknown = 2,
  kControl = 3,
  kUserDefined = 4,
  kUnused = 5,
  kByte = 6,
};

struct ModelPiece {
  std::string text;
  // Absent, or a number outside the enum: kNormal, as SentencePiece's own parser reads it.
  PieceType type = PieceType::kNormal;
};

// Whether SentencePiece decodes the piece to text of its own (normal, user-defined and byte
// pieces); control, unknown and unused pieces give none ("⁇" for unknown is not text).
bool decodes_to_text(PieceType type);

// The pieces of a serialized SentencePiece model, in id order. Errors: "piece {i} is {n} bytes
// long, above the 4096 bytes a tokenizer piece may hold"; "piece {i} is empty" and "piece {i}
// holds a NUL byte" (SentencePiece's trie builder throws out of its load on either); "not a
// SentencePiece model: {what} at byte {offset}" for bytes that are not protobuf fields (a
// truncated varint or length, a length past the end, a group or field number 0).
kelvo::Result<std::vector<ModelPiece>> read_model_pieces(std::string_view serialized);

}  // namespace kelvo_mlx_cohere::tokenizer
