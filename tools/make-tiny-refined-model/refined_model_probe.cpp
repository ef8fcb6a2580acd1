// refined-model-probe DIR: reads a refined model directory the way a model load does, before any
// compute. Prints the config summary, the "en" prompt with its pieces, the catalog summary and the
// aligned copy's result; an error prints its chain and exits 1.
//
// refined-model-probe DIR --transcribe F.wav [--language L] [--no-punctuation] [--tail-pad]
//     [--batch F.wav ...] [--features-out F] [--encoder-out F] [--logits-out F]
// runs the model on 16 kHz mono PCM16 WAV files through the direct runtime and prints each
// Transcription as one JSON line; with --batch, every file (the --transcribe one first) goes
// through one batch call and the groups of equal length are printed first. The three outputs
// write the features, the encoder's output rows and every generation step's logits of the single
// transcription as little-endian float32, row after row.
// refined-model-probe DIR --resident SECS --transcribe F.wav: see resident_probe.h.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "kelvo/json.h"
#include "kelvo_mlx_cohere/config.h"
#include "kelvo_mlx_cohere/runtime/cohere_runtime.h"
#include "kelvo_mlx_cohere/sidecar.h"
#include "kelvo_mlx_cohere/tokenizer.h"
#include "kelvo_mlx_cohere/weights.h"
#include "resident_probe.h"
#include "wav.h"

namespace {

namespace cohere = kelvo_mlx_cohere;

// Gives the exit status 1 for anything that fails after the arguments are accepted, so callers can
// write `return fail(...)`; usage errors return 2 and do not come through here.
int fail(const kelvo::Error& e) {
  std::fprintf(stderr, "error: %s\n", e.to_string().c_str());
  return 1;
}

constexpr const char* kUsage =
    "usage: refined-model-probe DIR\n"
    "       refined-model-probe DIR --transcribe F.wav [--language L] [--no-punctuation] [--tail-pad]\n"
    "           [--batch F.wav ...] [--features-out F] [--encoder-out F] [--logits-out F]\n"
    "       refined-model-probe DIR --resident SECS --transcribe F.wav\n";

// Turns the reader's raw byte string into samples, two bytes each; a read error goes straight back
// to the caller through the macro.
kelvo::Result<std::vector<int16_t>> read_wav(const std::string& path) {
  KELVO_ASSIGN_OR_RETURN(std::string bytes, session_client::read_pcm16_mono_16k(path));
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The low byte comes first: 0x34 then 0xFF gives 0xFF34, which is -204. The casts to uint8_t
    // matter because a plain char may be signed, and a low byte of 0x80 or more would then
    // sign-extend and overwrite the high byte with ones.
    samples[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                      (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

kelvo::Status write_f32(const std::string& path, const std::vector<float>& values) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // x86 is little-endian: the floats' own bytes.
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
  // A failed open is also caught here: writing to a stream that did not open does nothing and
  // leaves it in the failed state.
  if (!out) return kelvo::Error::msg("cannot write " + path);
  return kelvo::ok_status();
}

// Divides as double to keep fractions of a millisecond: 1,500,000 ns becomes 1.5.
double ms(std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e6; }

std::string transcription_json(const std::string& file, const cohere::runtime::Transcription& t) {
  kelvo::Json j;
  j["file"] = file;
  j["text"] = t.text;
  j["tokens"] = t.tokens;
  j["feature_ms"] = ms(t.feature_time);
  j["encoder_ms"] = ms(t.encoder_time);
  j["decode_ms"] = ms(t.decode_time);
  j["total_ms"] = ms(t.total_time);
  j["encoder_length"] = t.encoder_length;
  j["tail_padded"] = t.tail_padded;
  return kelvo::write_json_compact(j);
}

// Parses all the options, reads all the audio, and only then builds the runtime, so a bad option
// or an unreadable file ends the run early. After that it takes one of two paths: a traced call
// for the first file, or one batch call for all of them. Returns 0, 1 for a failure or 2 for wrong
// usage.
int transcribe(const std::filesystem::path& dir, int argc, char** argv) {
  std::vector<std::string> files;
  std::string features_out, encoder_out, logits_out;
  cohere::runtime::TranscribeOptions options;
  bool batch = false;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Consumes the next argument, or returns null when there is none. The null makes the `&&` of
    // the matching branch false, so an option without its value falls through the chain to the
    // usage message. Each branch compares the name first, so another option's value is not
    // consumed by mistake.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (arg == "--transcribe" && (v = value())) {
      // Goes to the front so that this file leads even when --batch came earlier: `--batch b.wav
      // --transcribe a.wav` gives a.wav, b.wav. The single path below reads only the front entry.
      files.insert(files.begin(), v);
    } else if (arg == "--language" && (v = value())) {
      options.language = v;
    } else if (arg == "--no-punctuation") {
      options.punctuation = false;
    } else if (arg == "--tail-pad") {
      options.tail_pad = true;
    } else if (arg == "--batch") {
      // Takes file names up to the next argument that starts with `--`; rfind with position 0
      // tests just the start of the string. A list of no files is accepted, and --transcribe then
      // supplies the only one.
      batch = true;
      while (i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0) files.push_back(argv[++i]);
    } else if (arg == "--features-out" && (v = value())) {
      features_out = v;
    } else if (arg == "--encoder-out" && (v = value())) {
      encoder_out = v;
    } else if (arg == "--logits-out" && (v = value())) {
      logits_out = v;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }
  if (files.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Runs parallel to `files`: the same index means the same recording in both, which the group
  // listing and the batch output rely on.
  std::vector<std::vector<int16_t>> audio;
  for (const std::string& f : files) {
    auto samples = read_wav(f);
    if (!samples.ok()) return fail(std::move(samples).error().context("cannot read " + f));
    audio.push_back(std::move(*samples));
  }
  cohere::runtime::CohereRuntime runtime(dir, dir / "model.safetensors");
  if (!batch) {
    cohere::runtime::TranscriptionTrace trace;
    auto t = runtime.transcribe_traced(audio.front(), 16000, options, trace);
    if (!t.ok()) return fail(t.error());
    std::printf("%s\n", transcription_json(files.front(), *t).c_str());
    std::vector<float> logits;
    // Joins the steps into one flat run of floats. No row length is written, so whoever reads the
    // file must know the width of a row.
    for (const auto& step : trace.generation.step_logits)
      logits.insert(logits.end(), step.begin(), step.end());
    // Pairs each path with a pointer to its values, which avoids copying the vectors. An empty
    // path means that output was not asked for. The first failed write ends the run with 1, after
    // the JSON line has already been printed.
    for (const auto& [path, values] :
         {std::pair{features_out, &trace.features}, std::pair{encoder_out, &trace.generation.encoder_rows},
          std::pair{logits_out, &logits}}) {
      if (path.empty()) continue;
      auto s = write_f32(path, *values);
      if (!s.ok()) return fail(s.error());
    }
    return 0;
  }
  // The trace that feeds these outputs is filled only by the single path above.
  if (!features_out.empty() || !encoder_out.empty() || !logits_out.empty()) {
    std::fprintf(stderr, "the --*-out files describe a single transcription; not with --batch\n");
    return 2;
  }
  // Maps a sample count to the indices of the files with that length, shortest first. Lengths
  // 16000, 8000, 16000 give 8000: [1] and 16000: [0, 2].
  std::map<size_t, std::vector<size_t>> groups;
  for (size_t i = 0; i < audio.size(); ++i) groups[audio[i].size()].push_back(i);
  for (const auto& [samples, members] : groups) {
    kelvo::Json g;
    g["group_samples"] = samples;
    g["inputs"] = members;
    std::printf("%s\n", kelvo::write_json_compact(g).c_str());
  }
  std::vector<cohere::runtime::SampleSpan> spans(audio.begin(), audio.end());
  auto ts = runtime.transcribe_batch(spans, 16000, options);
  if (!ts.ok()) return fail(ts.error());
  // Result i is printed under the name of file i, so this depends on the batch call keeping the
  // order of its inputs.
  for (size_t i = 0; i < ts->size(); ++i) std::printf("%s\n", transcription_json(files[i], (*ts)[i]).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Must be tested before the general option path, because transcribe() does not know --resident
  // and would answer with the usage text.
  if (argc > 2 && refined_probe::wants_resident(argc, argv)) {
    const int status = refined_probe::run_resident(argv[1], argc, argv);
    // The runtime thread is detached and may still hold the model: end without static teardown.
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips the flushing of stdio buffers that a normal exit does, so without the two
    // flushes above, output going to a pipe or file could be lost.
    _exit(status);
  }
  if (argc > 2) return transcribe(argv[1], argc, argv);
  if (argc != 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  const std::filesystem::path dir = argv[1];

  // From here on the stages run in order: config, prompt, catalog, aligned copy. Each prints its
  // line before the next one starts, so the last line shown tells how far a broken directory got.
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
  // Maps a token id to its text for the prompt line, filled from the language table first and then
  // from the control tokens, which win if an id occurs in both.
  std::map<uint32_t, std::string> content;
  for (const auto& [code, id] : tokenizer->special_tokens().languages) content[id] = "<|" + code + "|>";
  const auto& s = tokenizer->special_tokens();
  // The order must match kControlTokens, because the loop below pairs the two by index; a swapped
  // entry would print the wrong name beside an id.
  const uint32_t controls[] = {
      s.no_speech_id,      s.end_of_text_id,      s.start_of_transcript_id,      s.punctuation_id,
      s.no_punctuation_id, s.start_of_context_id, s.no_inverse_normalisation_id, s.no_timestamp_id,
      s.no_diarisation_id, s.undefined_emotion_id};
  for (size_t i = 0; i < std::size(controls); ++i)
    content[controls[i]] = std::string(cohere::tokenizer::kControlTokens[i]);
  std::printf("prompt en:");
  // An id found in neither table prints with nothing after the equals sign, since operator[]
  // creates an empty string for it.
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
  // Reads the data start from the path that ensure_aligned returned, not from the original weights
  // path, so the line describes the file that would be used.
  auto start = cohere::sidecar::data_start(aligned->path);
  if (!start.ok()) return fail(start.error());
  std::printf("aligned: path=%s data_start=%llu file_bytes=%llu generated=%s\n", aligned->path.c_str(),
              (unsigned long long)*start, (unsigned long long)aligned->file_bytes,
              aligned->generated ? "true" : "false");
  return 0;
}
