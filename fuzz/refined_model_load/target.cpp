// The refined model loaded from a folder one of whose files is the input, then run on a short
// transcription: the whole road a model folder takes, from its files through the shape checks
// to the kernels that would read past a buffer a check let through.
//
// Input: byte 0 picks the file (mod 3): config.json, tokenizer_config.json or the header of
// model.safetensors; the rest is that file's text. For the header, byte 1 first picks the header
// length field's offset from the text's own length (bits 0-2: -3 .. +4, used only when bits 4-6
// are clear, so most inputs keep the length exact) and whether the data start keeps its
// 4096-byte alignment (bit 3 clear: spaces pad it, so no aligned copy is written); the tiny
// model's data section follows. The other files stay those of the tiny chain
// model, which the first input writes once.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "fuzz_support.h"
#include "kelvo/file_io.h"
#include "kelvo_mlx_cohere/runtime/cohere_runtime.h"
#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"

namespace {

namespace fs = std::filesystem;
namespace rt = kelvo_mlx_cohere::runtime;

constexpr const char* kFiles[] = {"config.json", "tokenizer_config.json", "model.safetensors", "tokenizer.model"};

struct Pristine {
  kelvo_fuzz::TempDir dir;
  fs::path model;
  std::string data_section;  // model.safetensors after its header
  std::vector<int16_t> audio;
};

Pristine& pristine() {
  static std::unique_ptr<Pristine> p = [] {
    auto made = std::make_unique<Pristine>();
    made->model = made->dir.path() / "pristine";
    kelvo_testsupport::TinyRefinedModelOptions options;
    options.chain = true;
    options.aligned = true;
    auto info = kelvo_testsupport::write_tiny_refined_model(made->model, options);
    kelvo_fuzz::check(info.ok(), "the tiny refined model is written");
    std::ifstream in(info->weights_path, std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    made->data_section = raw.substr(info->data_start);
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Pristine& p = pristine();
  const fs::path work = p.dir.path() / "work";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(work);
  const int which = data[0] % 3;
  for (int f = 0; f < 4; ++f) {
    if (f != which) fs::create_hard_link(p.model / kFiles[f], work / kFiles[f]);
  }
  if (which == 2) {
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
  return 0;
}
