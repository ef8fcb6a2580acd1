// The refined model's tokenizer.model, loaded as a model load does (its pieces bounded, then
// SentencePiece, then the agreement with tokenizer_config.json) and decoding every piece.
//
// Input: byte 0 even: the tiny model's fields other than its pieces (trainer, normalizer and
// denormalizer specs), then the rest of the input as more protobuf fields (its pieces, and any
// field that overrides the tiny model's); odd: the rest is the whole file. tokenizer_config.json
// is the tiny model's, written once with it.
#include <fstream>
#include <iterator>
#include <memory>

#include "fuzz_support.h"
#include "kelvo_mlx_cohere/tokenizer.h"
#include "kelvo_mlx_cohere_testsupport/tiny_refined_model.h"

namespace {

namespace fs = std::filesystem;
namespace tok = kelvo_mlx_cohere::tokenizer;

struct Pristine {
  kelvo_fuzz::TempDir dir;
  fs::path work;
  std::string rest;  // tokenizer.model without its pieces
};

Pristine& pristine() {
  static std::unique_ptr<Pristine> p = [] {
    auto made = std::make_unique<Pristine>();
    auto info = kelvo_testsupport::write_tiny_refined_model(made->dir.path() / "tiny", {});
    kelvo_fuzz::check(info.ok(), "the tiny refined model is written");
    std::ifstream in(info->dir / "tokenizer.model", std::ios::binary);
    auto parts = kelvo_testsupport::split_tokenizer_model(std::string(std::istreambuf_iterator<char>(in), {}));
    kelvo_fuzz::check(parts.ok(), "the tiny model's tokenizer.model splits");
    made->rest = parts->rest;
    made->work = made->dir.path() / "work";
    fs::create_directories(made->work);
    fs::copy_file(info->dir / "tokenizer_config.json", made->work / "tokenizer_config.json");
    return made;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Pristine& p = pristine();
  {
    std::ofstream out(p.work / "tokenizer.model", std::ios::binary | std::ios::trunc);
    if (data[0] % 2 == 0) out << p.rest;
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    kelvo_fuzz::check(static_cast<bool>(out), "write tokenizer.model");
  }
  auto tokenizer = tok::Tokenizer::load(p.work);
  if (!tokenizer.ok()) return 0;
  // Every protocol id is a piece that names its token; decoding each id (and one past the end)
  // gives text or an error, never a crash.
  const tok::SpecialTokens& s = tokenizer->special_tokens();
  auto prompt = s.build_prompt("en", true);
  kelvo_fuzz::check(prompt.ok(), "the tiny model's config gives a prompt");
  std::vector<uint32_t> ids(prompt->begin(), prompt->end());
  for (uint32_t id = 0; id < 512; ++id) ids.push_back(id);
  (void)tokenizer->decode(ids);
  for (uint32_t id = 0; id < 512; ++id) (void)tokenizer->decode({id});
  return 0;
}
