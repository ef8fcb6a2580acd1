// The refined model loaded from a folder one of whose files is the input, then run on a short
// transcription: the whole road a model folder takes, from its files through the shape checks
// to the kernels that would read past a buffer a check let through.
//
// Input: byte 0 picks what varies (mod 5); the rest describes it.
//   0 config.json, 1 tokenizer_config.json: the rest is the file's text.
//   2 the header of model.safetensors: byte 1 first picks the header length field's offset from
//     the text's own length (bits 0-2: -3 .. +4, used only when bits 4-6 are clear, so most
//     inputs keep the length exact) and whether the data start keeps its 4096-byte alignment
//     (bit 3 clear: spaces pad it, so no aligned copy is written); the tiny model's data section
//     follows.
//   3 tokenizer.model: the tiny model's own fields other than its pieces (trainer, normalizer and
//     denormalizer specs), then the rest as more protobuf fields: its pieces, and any field that
//     overrides the tiny model's (the last of a field wins).
//   4 tensor values: byte 1 picks a fill (mod 6: NaN, +infinity, -infinity, zero, the largest
//     half, all bits set) written over every tensor whose name starts with the rest.
// The other files stay those of the tiny chain model, which the first input writes once.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "fuzz_support.h"
#include "kelvo/file_io.h"
#include "kelvo/json.h"
#include "kelvo_mlx_cohere/tensor_names.h"
#include "kelvo_mlx_cohere/runtime/cohere_runtime.h"
#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"

namespace {

namespace fs = std::filesystem;
namespace rt = kelvo_mlx_cohere::runtime;

constexpr const char* kFiles[] = {"config.json", "tokenizer_config.json", "model.safetensors", "tokenizer.model"};

struct Tensor {
  std::string name;
  std::string dtype;
  uint64_t start = 0, end = 0;  // in the data section
};

struct Pristine {
  kelvo_fuzz::TempDir dir;
  fs::path model;
  std::string header;        // model.safetensors up to its data section
  std::string data_section;  // model.safetensors after its header
  std::vector<Tensor> tensors;
  std::string tokenizer_rest;  // tokenizer.model without its pieces
  std::vector<int16_t> audio;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

Pristine& pristine() {
  static std::unique_ptr<Pristine> p = [] {
    auto made = std::make_unique<Pristine>();
    made->model = made->dir.path() / "pristine";
    kelvo_testsupport::TinyRefinedModelOptions options;
    options.chain = true;
    options.aligned = true;
    auto info = kelvo_testsupport::write_tiny_refined_model(made->model, options);
    kelvo_fuzz::check(info.ok(), "the tiny refined model is written");
    const std::string raw = read_file(info->weights_path);
    made->header = raw.substr(0, info->data_start);
    made->data_section = raw.substr(info->data_start);
    auto header = kelvo::read_json_strict(std::string_view(raw).substr(8, info->data_start - 8));
    kelvo_fuzz::check(header.ok(), "the tiny model's header reads");
    for (auto it = header->begin(); it != header->end(); ++it) {
      if (it.key() == "__metadata__") continue;
      made->tensors.push_back(Tensor{it.key(), (*it)["dtype"].get<std::string>(),
                                     (*it)["data_offsets"][0].get<uint64_t>(),
                                     (*it)["data_offsets"][1].get<uint64_t>()});
    }
    auto parts = kelvo_testsupport::split_tokenizer_model(read_file(made->model / "tokenizer.model"));
    kelvo_fuzz::check(parts.ok(), "the tiny model's tokenizer.model splits");
    made->tokenizer_rest = parts->rest;
    // A quarter second of a 220 Hz square wave.
    for (int i = 0; i < 4000; ++i) made->audio.push_back(static_cast<int16_t>((i * 440 / 16000) % 2 ? 6000 : -6000));
    return made;
  }();
  return *p;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  kelvo_fuzz::check(static_cast<bool>(out), "write a model file");
}

// The header file: the length field, the text (padded with spaces so the data start stays on a
// 4096-byte boundary when `keep_aligned`), the tiny model's data section.
std::string weights_file(std::string_view text, int delta, bool keep_aligned, const std::string& data) {
  std::string header(text);
  if (keep_aligned) header.append((4096 - (8 + header.size()) % 4096) % 4096, ' ');
  const int64_t length = static_cast<int64_t>(header.size()) + delta;
  unsigned char field[8];
  kelvo::store_u64_le(static_cast<uint64_t>(length < 0 ? 0 : length), field);
  return std::string(reinterpret_cast<const char*>(field), 8) + header + data;
}

// Writes `fill` over every element of the tensors whose name starts with `prefix` in `data` (the
// tiny model's tensors are F16, or U32 words of 6-bit codes). Returns whether the final norm's
// weight became a value that is not finite.
bool fill_tensors(const Pristine& p, uint8_t fill, std::string_view prefix, std::string& data) {
  static constexpr uint16_t kHalf[] = {0x7E00, 0x7C00, 0xFC00, 0x0000, 0x7BFF, 0xFFFF};
  const uint16_t half = kHalf[fill % 6];
  const bool non_finite = fill % 6 < 3;
  bool final_norm = false;
  for (const Tensor& t : p.tensors) {
    if (!std::string_view(t.name).starts_with(prefix)) continue;
    final_norm |= non_finite && t.name == std::string(kelvo_mlx_cohere::tensor_names::kFinalNorm) + ".weight";
    if (t.dtype == "F16") {
      for (uint64_t at = t.start; at + 2 <= t.end; at += 2) std::memcpy(data.data() + at, &half, 2);
    } else {
      std::memset(data.data() + t.start, half == 0 ? 0 : 0xFF, t.end - t.start);
    }
  }
  return final_norm;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Pristine& p = pristine();
  const fs::path work = p.dir.path() / "work";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);
  const int which = data[0] % 5;
  // Kind 4 varies the weights file's data, not a file of its own.
  const int varied = which == 4 ? 2 : which;
  for (int f = 0; f < 4; ++f) {
    if (f != varied) fs::create_hard_link(p.model / kFiles[f], work / kFiles[f]);
  }
  bool nan_final_norm = false;
  if (which == 4) {
    std::string data_section = p.data_section;
    nan_final_norm = fill_tensors(p, data[1], kelvo_fuzz::as_text(data + 2, size - 2), data_section);
    write_file(work / kFiles[2], p.header + data_section);
  } else if (which == 3) {
    write_file(work / kFiles[3], p.tokenizer_rest + std::string(kelvo_fuzz::as_text(data + 1, size - 1)));
  } else if (which == 2) {
    const int delta = static_cast<int>(data[1] & 7) - 3;
    const bool keep_aligned = (data[1] & 8) == 0;
    const int used_delta = (data[1] & 0x70) == 0 ? delta : 0;
    write_file(work / kFiles[2], weights_file(kelvo_fuzz::as_text(data + 2, size - 2), used_delta, keep_aligned,
                                              p.data_section));
  } else {
    write_file(work / kFiles[which], kelvo_fuzz::as_text(data + 1, size - 1));
  }

  rt::CohereRuntime runtime(work, work / "model.safetensors");
  if (!runtime.ensure_loaded().ok()) return 0;
  rt::TranscribeOptions options;
  options.max_new_tokens = 12;
  auto text = runtime.transcribe(p.audio, 16000, options);
  if (text.ok()) kelvo_fuzz::check(text->tokens.size() <= options.max_new_tokens, "the token cap holds");
  // Logits that are not finite never become text.
  if (nan_final_norm) kelvo_fuzz::check(!text.ok(), "a non-finite final norm fails the read");
  return 0;
}
