/*
 * Damages one aspect of a written model folder, chosen by a fault name. apply_refined_folder_fault
 * dispatches to a few families of helpers: JSON edits, tensor edits, raw header edits, tokenizer
 * piece edits and replacement of a file by something else. Most edits read the whole file, change
 * it in memory and write it back only if the edit succeeded. Tensor edits go through
 * write_safetensors and give a consistent layout, while faults of the layout itself use
 * read_weights and write_weights. Piece edits walk the protobuf bytes with ProtoReader.
 */
#include <sentencepiece_processor.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

#include "kelvo/file_io.h"
#include "kelvo/json.h"
#include "kelvo_mlx_cohere/tensor_names.h"
#include "kelvo_mlx_cohere_testsupport/quant6.h"
#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"
#include "kelvo_testsupport/safetensors_writer.h"

namespace kelvo_testsupport {
namespace {

namespace fs = std::filesystem;
namespace names = kelvo_mlx_cohere::tensor_names;
using kelvo::Json;

kelvo::Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kelvo::Error::msg("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

kelvo::Status write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so the check below also catches a write that fails only at that
  // point.
  out.close();
  if (!out) return kelvo::Error::msg("cannot write " + path.string());
  return kelvo::ok_status();
}

// The file is written only after `edit` returns OK, so a refused edit leaves it as it was.
kelvo::Status edit_json(const fs::path& path, const std::function<kelvo::Status(Json&)>& edit) {
  KELVO_ASSIGN_OR_RETURN(std::string text, read_file(path));
  KELVO_ASSIGN_OR_RETURN(Json doc, kelvo::read_json_strict(text));
  KELVO_TRY(edit(doc));
  return write_file(path, kelvo::write_json_pretty(doc) + "\n");
}

// A weights file taken apart: its header (key order kept) and its data section.
struct WeightsFile {
  // The data_offsets of an entry count from the start of `data`, not from the start of the file.
  Json header;
  std::string data;
};

kelvo::Result<WeightsFile> read_weights(const fs::path& path) {
  KELVO_ASSIGN_OR_RETURN(std::string raw, read_file(path));
  if (raw.size() < 8) return kelvo::Error::msg("short weights file");
  // The file starts with an 8-byte little-endian length n, then n bytes of JSON, then the data:
  // with n = 100 the data begins at file byte 108. The length must lie within the file.
  const uint64_t n = kelvo::load_u64_le(reinterpret_cast<const unsigned char*>(raw.data()));
  KELVO_ASSIGN_OR_RETURN(Json header, kelvo::read_json_strict(std::string_view(raw).substr(8, n)));
  return WeightsFile{std::move(header), raw.substr(8 + n)};
}

// Writes `file` with its header length field `length_delta` away from the JSON text's own length
// (the text ends with one space, so a length one short still reads as JSON).
kelvo::Status write_weights(const fs::path& path, const WeightsFile& file, int64_t length_delta = 0) {
  const std::string text = kelvo::write_json_compact(file.header) + " ";
  unsigned char length[8];
  // With 501 bytes of text and a delta of -1 the field says 500, so a reader starts the data
  // section at the trailing space and finds each tensor one byte early.
  kelvo::store_u64_le(static_cast<uint64_t>(static_cast<int64_t>(text.size()) + length_delta), length);
  return write_file(path, std::string(reinterpret_cast<const char*>(length), 8) + text + file.data);
}

// The tensors of `file`, for rewriting through write_safetensors.
std::vector<TensorData> tensors_of(const WeightsFile& file) {
  std::vector<TensorData> out;
  for (auto it = file.header.begin(); it != file.header.end(); ++it) {
    // The metadata entry has no dtype, shape or offsets; edit_tensors supplies fresh metadata when
    // writing.
    if (it.key() == "__metadata__") continue;
    const uint64_t start = (*it)["data_offsets"][0].get<uint64_t>();
    const uint64_t end = (*it)["data_offsets"][1].get<uint64_t>();
    // Each tensor gets its own copy of its bytes, so an edit can resize one without moving the
    // others.
    out.push_back(TensorData{it.key(), (*it)["dtype"].get<std::string>(),
                             (*it)["shape"].get<std::vector<int64_t>>(), file.data.substr(start, end - start)});
  }
  return out;
}

// TensorData holds no offsets, so the data section is laid out anew from the edited list. A fault
// in the offsets or the header length cannot be made this way and has to use write_weights.
kelvo::Status edit_tensors(const fs::path& path, const std::function<kelvo::Status(std::vector<TensorData>&)>& edit) {
  KELVO_ASSIGN_OR_RETURN(WeightsFile file, read_weights(path));
  std::vector<TensorData> tensors = tensors_of(file);
  KELVO_TRY(edit(tensors));
  SafetensorsWriteOptions options;
  options.metadata = {{"format", "mlx"}};
  return write_safetensors(path, tensors, options);
}

// The pointer goes into the vector, so it must not be used after a tensor is added or erased.
// Absent names give null, which callers turn into an error.
TensorData* find(std::vector<TensorData>& tensors, const std::string& name) {
  for (TensorData& t : tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

void erase(std::vector<TensorData>& tensors, const std::string& name) {
  std::erase_if(tensors, [&](const TensorData& t) { return t.name == name; });
}

// `prefix` as a dense F16 [out, in] matrix of small values, its 6-bit companions gone.
void dense_matrix(std::vector<TensorData>& tensors, const std::string& prefix, int64_t out, int64_t in) {
  // Scales or biases left beside a dense weight would describe codes that are gone. Erasing an
  // absent name does nothing, so an already dense matrix works too. A linear's own ".bias" is a
  // different tensor and stays.
  erase(tensors, prefix + ".weight");
  erase(tensors, prefix + ".scales");
  erase(tensors, prefix + ".biases");
  // Two bytes per F16 value: a 128 by 64 matrix takes 16384 bytes.
  std::string bytes(static_cast<size_t>(out * in) * 2, '\0');
  const uint16_t small = float_to_f16(0.01f);
  for (size_t i = 0; i < bytes.size(); i += 2) std::memcpy(bytes.data() + i, &small, 2);
  tensors.push_back(TensorData{prefix + ".weight", "F16", {out, in}, std::move(bytes)});
}

// The norm's weight cut to its first `n` values.
kelvo::Status cut_norm(std::vector<TensorData>& tensors, const std::string& name, int64_t n) {
  TensorData* t = find(tensors, name);
  // The dtype check guarantees two bytes per value, which the resize below relies on.
  if (t == nullptr || t->dtype != "F16") return kelvo::Error::msg("no F16 tensor " + name);
  // Shape and byte count change together, so the file stays well formed and only the width
  // disagrees with the configuration. For n = 64 that is 128 bytes; for n = 0 the tensor is empty
  // but still listed.
  t->shape = {n};
  t->bytes.resize(static_cast<size_t>(n) * 2);
  return kelvo::ok_status();
}

// The old entry has to go first, because mkfifo and symlink creation fail on an existing path. The
// removal's own error is dropped; for those two a leftover then shows up as the error of `make`.
kelvo::Status replace_with(const fs::path& path, const std::function<kelvo::Status(const fs::path&)>& make) {
  std::error_code ec;
  fs::remove_all(path, ec);
  return make(path);
}

// Opening a FIFO for reading normally blocks until a writer opens it, and nothing here does, so a
// loader that simply opens the path would wait.
kelvo::Status make_fifo(const fs::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) return kelvo::Error::os(errno, "mkfifo " + path.string());
  return kelvo::ok_status();
}

kelvo::Status make_symlink(const fs::path& target, const fs::path& path) {
  std::error_code ec;
  fs::create_symlink(target, path, ec);
  if (ec) return kelvo::Error::msg("cannot link " + path.string() + ": " + ec.message());
  return kelvo::ok_status();
}

// Grows the file by `bytes` without writing them (a sparse tail).
kelvo::Status grow_sparse(const fs::path& path, uint64_t bytes) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) return kelvo::Error::msg("cannot size " + path.string());
  // The added range reads as zeros; on a file system that supports holes it takes almost no disk
  // space.
  fs::resize_file(path, size + bytes, ec);
  if (ec) return kelvo::Error::msg("cannot grow " + path.string() + ": " + ec.message());
  return kelvo::ok_status();
}

// `keys` is a path from the outermost object inwards: {"encoder", "n_layers"} sets
// doc["encoder"]["n_layers"].
kelvo::Status set_config(const fs::path& dir, const std::vector<std::string>& keys, Json value) {
  return edit_json(dir / "config.json", [&](Json& doc) -> kelvo::Status {
    Json* at = &doc;
    // Steps down one level per key, so after the loop `at` points at the value to replace.
    for (const std::string& k : keys) at = &(*at)[k];
    *at = std::move(value);
    return kelvo::ok_status();
  });
}

// The first two keys of the path to a decoder setting; decoder_key appends the third.
const std::string kDecoderConfig[] = {"transf_decoder", "config_dict"};

// tokenizer.model as protobuf fields (a serialized SentencePiece ModelProto): field 1 of the
// model is one piece message each, whose field 1 is the piece's text and field 3 its type.
class ProtoReader {
 public:
  // Only a view is kept, and the views returned by next() point into the same buffer, so that
  // buffer must outlive both.
  explicit ProtoReader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return at_ >= bytes_.size(); }
  // The next field: its tag and the whole field's bytes (tag included) in `raw`; `payload` holds
  // a length-delimited field's bytes, `value` a varint's.
  kelvo::Status next(uint64_t& tag, std::string_view& raw, std::string_view& payload, uint64_t& value) {
    // Remembered so that `raw` can include the tag, which lets callers copy an untouched field
    // verbatim.
    const size_t start = at_;
    KELVO_TRY(varint(tag));
    payload = {};
    value = 0;
    // The low three bits of a tag are the wire type and the rest is the field number: 10 is field
    // 1, length-delimited, and 24 is field 3, varint.
    switch (tag & 7) {
      case 0: KELVO_TRY(varint(value)); break;
      // Fixed-width fields are skipped without a bounds check here; the test after the switch
      // catches a position past the end.
      case 1: at_ += 8; break;
      case 5: at_ += 4; break;
      case 2: {
        uint64_t n = 0;
        KELVO_TRY(varint(n));
        // Compared with the bytes left rather than by adding n to the position, since a huge n
        // could wrap the sum around.
        if (n > bytes_.size() - at_) return kelvo::Error::msg("length past the end");
        payload = bytes_.substr(at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
        break;
      }
      default: return kelvo::Error::msg("unexpected wire type");
    }
    // Must come before the substr below, so that `raw` is never cut short silently.
    if (at_ > bytes_.size()) return kelvo::Error::msg("field past the end");
    raw = bytes_.substr(start, at_ - start);
    return kelvo::ok_status();
  }

 private:
  // Each byte gives 7 bits, lowest first, and its top bit says whether another follows: AC 02 is
  // 44 + (2 << 7) = 300. More than ten bytes is an error.
  kelvo::Status varint(uint64_t& out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= bytes_.size()) return kelvo::Error::msg("truncated varint");
      const uint8_t b = static_cast<uint8_t>(bytes_[at_++]);
      out |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) return kelvo::ok_status();
    }
    return kelvo::Error::msg("long varint");
  }

  std::string_view bytes_;
  size_t at_ = 0;
};

// The inverse of ProtoReader::varint: 300 becomes AC 02, and 0 still writes one byte.
void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// Rewrites every piece of tokenizer.model through `edit` (id, text, type); the model's other
// fields and each piece's score are kept byte for byte.
kelvo::Status edit_pieces(const fs::path& path, const std::function<void(size_t, std::string&, uint64_t&)>& edit) {
  // Builds the whole new model in memory, so a parse error on the way leaves the file alone.
  KELVO_ASSIGN_OR_RETURN(std::string model, read_file(path));
  std::string out;
  ProtoReader fields(model);
  // Counts piece fields only; a piece's id is its position among them.
  size_t id = 0;
  while (!fields.done()) {
    uint64_t tag = 0, value = 0;
    std::string_view raw, payload;
    KELVO_TRY(fields.next(tag, raw, payload, value));
    // Anything but field 1 of length-delimited type is copied with its tag, unchanged.
    if (tag != ((1 << 3) | 2)) {
      out += raw;
      continue;
    }
    std::string text, kept;
    // A piece message may leave its type out; it then counts as 1, SentencePiece's normal type.
    uint64_t type = 1;
    ProtoReader piece(payload);
    while (!piece.done()) {
      uint64_t ptag = 0, pvalue = 0;
      std::string_view praw, ppayload;
      KELVO_TRY(piece.next(ptag, praw, ppayload, pvalue));
      if (ptag == ((1 << 3) | 2)) {
        text = std::string(ppayload);
      } else if (ptag == (3 << 3)) {
        type = pvalue;
      } else {
        // Collects the piece's remaining fields, the score among them, with their tags.
        kept += praw;
      }
    }
    edit(id++, text, type);
    std::string body;
    // The text comes first, then the kept fields, then the type; protobuf parsers accept fields in
    // any order. The type is written even if the piece had none.
    put_varint(body, (1 << 3) | 2);
    put_varint(body, text.size());
    body += text;
    body += kept;
    put_varint(body, 3 << 3);
    put_varint(body, type);
    put_varint(out, tag);
    // The lengths are encoded afresh because the text may have changed size: 120,000 needs a
    // three-byte varint where a short piece needs one.
    put_varint(out, body.size());
    out += body;
  }
  return write_file(path, out);
}

// Every element of the F16 tensor `name` set to the half-precision bits `bits`.
kelvo::Status fill_f16(std::vector<TensorData>& tensors, const std::string& name, uint16_t bits) {
  // A missing tensor or another dtype is an error, so a fault cannot pass as applied when nothing
  // was changed.
  TensorData* t = find(tensors, name);
  if (t == nullptr || t->dtype != "F16") return kelvo::Error::msg("no F16 tensor " + name);
  for (size_t i = 0; i + 1 < t->bytes.size(); i += 2) std::memcpy(t->bytes.data() + i, &bits, 2);
  return kelvo::ok_status();
}

// Both have all five exponent bits set; a zero fraction means infinity and a non-zero one NaN.
constexpr uint16_t kF16NaN = 0x7E00, kF16Infinity = 0x7C00;

// The pieces of tokenizer.model in id order, as SentencePiece reads them.
kelvo::Result<std::vector<std::string>> tokenizer_pieces(const fs::path& path) {
  // Asks SentencePiece itself, so the ids and texts are the ones its processor reports.
  sentencepiece::SentencePieceProcessor sp;
  if (const auto st = sp.Load(path.native()); !st.ok()) {
    return kelvo::Error::msg("cannot load " + path.string() + ": " + st.ToString());
  }
  std::vector<std::string> pieces;
  for (int id = 0; id < sp.GetPieceSize(); ++id) pieces.push_back(sp.IdToPiece(id));
  return pieces;
}

}  // namespace

// Fields are copied whole, tag included, so either part can be joined with others as valid
// protobuf. The result owns its bytes and does not depend on `serialized` afterwards.
kelvo::Result<TokenizerModelParts> split_tokenizer_model(std::string_view serialized) {
  TokenizerModelParts parts;
  ProtoReader fields(serialized);
  while (!fields.done()) {
    uint64_t tag = 0, value = 0;
    std::string_view raw, payload;
    KELVO_TRY(fields.next(tag, raw, payload, value));
    (tag == ((1 << 3) | 2) ? parts.pieces : parts.rest) += raw;
  }
  return parts;
}

// The piece keeps its score and type. An id beyond the last piece matches nothing, and the call
// still returns OK.
kelvo::Status set_tokenizer_piece(const fs::path& tokenizer_model, uint32_t id, const std::string& text) {
  return edit_pieces(tokenizer_model, [&](size_t i, std::string& piece, uint64_t&) {
    if (i == id) piece = text;
  });
}

// Compares the name with one fault after another and returns at the first match; an unknown name
// changes nothing and ends in an error. The literal widths and layer numbers below fit the default
// dimensions only. Most faults expect the folder still intact, since they read and parse the file
// they damage.
kelvo::Status apply_refined_folder_fault(const TinyRefinedModelInfo& info, std::string_view fault) {
  const fs::path& dir = info.dir;
  const fs::path& weights = info.weights_path;
  const std::string layer0 = names::decoder_layer(0);
  const std::string f(fault);
  auto decoder_key = [&](const char* key, Json value) {
    return set_config(dir, {kDecoderConfig[0], kDecoderConfig[1], key}, std::move(value));
  };
  // The shifts are done in uint64_t because 1 << 57 does not fit an int.
  if (f == "max-sequence-length-2^57+1") return decoder_key("max_sequence_length", (uint64_t{1} << 57) + 1);
  if (f == "max-sequence-length-2^31") return decoder_key("max_sequence_length", uint64_t{1} << 31);
  if (f == "max-sequence-length-10") return decoder_key("max_sequence_length", 10);
  // UINT64_MAX is 2^64 - 1, so this is the 2^64 - 2 of the fault's name.
  if (f == "n-fft-2^64-2") return set_config(dir, {"preprocessor", "n_fft"}, UINT64_MAX - 1);
  if (f == "n-fft-2^31") return set_config(dir, {"preprocessor", "n_fft"}, uint64_t{1} << 31);
  if (f == "features-2^31") return set_config(dir, {"preprocessor", "features"}, uint64_t{1} << 31);
  if (f == "decoder-fewer-layers") return decoder_key("num_layers", 1);
  if (f == "encoder-fewer-layers") return set_config(dir, {"encoder", "n_layers"}, 1);
  if (f == "inner-size-other") return decoder_key("inner_size", 512);
  if (f == "conv-kernel-other") return set_config(dir, {"encoder", "conv_kernel_size"}, 7);
  // Both counts change together, so the configuration agrees with itself and disagrees only with
  // the weights and the tokenizer.
  if (f == "vocab-size-other") {
    KELVO_TRY(set_config(dir, {"vocab_size"}, 100));
    return set_config(dir, {"head", "num_classes"}, 100);
  }
  if (f == "bits-260") return set_config(dir, {"quantization", "bits"}, 260);
  if (f == "bits-262") return set_config(dir, {"quantization", "bits"}, 262);
  if (f == "decoder-norm-empty") {
    return edit_tensors(weights, [](auto& t) { return cut_norm(t, std::string(names::kEmbeddingNorm) + ".weight", 0); });
  }
  if (f == "decoder-norm-1") {
    return edit_tensors(weights, [&](auto& t) { return cut_norm(t, layer0 + ".layer_norm_1.weight", 1); });
  }
  if (f == "decoder-norm-64") {
    return edit_tensors(weights, [](auto& t) { return cut_norm(t, std::string(names::kFinalNorm) + ".bias", 64); });
  }
  if (f == "encoder-norm-1") {
    return edit_tensors(weights, [](auto& t) { return cut_norm(t, names::encoder_layer(0) + ".norm_out.bias", 1); });
  }
  if (f == "embedding-wider") {
    return edit_tensors(weights, [&](auto& t) {
      // The row count stays at the vocabulary size, so only the width is wrong.
      dense_matrix(t, std::string(names::kTokenEmbedding), info.vocab_size, 256);
      return kelvo::ok_status();
    });
  }
  if (f == "linear-input-width") {
    return edit_tensors(weights, [&](auto& t) {
      // The 128 outputs are kept and only the input side is halved.
      dense_matrix(t, layer0 + ".second_sub_layer.key_net", 128, 64);
      return kelvo::ok_status();
    });
  }
  if (f == "linear-output-width") {
    return edit_tensors(weights, [](auto& t) {
      const std::string q = names::encoder_layer(0) + ".self_attn.linear_q";
      dense_matrix(t, q, 32, 64);
      // A bias has one value per output; one sized for the old count would be a second mismatch
      // beside the intended one.
      erase(t, q + ".bias");
      return kelvo::ok_status();
    });
  }
  if (f == "nan-weights") {
    return edit_tensors(weights, [](auto& t) -> kelvo::Status {
      // With the default two encoder layers, layer 1 is the last.
      TensorData* norm = find(t, names::encoder_layer(1) + ".norm_out.weight");
      if (norm == nullptr) return kelvo::Error::msg("no encoder layer 1");
      const uint16_t nan = 0x7E00;
      for (size_t i = 0; i < norm->bytes.size(); i += 2) std::memcpy(norm->bytes.data() + i, &nan, 2);
      return kelvo::ok_status();
    });
  }
  if (f == "final-norm-nan") {
    return edit_tensors(weights, [](auto& t) { return fill_f16(t, std::string(names::kFinalNorm) + ".weight", kF16NaN); });
  }
  if (f == "embedding-scales-inf") {
    return edit_tensors(weights, [](auto& t) {
      return fill_f16(t, std::string(names::kTokenEmbedding) + ".scales", kF16Infinity);
    });
  }
  if (f == "head-zeros") {
    // Weight, scales, biases and bias: every logit is exactly 0.
    return edit_tensors(weights, [](auto& t) -> kelvo::Status {
      // All four parts must be present, so this needs a 6-bit head: a dense one has no scales, and
      // the error leaves the file unwritten.
      for (const char* part : {".weight", ".scales", ".biases", ".bias"}) {
        TensorData* x = find(t, std::string(names::kHead) + part);
        if (x == nullptr) return kelvo::Error::msg("no head tensor " + std::string(part));
        // Zero bytes mean 0 both in the packed U32 codes and in F16, so one fill serves every
        // part.
        std::fill(x->bytes.begin(), x->bytes.end(), '\0');
      }
      return kelvo::ok_status();
    });
  }
  if (f == "long-piece") {
    return set_tokenizer_piece(dir / "tokenizer.model", kRefinedLongPieceId, std::string(kRefinedLongPieceBytes, 'q'));
  }
  if (f == "empty-piece") return set_tokenizer_piece(dir / "tokenizer.model", kRefinedLongPieceId, "");
  if (f == "pieces-all-control") {
    // <unk> stays the one unknown piece SentencePiece requires; every other piece is control.
    return edit_pieces(dir / "tokenizer.model", [](size_t, std::string&, uint64_t& type) {
      // In SentencePiece's model format type 2 is unknown and type 3 is control.
      if (type != 2) type = 3;
    });
  }
  if (f == "end-of-text-moved") {
    KELVO_ASSIGN_OR_RETURN(std::vector<std::string> pieces, tokenizer_pieces(dir / "tokenizer.model"));
    return edit_json(dir / "tokenizer_config.json", [&](Json& doc) -> kelvo::Status {
      // The table is keyed by token id written as decimal text, so moving a token means filing its
      // entry under another key.
      Json& decoder = doc["added_tokens_decoder"];
      for (auto it = decoder.begin(); it != decoder.end(); ++it) {
        if ((*it)["content"] == "<|endoftext|>") {
          // Copied before the erase, which destroys the original and ends the iterator's use; that
          // is also why the loop is left straight afterwards.
          Json entry = *it;
          decoder.erase(it.key());
          // Ids start at 0, so with 300 pieces the entry goes to "299", replacing what was filed
          // there.
          decoder[std::to_string(pieces.size() - 1)] = entry;
          return kelvo::ok_status();
        }
      }
      return kelvo::Error::msg("no <|endoftext|> entry");
    });
  }
  if (f == "pieces-all-special") {
    KELVO_ASSIGN_OR_RETURN(std::vector<std::string> pieces, tokenizer_pieces(dir / "tokenizer.model"));
    return edit_json(dir / "tokenizer_config.json", [&](Json& doc) -> kelvo::Status {
      Json decoder = Json::object();
      // Builds a whole new table rather than adding to the old one, so each entry has just its
      // content and the special flag.
      for (size_t id = 0; id < pieces.size(); ++id) decoder[std::to_string(id)] = {{"content", pieces[id]}, {"special", true}};
      doc["added_tokens_decoder"] = decoder;
      return kelvo::ok_status();
    });
  }
  if (f == "overlapping-ranges") {
    KELVO_ASSIGN_OR_RETURN(WeightsFile file, read_weights(weights));
    const std::string norm = layer0 + ".layer_norm_1";
    // A norm's weight and bias are equally long, so the borrowed range still fits the weight's
    // shape. The weight's former bytes stay in the data, claimed by no tensor.
    file.header[norm + ".weight"]["data_offsets"] = file.header[norm + ".bias"]["data_offsets"];
    return write_weights(weights, file);
  }
  if (f == "misaligned-range") {
    // The embedding norm's bias moved one byte past the end of the data: every other tensor
    // stays where it was.
    KELVO_ASSIGN_OR_RETURN(WeightsFile file, read_weights(weights));
    Json& entry = file.header[std::string(names::kEmbeddingNorm) + ".bias"];
    const uint64_t start = entry["data_offsets"][0].get<uint64_t>();
    const uint64_t end = entry["data_offsets"][1].get<uint64_t>();
    const std::string bytes = file.data.substr(start, end - start);
    // With 1000 bytes of data the filler byte takes offset 1000 and the tensor starts at 1001, an
    // odd offset for two-byte values.
    const uint64_t moved = file.data.size() + 1;
    file.data += '\0' + bytes;
    // The end moves with the start, so the length still matches the shape.
    entry["data_offsets"] = Json::array({moved, moved + bytes.size()});
    return write_weights(weights, file);
  }
  if (f == "header-length-short") {
    KELVO_ASSIGN_OR_RETURN(WeightsFile file, read_weights(weights));
    // The header's JSON and the data are intact; only the length field is wrong.
    return write_weights(weights, file, -1);
  }
  if (f == "weights-missing") {
    std::error_code ec;
    // Removing a file that is already gone is not an error, so the fault then counts as applied.
    fs::remove(weights, ec);
    if (ec) return kelvo::Error::msg("cannot remove " + weights.string());
    return kelvo::ok_status();
  }
  if (f == "weights-7-bytes") {
    std::error_code ec;
    // One byte less than the length field needs, so not even the header's size can be read.
    fs::resize_file(weights, 7, ec);
    if (ec) return kelvo::Error::msg("cannot cut " + weights.string());
    return kelvo::ok_status();
  }
  // 3 << 30 is 3,221,225,472 and needs the 64-bit type. The header stays valid; the tail lies
  // beyond the ranges it names.
  if (f == "weights-3gib-tail") return grow_sparse(weights, uint64_t{3} << 30);
  if (f == "weights-fifo") return replace_with(weights, make_fifo);
  if (f == "config-fifo") return replace_with(dir / "config.json", make_fifo);
  if (f == "config-directory") {
    return replace_with(dir / "config.json", [](const fs::path& p) -> kelvo::Status {
      fs::create_directory(p);
      return kelvo::ok_status();
    });
  }
  if (f == "config-dev-zero") {
    // /dev/zero never reports an end, so a reader that runs to end of file would not finish.
    return replace_with(dir / "config.json", [](const fs::path& p) { return make_symlink("/dev/zero", p); });
  }
  if (f == "config-symlink-loop") {
    // The link points at itself, so resolving the path fails instead of reaching a file.
    return replace_with(dir / "config.json", [](const fs::path& p) { return make_symlink(p, p); });
  }
  if (f == "tokenizer-model-directory") {
    return replace_with(dir / "tokenizer.model", [](const fs::path& p) -> kelvo::Status {
      // The path exists but is not a regular file, so a check for existence alone would let it
      // through.
      fs::create_directory(p);
      return kelvo::ok_status();
    });
  }
  if (f == "tokenizer-config-dev-zero") {
    return replace_with(dir / "tokenizer_config.json",
                        [](const fs::path& p) { return make_symlink("/dev/zero", p); });
  }
  if (f == "tokenizer-config-fifo") return replace_with(dir / "tokenizer_config.json", make_fifo);
  // The JSON text stays at the front and is followed by zero bytes.
  if (f == "tokenizer-config-3gib") return grow_sparse(dir / "tokenizer_config.json", uint64_t{3} << 30);
  if (f == "special-id-outside") {
    return edit_json(dir / "tokenizer_config.json", [](Json& doc) -> kelvo::Status {
      Json& decoder = doc["added_tokens_decoder"];
      for (auto it = decoder.begin(); it != decoder.end(); ++it) {
        if ((*it)["content"] == "<|en|>") {
          // As with <|endoftext|> above, the entry is copied before the erase and the loop ends at
          // once.
          Json entry = *it;
          decoder.erase(it.key());
          decoder[std::to_string(kRefinedOutsideId)] = entry;
          return kelvo::ok_status();
        }
      }
      return kelvo::Error::msg("no <|en|> entry");
    });
  }
  return kelvo::Error::msg("unknown refined folder fault " + f);
}

}  // namespace kelvo_testsupport
