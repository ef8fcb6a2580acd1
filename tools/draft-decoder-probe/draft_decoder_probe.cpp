// draft-decoder-probe MODEL_DIR ROWS.f32 [--steps N] [--logits-out FILE]
//
// Greedy decoding over audio-embedding rows (raw little-endian float32, row-major, the model's
// width per row, as draft-encoder-probe --rows-out writes them), after the model's prompt and
// delay the way a one-shot decode builds them: the prompt rows in one pass without caches, then
// one row per generated id with the caches, stopping at the tokenizer's end id, at N ids or at
// the last audio row. Prints one id per line; with --logits-out writes the logits each printed
// id was chosen from, as little-endian float32 (vocabulary-many per id).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "mlx_voxtral_realtime/config.h"
#include "mlx_voxtral_realtime/darsk_backend/decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/model_check.h"
#include "mlx_voxtral_realtime/tekken.h"
#include "mlx_voxtral_realtime/types.h"

namespace {

namespace fs = std::filesystem;
namespace db = mlx_voxtral_realtime::darsk_backend;
using kelvo_mlx::Array;

// Returns 2, so a wrong command line can be told from a failed run, for which `fail` returns 1.
int usage() {
  std::fprintf(stderr, "usage: draft-decoder-probe MODEL_DIR ROWS.f32 [--steps N] [--logits-out FILE]\n");
  return 2;
}

// An entry of the model folder, whatever it is; reading it says what is wrong with it.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink counts as present. The caller then picks
  // that name and reading it reports the failure, instead of the fallback name being taken
  // silently.
  return ::lstat(p.c_str(), &st) == 0;
}

int fail(const kelvo::Error& e) {
  std::fprintf(stderr, "error: %s\n", e.to_string().c_str());
  return 1;
}

// All layers, the final norm and the head over `hidden`; returns the logits of the last row and
// replaces `caches` with the new ones.
kelvo::Result<std::vector<float>> last_logits(db::MlxRealtimeRuntime& rt, uint64_t layers, Array hidden,
                                              std::vector<db::DecoderKvCache>& caches, uint64_t delay,
                                              const kelvo_mlx::Stream& s) {
  // The new caches are gathered apart from `caches`, because each layer still reads its old entry
  // while the pass runs. An error part way leaves the caller's caches as they were.
  std::vector<db::DecoderKvCache> next;
  for (uint64_t l = 0; l < layers; ++l) {
    // Empty `caches` marks the first pass, and each layer then gets a null cache. Later calls must
    // use the same `layers`, since entry l belongs to layer l.
    const db::DecoderKvCache* old = caches.empty() ? nullptr : &caches[l];
    KELVO_ASSIGN_OR_RETURN(db::DecoderLayerOutput out,
                           db::decoder_layer_output_from_hidden_with_cache(rt, l, std::move(hidden), old,
                                                                           delay, 0, std::nullopt, s));
    // `hidden` was moved into the call above, so it has to be refilled here before the next layer
    // or the slice below uses it.
    hidden = std::move(out.hidden);
    next.push_back(std::move(out.cache));
  }
  const int32_t rows = hidden.shape()[0];
  // Slice ends are exclusive: with 39 rows this takes row 38 alone. Only the last row predicts the
  // next id, so the norm and the head run on one row instead of the whole prompt.
  KELVO_ASSIGN_OR_RETURN(Array last, hidden.slice({rows - 1, 0}, {rows, hidden.shape()[1]}, {1, 1}, s));
  KELVO_ASSIGN_OR_RETURN(Array norm, rt.load_array("decoder.norm.weight"));
  KELVO_ASSIGN_OR_RETURN(Array normed, last.rms_norm(norm, db::kDecoderNormEps, s));
  // The output head is loaded from the token embedding's weights; there is no separate head tensor
  // to look for.
  KELVO_ASSIGN_OR_RETURN(db::RuntimeQuantizedLinearWeight head,
                         rt.load_quantized_linear("decoder.tok_embeddings"));
  KELVO_ASSIGN_OR_RETURN(Array logits, head.project(normed, s));
  KELVO_ASSIGN_OR_RETURN(std::vector<float> values, db::diag_host_f32(logits, s));
  caches = std::move(next);
  return values;
}

// The index of the largest logit is the token id itself: {1, 3, 3} gives 1. An empty vector gives
// 0.
int32_t argmax(const std::vector<float>& v) {
  size_t best = 0;
  for (size_t i = 1; i < v.size(); ++i) {
    if (v[i] > v[best]) best = i;  // the first of equal maxima, as MLX's argmax
  }
  return static_cast<int32_t>(best);
}

// Configuration, weights, tokenizer data and the rows file are all checked before the runtime is
// built, so a bad input returns its error before any id is printed.
kelvo::Status run(const fs::path& dir, const fs::path& rows_path, std::optional<uint64_t> max_steps,
                  const std::optional<fs::path>& logits_out) {
  namespace cfg = mlx_voxtral_realtime::config;
  const fs::path config_path = entry_exists(dir / "config.json") ? dir / "config.json" : dir / "params.json";
  KELVO_ASSIGN_OR_RETURN(cfg::ModelConfigSummary summary, cfg::read_model_config_summary(config_path));
  // `n_layers` is optional and is dereferenced for each pass below, so a missing value has to end
  // the run here.
  if (!summary.n_layers) return kelvo::Error::msg("the model configuration gives no n_layers");
  const fs::path weights = entry_exists(dir / "consolidated.safetensors")
                               ? dir / "consolidated.safetensors"
                               : dir / "model.safetensors.index.json";
  // Every size below comes from the checked weights, never from the configuration alone.
  KELVO_ASSIGN_OR_RETURN(const db::DraftModelShape shape, db::check_draft_model(weights, summary));
  KELVO_ASSIGN_OR_RETURN(cfg::TekkenPromptInfo tekken, cfg::load_tekken_prompt_info(dir / "tekken.json"));
  // The prompt ids are checked against the model's shape before they are used to look up embedding
  // rows.
  KELVO_TRY(db::check_draft_prompt_ids(tekken, shape, "tekken.json"));
  KELVO_ASSIGN_OR_RETURN(mlx_voxtral_realtime::tekken::Tekkenizer tokenizer,
                         mlx_voxtral_realtime::tekken::Tekkenizer::from_file(dir / "tekken.json"));
  KELVO_ASSIGN_OR_RETURN(const uint32_t delay_ms,
                         cfg::resolve_transcription_delay_ms(std::nullopt, tekken.audio, 480));
  const uint64_t left = tekken.audio && tekken.audio->streaming_n_left_pad_tokens
                            ? *tekken.audio->streaming_n_left_pad_tokens
                            : 32;
  // The delay becomes a token count by integer division: 480 ms / 80 gives 6.
  const auto prompt = mlx_voxtral_realtime::types::build_prompt_token_sequence(
      left, delay_ms / 80, tekken.bos_token_id, tekken.streaming_pad_token_id);
  // Without a configured value the delay is what the prompt holds beyond 33 ids: 39 ids give 6.
  // The comparison keeps a shorter prompt at 0, where the unsigned subtraction would wrap.
  const uint64_t delay =
      summary.default_num_delay_tokens.value_or(prompt.size() > 33 ? prompt.size() - 33 : 0);
  // If the tokenizer has no such control token, the loop below ends only on its budget.
  const std::optional<int32_t> eos = [&]() -> std::optional<int32_t> {
    auto id = tokenizer.get_control_token("</s>");
    return id.ok() ? std::optional<int32_t>(static_cast<int32_t>(*id)) : std::nullopt;
  }();

  std::ifstream in(rows_path, std::ios::binary);
  if (!in) return kelvo::Error::msg("cannot read " + rows_path.string());
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const uint64_t width = static_cast<uint64_t>(shape.dim);
  // A width of 1280, for example, makes a row 5120 bytes. An empty file has remainder 0, so it
  // needs its own test.
  if (bytes.size() % (4 * width) != 0 || bytes.empty()) {
    return kelvo::Error::msg(rows_path.string() + " holds " + std::to_string(bytes.size()) +
                             " bytes, not whole rows of " + std::to_string(width) + " float32 values");
  }
  const uint64_t rows = bytes.size() / (4 * width);
  std::vector<float> values(bytes.size() / 4);
  // The bytes are copied as they stand, so the host must be little-endian like the file.
  std::memcpy(values.data(), bytes.data(), bytes.size());
  KELVO_ASSIGN_OR_RETURN(
      Array audio, Array::from_f32_slice(values, {static_cast<int32_t>(rows), static_cast<int32_t>(width)}));

  db::MlxRealtimeRuntime rt(weights, dir / "tekken.json", summary);
  const kelvo_mlx::Stream& s = db::draft_stream();
  // With fewer audio rows than prompt ids the prompt is cut to match, as the sum below needs one
  // audio row per id. No rows are then left over, the budget is 0 and nothing is printed.
  const uint64_t prefix = std::min<uint64_t>(rows, prompt.size());
  std::vector<int32_t> prefix_ids(prompt.begin(), prompt.begin() + static_cast<ptrdiff_t>(prefix));
  KELVO_ASSIGN_OR_RETURN(db::RuntimeQuantizedEmbeddingWeight embedding, rt.load_quantized_embedding());
  KELVO_ASSIGN_OR_RETURN(Array embedded, db::decoder_embedding_rows_f32(embedding, prefix_ids, s));
  KELVO_ASSIGN_OR_RETURN(
      Array audio_prefix,
      audio.slice({0, 0}, {static_cast<int32_t>(prefix), static_cast<int32_t>(width)}, {1, 1}, s));
  // Row i of the decoder input is the embedding of prompt id i plus audio row i.
  KELVO_ASSIGN_OR_RETURN(Array hidden, embedded.add(audio_prefix, s));

  std::optional<std::ofstream> logits_file;
  if (logits_out) {
    // Opened before the first pass through the layers, so an unwritable path fails without waiting
    // for it.
    logits_file.emplace(*logits_out, std::ios::binary | std::ios::trunc);
    if (!*logits_file) return kelvo::Error::msg("cannot write " + logits_out->string());
  }
  std::vector<db::DecoderKvCache> caches;
  KELVO_ASSIGN_OR_RETURN(std::vector<float> logits,
                         last_logits(rt, *summary.n_layers, std::move(hidden), caches, delay, s));
  // 100 rows and a 39-id prompt allow at most 61 ids; --steps 20 lowers that to 20. `prefix` never
  // exceeds `rows`, so the subtraction cannot wrap.
  const uint64_t budget = std::min<uint64_t>(max_steps.value_or(UINT64_MAX), rows - prefix);
  // The audio row to pair with the next generated id. It equals prefix + step at the top of each
  // round, and the budget keeps it below `rows`.
  uint64_t position = prefix;
  for (uint64_t step = 0; step < budget; ++step) {
    const int32_t token = argmax(logits);
    // Tested before printing and writing, so the end id appears in neither output and block k of
    // the logits file matches printed line k.
    if (eos && token == *eos) break;
    std::printf("%d\n", token);
    if (logits_file)
      logits_file->write(reinterpret_cast<const char*>(logits.data()),
                         static_cast<std::streamsize>(logits.size() * 4));
    // The last id needs no further pass, as nothing would read its logits.
    if (step + 1 == budget) break;
    KELVO_ASSIGN_OR_RETURN(Array row,
                           db::decoder_token_embedding_with_audio_row(rt, token, audio, position, s));
    KELVO_ASSIGN_OR_RETURN(logits, last_logits(rt, *summary.n_layers, std::move(row), caches, delay, s));
    ++position;
  }
  // Stream errors stick, so this one test also catches a write that failed during the loop.
  if (logits_file && !logits_file->flush())
    return kelvo::Error::msg("failed writing " + logits_out->string());
  return kelvo::ok_status();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> positional;
  std::optional<uint64_t> steps;
  std::optional<fs::path> logits_out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A flag given last, without its value, fails this test and the next two and ends in the usage
    // message.
    if (arg == "--steps" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long long v = std::strtoull(argv[++i], &end, 10);
      // Rejects trailing characters, such as 12x.
      if (*end != '\0') return usage();
      steps = v;
    } else if (arg == "--logits-out" && i + 1 < argc) {
      logits_out = argv[++i];
    } else if (!arg.empty() && arg[0] != '-') {
      // A path that starts with a dash has to be written as ./-name to get here.
      positional.push_back(arg);
    } else {
      return usage();
    }
  }
  if (positional.size() != 2) return usage();
  try {
    auto status = run(positional[0], positional[1], steps, logits_out);
    if (!status.ok()) return fail(status.error());
  } catch (const std::exception& e) {
    // Exceptions from the libraries end as the same error line and status 1 as returned errors.
    return fail(kelvo::Error::msg(e.what()));
  }
  std::fflush(stdout);
  return 0;
}
