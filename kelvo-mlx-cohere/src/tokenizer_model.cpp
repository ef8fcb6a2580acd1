#include "kelvo_mlx_cohere/tokenizer_model.h"

namespace kelvo_mlx_cohere::tokenizer {
namespace {

// Protobuf wire types.
constexpr uint32_t kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5;
// ModelProto.pieces, and the piece's own fields.
constexpr uint64_t kPiecesField = 1, kPieceTextField = 1, kPieceTypeField = 3;

// A cursor over one message's bytes; `base` is the message's offset in the whole file, so that
// faults name a byte of the file.
class Fields {
 public:
  Fields(std::string_view bytes, size_t base) : bytes_(bytes), base_(base) {}

  bool done() const { return at_ == bytes_.size(); }

  struct Field {
    uint64_t number = 0;
    uint32_t wire = 0;
    uint64_t value = 0;      // varint fields
    std::string_view bytes;  // length-delimited fields
    size_t offset = 0;       // of the payload, in the file
  };

  kelvo::Result<Field> next() {
    const size_t start = at_;
    KELVO_ASSIGN_OR_RETURN(const uint64_t tag, varint());
    Field f;
    f.number = tag >> 3;
    f.wire = static_cast<uint32_t>(tag & 7);
    if (f.number == 0) return fault("field number 0", start);
    f.offset = base_ + at_;
    switch (f.wire) {
      case kVarint: {
        KELVO_ASSIGN_OR_RETURN(f.value, varint());
        return f;
      }
      case kFixed64:
        KELVO_TRY(skip(8));
        return f;
      case kFixed32:
        KELVO_TRY(skip(4));
        return f;
      case kLengthDelimited: {
        const size_t length_at = at_;
        KELVO_ASSIGN_OR_RETURN(const uint64_t n, varint());
        if (n > bytes_.size() - at_) return fault("a length past the end of its message", length_at);
        f.offset = base_ + at_;
        f.bytes = bytes_.substr(at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
        return f;
      }
      default:
        return fault("wire type " + std::to_string(f.wire), start);
    }
  }

 private:
  kelvo::Error fault(const std::string& what, size_t at) const {
    return kelvo::Error::msg("not a SentencePiece model: " + what + " at byte " + std::to_string(base_ + at));
  }

  kelvo::Result<uint64_t> varint() {
    const size_t start = at_;
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == bytes_.size()) return fault("a truncated varint", start);
      const uint8_t b = static_cast<uint8_t>(bytes_[at_++]);
      value |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return value;
    }
    return fault("a varint longer than 10 bytes", start);
  }

  kelvo::Status skip(size_t n) {
    if (n > bytes_.size() - at_) return fault("a fixed-width value past the end of its message", at_);
    at_ += n;
    return kelvo::ok_status();
  }

  std::string_view bytes_;
  size_t base_;
  size_t at_ = 0;
};

// One ModelProto.SentencePiece; a field given twice keeps its last value, as protobuf does.
kelvo::Result<ModelPiece> read_piece(std::string_view bytes, size_t offset, size_t index) {
  ModelPiece piece;
  Fields fields(bytes, offset);
  while (!fields.done()) {
    KELVO_ASSIGN_OR_RETURN(const Fields::Field f, fields.next());
    if (f.number == kPieceTextField && f.wire == kLengthDelimited) {
      if (f.bytes.size() > kMaxPieceBytes) {
        return kelvo::Error::msg("piece " + std::to_string(index) + " is " + std::to_string(f.bytes.size()) +
                                 " bytes long, above the " + std::to_string(kMaxPieceBytes) +
                                 " bytes a tokenizer piece may hold");
      }
      piece.text.assign(f.bytes);
    } else if (f.number == kPieceTypeField && f.wire == kVarint) {
      // A number outside the enum is an unknown field to protobuf: the type stays as it was.
      if (f.value >= 1 && f.value <= 6) piece.type = static_cast<PieceType>(f.value);
    }
  }
  // The trie builder throws on an empty key or a NUL byte, out of SentencePiece's load.
  if (piece.text.empty()) return kelvo::Error::msg("piece " + std::to_string(index) + " is empty");
  if (piece.text.find('\0') != std::string::npos) {
    return kelvo::Error::msg("piece " + std::to_string(index) + " holds a NUL byte");
  }
  return piece;
}

}  // namespace

bool decodes_to_text(PieceType type) {
  return type == PieceType::kNormal || type == PieceType::kUserDefined || type == PieceType::kByte;
}

kelvo::Result<std::vector<ModelPiece>> read_model_pieces(std::string_view serialized) {
  std::vector<ModelPiece> pieces;
  Fields fields(serialized, 0);
  while (!fields.done()) {
    KELVO_ASSIGN_OR_RETURN(const Fields::Field f, fields.next());
    if (f.number != kPiecesField || f.wire != kLengthDelimited) continue;
    KELVO_ASSIGN_OR_RETURN(ModelPiece piece, read_piece(f.bytes, f.offset, pieces.size()));
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace kelvo_mlx_cohere::tokenizer
