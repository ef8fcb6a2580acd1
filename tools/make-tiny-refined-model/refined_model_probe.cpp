// refined-model-probe DIR: reads a refined model directory the way a model load does, before any
// compute. Prints the config summary, the "en" prompt with its pieces, the catalog summary and the
// aligned copy's result; an error prints its chain and exits 1.
//
// refined-model-probe DIR --resident SECS --transcribe F.wav: see resident_probe.h.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "kelvo_mlx_cohere/config.h"
#include "kelvo_mlx_cohere/sidecar.h"
#include "kelvo_mlx_cohere/tokenizer.h"
#include "kelvo_mlx_cohere/weights.h"
#include "resident_probe.h"

namespace {

namespace cohere = kelvo_mlx_cohere;

int fail(const kelvo::Error& e) {
  std::fprintf(stderr, "error: %s\n", e.to_string().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && refined_probe::wants_resident(argc, argv)) {
    const int status = refined_probe::run_resident(argv[1], argc, argv);
    // The runtime thread is detached and may still hold the model: end without static teardown.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
  }
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: refined-model-probe DIR\n       refined-model-probe DIR --resident SECS "
                 "--transcribe F.wav\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];

  auto config = cohere::config::ModelConfig::load(dir);
  if (!config.ok()) return fail(config.error());
  const auto& e = config->encoder;
  const auto& d = config->transf_decoder.config_dict;
  std::printf(
      "config: encoder d_model=%llu n_layers=%llu n_heads=%llu feat_in=%llu; decoder hidden=%llu "
      "layers=%llu heads=%llu inner=%llu max_sequence_length=%llu; vocab_size=%llu; quantization "
      "bits=%d group_size=%d\n",
      (unsigned long long)e.d_model, (unsigned long long)e.n_layers, (unsigned long long)e.n_heads,
      (unsigned long long)e.feat_in, (unsigned long long)d.hidden_size, (unsigned long long)d.num_layers,
      (unsigned long long)d.num_attention_heads, (unsigned long long)d.inner_size,
      (unsigned long long)d.max_sequence_length, (unsigned long long)config->vocab_size,
      config->quantization.bits, config->quantization.group_size);

  auto tokenizer = cohere::tokenizer::Tokenizer::load(dir);
  if (!tokenizer.ok()) return fail(tokenizer.error());
  auto prompt = tokenizer->special_tokens().build_prompt("en", true);
  if (!prompt.ok()) return fail(prompt.error());
  std::map<uint32_t, std::string> content;
  for (const auto& [code, id] : tokenizer->special_tokens().languages) content[id] = "<|" + code + "|>";
  const auto& s = tokenizer->special_tokens();
  const uint32_t controls[] = {
      s.no_speech_id,      s.end_of_text_id,      s.start_of_transcript_id,      s.punctuation_id,
      s.no_punctuation_id, s.start_of_context_id, s.no_inverse_normalisation_id, s.no_timestamp_id,
      s.no_diarisation_id, s.undefined_emotion_id};
  for (size_t i = 0; i < std::size(controls); ++i)
    content[controls[i]] = std::string(cohere::tokenizer::kControlTokens[i]);
  std::printf("prompt en:");
  for (uint32_t id : *prompt) std::printf(" %u=%s", id, content[id].c_str());
  std::printf("\n");

  const std::filesystem::path weights = dir / "model.safetensors";
  auto catalog = cohere::weights::SafetensorsCatalog::load(weights);
  if (!catalog.ok()) return fail(catalog.error());
  std::map<std::string, size_t> by_dtype;
  uint64_t bytes = 0;
  for (const auto& t : catalog->tensors()) {
    ++by_dtype[std::string(cohere::dtype_text(t.dtype))];
    bytes += t.byte_length;
  }
  std::printf("catalog: %zu tensors, %llu bytes of data;", catalog->tensors().size(),
              (unsigned long long)bytes);
  for (const auto& [dtype, n] : by_dtype) std::printf(" %s=%zu", dtype.c_str(), n);
  std::printf("\n");

  auto aligned = cohere::sidecar::ensure_aligned(weights);
  if (!aligned.ok()) return fail(aligned.error());
  auto start = cohere::sidecar::data_start(aligned->path);
  if (!start.ok()) return fail(start.error());
  std::printf("aligned: path=%s data_start=%llu file_bytes=%llu generated=%s\n", aligned->path.c_str(),
              (unsigned long long)*start, (unsigned long long)aligned->file_bytes,
              aligned->generated ? "true" : "false");
  return 0;
}
