/*
 * Turns 16 kHz PCM16 chunks into text with a Cohere model that is loaded on first use and stays
 * bound to the thread that loaded it. LoadedModel holds the weights, frontend, encoder, decoder
 * and tokenizer; samples pass through as floats, features, token ids and trimmed text.
 * CohereRuntime checks the input, calls ensure_loaded(), then hands over to the model, sorting
 * batch inputs into equal-length groups first. Generation results go through settle(), which
 * synchronises the stream and clears the cache. The model and its owner thread id are set and
 * reset together, and nothing here locks them.
 */
#include "kelvo_mlx_cohere/runtime/cohere_runtime.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>

#include "kelvo/json_decode.h"
#include "kelvo_mlx_cohere/config.h"
#include "kelvo_mlx_cohere/sidecar.h"

namespace kelvo_mlx_cohere::runtime {

using kelvo::Error;
using kelvo::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kOwnedElsewhere = "loaded Cohere runtime is owned by another decode thread";

std::chrono::nanoseconds since(Clock::time_point start) {
  const auto d = Clock::now() - start;
  return d.count() < 0 ? std::chrono::nanoseconds(0)
                       : std::chrono::duration_cast<std::chrono::nanoseconds>(d);
}

std::string trim(std::string s) {
  // isspace needs a value in the unsigned char range; taking the byte as unsigned char keeps bytes
  // of non-ASCII text from reaching it as negative numbers.
  const auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  return s;
}

// The samples as floats, with the tail-pad rule applied.
std::vector<float> prepare_samples(SampleSpan samples, bool tail_pad, bool& padded) {
  std::vector<float> out;
  // The sample count is cut to whole steps of 160, and a step count divisible by 8 gets one more
  // step of silence: 12800 samples are 80 steps and grow to 12960, while 16000 are 100 steps (100
  // % 8 = 4) and stay as they are. Fewer than 160 samples count as zero steps, so they are padded
  // too.
  padded = tail_pad && (samples.size() / 160) % 8 == 0;
  out.reserve(samples.size() + (padded ? 160 : 0));
  for (int16_t s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
  if (padded) out.resize(out.size() + 160, 0.0f);
  return out;
}

// Runs before anything is loaded, so bad input is refused without paying for the model. Both
// length limits are inclusive: exactly kMinSamples or kMaxSamples passes.
kelvo::Status check_single_input(SampleSpan samples, uint32_t sample_rate) {
  if (sample_rate != kSampleRate) return Error::msg("Cohere expects 16kHz mono PCM16 input");
  if (samples.size() < kMinSamples) return Error::msg("Cohere needs at least 10ms of audio");
  if (samples.size() > kMaxSamples) return Error::msg("Cohere chunk exceeds the 35 second model limit");
  return kelvo::ok_status();
}

// Synchronise and clear the cache after a generation, failed or not; the generation's own
// error wins over one of these.
template <typename T>
Result<T> settle(Result<T> generated) {
  kelvo::Status settled = stream::synchronize();
  if (settled.ok()) settled = stream::clear_cache();
  if (!generated.ok()) return generated;
  if (!settled.ok()) return std::move(settled).error();
  return generated;
}

}  // namespace

// ---- LoadedModel ----

Result<LoadedModel> LoadedModel::load(const std::filesystem::path& model_dir,
                                      const std::filesystem::path& aligned_weights) {
  // Configuration comes first, since the frontend, encoder and decoder are built from it. A
  // failure at any step returns its error instead of m, so a caller never receives a partly filled
  // model.
  KELVO_ASSIGN_OR_RETURN(config::ModelConfig config, config::ModelConfig::load(model_dir));
  LoadedModel m;
  const std::string weights_file = kelvo::display_path(aligned_weights);
  KELVO_ASSIGN_OR_RETURN(weights::MlxWeights w, weights::MlxWeights::load(aligned_weights)
                                                    .context("cannot load Cohere weights " + weights_file));
  m.weights_.emplace(std::move(w));
  KELVO_ASSIGN_OR_RETURN(audio::AudioFrontend frontend,
                         audio::AudioFrontend::from_weights(config.preprocessor)
                             .context("invalid Cohere config.json preprocessor"));
  m.frontend_.emplace(std::move(frontend));
  KELVO_ASSIGN_OR_RETURN(encoder::ConformerEncoder enc,
                         encoder::ConformerEncoder::load(*m.weights_, config.encoder)
                             .context("cannot load the Cohere encoder from " + weights_file));
  KELVO_ASSIGN_OR_RETURN(decoder::TransformerDecoder dec,
                         decoder::TransformerDecoder::load(*m.weights_, config.transf_decoder.config_dict)
                             .context("cannot load the Cohere decoder from " + weights_file));
  if (enc.output_width() != dec.hidden_size()) {
    return Error::msg("encoder output width " + std::to_string(enc.output_width()) +
                      " does not match decoder width " + std::to_string(dec.hidden_size()) +
                      (enc.has_projection() ? "" : " and there is no encoder_decoder_proj") + " in " + weights_file);
  }
  // The sizes the head section and the vocabulary name must be the network's own.
  const uint64_t vocabulary = static_cast<uint64_t>(dec.vocabulary());
  if (config.vocab_size != vocabulary || config.head.num_classes != vocabulary ||
      config.head.hidden_size != static_cast<uint64_t>(dec.hidden_size())) {
    return Error::msg("config.json vocab_size " + std::to_string(config.vocab_size) + ", head.num_classes " +
                      std::to_string(config.head.num_classes) + " and head.hidden_size " +
                      std::to_string(config.head.hidden_size) + " do not match the " + std::to_string(vocabulary) +
                      " tokens of width " + std::to_string(dec.hidden_size()) + " in " + weights_file);
  }
  m.encoder_.emplace(std::move(enc));
  m.decoder_.emplace(std::move(dec));
  KELVO_ASSIGN_OR_RETURN(tokenizer::Tokenizer tok, tokenizer::Tokenizer::load(model_dir));
  // The prompt's ids are embedding rows, and end-of-text is compared with the head's picks.
  KELVO_TRY(tok.special_tokens().check_vocabulary(vocabulary));
  m.tokenizer_.emplace(std::move(tok));
  return m;
}

// Runs one chunk through features, generation and detokenising. An empty optional means generation
// ended without a result, which transcribe_tentative() reports as cancelled; errors are kept apart
// from that. The sample count is not checked here, so callers check it first, but the frame counts
// the frontend returns are bounded.
Result<std::optional<Transcription>> LoadedModel::transcribe(std::span<const int16_t> samples,
                                                             const TranscribeOptions& options,
                                                             const std::atomic<bool>* cancel,
                                                             TranscriptionTrace* trace) const {
  const auto start = Clock::now();
  Transcription t;
  const auto feature_start = Clock::now();
  const std::vector<float> floats = prepare_samples(samples, options.tail_pad, t.tail_padded);
  KELVO_ASSIGN_OR_RETURN(audio::AudioFeatures features, frontend_->extract_f32(floats));
  t.feature_time = since(feature_start);
  // 35 seconds at 16 kHz is 560000 samples, or 3500 steps of 160; the buffer may hold one frame
  // more than that, while valid_frames may not pass 3500.
  if (features.frames < 1 || features.frames > 3501)
    return Error::msg("Cohere feature frame count is out of range");
  if (features.valid_frames < 1 || features.valid_frames > 3500 || features.valid_frames > features.frames) {
    return Error::msg("Cohere feature sequence length is out of range");
  }
  // Guards the tensor below, whose shape is built from the counts and not from the buffer's real
  // size.
  if (features.values.size() != features.frames * kFeatureCount) {
    return Error::msg("Cohere feature buffer shape mismatch");
  }
  KELVO_ASSIGN_OR_RETURN(Array input,
                         Array::from_data_f32(features.values, {1, static_cast<int32_t>(features.frames),
                                                                static_cast<int32_t>(kFeatureCount)}));
  KELVO_ASSIGN_OR_RETURN(std::vector<uint32_t> prompt,
                         tokenizer_->special_tokens().build_prompt(options.language, options.punctuation));
  // Copied before generation, so the trace keeps the features even when generation fails or is
  // cancelled.
  if (trace != nullptr) trace->features = features.values;
  // settle() takes the finished result as its argument, so its synchronise and cache clear also
  // run when generation failed or was cancelled, before either leaves this function.
  KELVO_ASSIGN_OR_RETURN(std::optional<inference::Generation> g,
                         settle(inference::generate_tokens_cancellable(
                             input, features.valid_frames, *encoder_, *decoder_, prompt,
                             tokenizer_->special_tokens().end_of_text_id, options.max_new_tokens, cancel,
                             trace != nullptr ? &trace->generation : nullptr)));
  if (!g) return std::optional<Transcription>();
  KELVO_ASSIGN_OR_RETURN(std::string text, tokenizer_->decode(g->tokens));
  t.text = trim(std::move(text));
  t.tokens = std::move(g->tokens);
  t.encoder_time = g->timings.encoder_time;
  t.decode_time = g->timings.decode_time;
  t.encoder_length = g->encoder_length;
  t.total_time = since(start);
  return std::optional<Transcription>(std::move(t));
}

// Extracts features input by input, then generates for all rows together. Inputs must yield equal
// frame counts, which CohereRuntime::transcribe_batch arranges by grouping on sample count: equal
// counts also get the same tail-pad decision.
Result<std::vector<Transcription>> LoadedModel::transcribe_batch(std::span<const SampleSpan> inputs,
                                                                 const TranscribeOptions& options) const {
  const auto start = Clock::now();
  std::vector<bool> padded(inputs.size());
  std::vector<audio::AudioFeatures> features;
  const auto feature_start = Clock::now();
  for (size_t i = 0; i < inputs.size(); ++i) {
    bool p = false;
    const std::vector<float> floats = prepare_samples(inputs[i], options.tail_pad, p);
    padded[i] = p;
    KELVO_ASSIGN_OR_RETURN(audio::AudioFeatures f, frontend_->extract_f32(floats));
    features.push_back(std::move(f));
  }
  const auto feature_time = since(feature_start);
  KELVO_ASSIGN_OR_RETURN(BatchRows rows, infer_features_batch(features, options));
  const auto total = since(start);
  std::vector<Transcription> out;
  for (size_t i = 0; i < inputs.size(); ++i) {
    Transcription t;
    t.text = std::move(rows.texts[i]);
    t.tokens = std::move(rows.tokens[i]);
    t.encoder_length = rows.encoder_lengths[i];
    // Times are those of the whole batch, repeated in each row: with four rows and a 200 ms
    // encoder pass, each row says 200 ms, so adding the rows up would count it four times.
    t.feature_time = feature_time;
    t.encoder_time = rows.timings.encoder_time;
    t.decode_time = rows.timings.decode_time;
    t.total_time = total;
    t.tail_padded = padded[i];
    out.push_back(std::move(t));
  }
  return out;
}

// Joins the rows into one tensor and generates for them together. transcribe_batch() reads the
// returned texts, tokens and lengths by input index, so their order must stay that of features.
Result<LoadedModel::BatchRows> LoadedModel::infer_features_batch(
    const std::vector<audio::AudioFeatures>& features, const TranscribeOptions& options) const {
  const size_t frames = features.empty() ? 0 : features.front().frames;
  // An empty batch passes this loop and is turned away by the features.empty() test further down.
  for (const audio::AudioFeatures& f : features) {
    if (f.frames != frames || f.frames == 0 || f.features != kFeatureCount) {
      return Error::msg("Cohere batch requires equal-length chunks");
    }
  }
  std::vector<float> joined;
  std::vector<size_t> valid;
  for (const audio::AudioFeatures& f : features) {
    // Rows are laid end to end to match the batch, frames, features shape: with 200 frames per
    // row, row 1 starts at 200 * kFeatureCount.
    joined.insert(joined.end(), f.values.begin(), f.values.end());
    valid.push_back(f.valid_frames);
  }
  if (frames > 3501 || features.empty()) return Error::msg("Cohere feature batch shape is out of range");
  for (size_t v : valid) {
    if (v < 1 || v > 3500 || v > frames) return Error::msg("Cohere feature batch length is out of range");
  }
  if (joined.size() != features.size() * frames * kFeatureCount) {
    return Error::msg("Cohere feature batch buffer shape mismatch");
  }
  KELVO_ASSIGN_OR_RETURN(Array input, Array::from_data_f32(joined, {static_cast<int32_t>(features.size()),
                                                                    static_cast<int32_t>(frames),
                                                                    static_cast<int32_t>(kFeatureCount)}));
  KELVO_ASSIGN_OR_RETURN(std::vector<uint32_t> prompt,
                         tokenizer_->special_tokens().build_prompt(options.language, options.punctuation));
  KELVO_ASSIGN_OR_RETURN(inference::BatchGeneration g,
                         settle(inference::generate_tokens_batch(input, valid, *encoder_, *decoder_, prompt,
                                                                 tokenizer_->special_tokens().end_of_text_id,
                                                                 options.max_new_tokens)));
  BatchRows rows;
  for (const auto& ids : g.tokens) {
    KELVO_ASSIGN_OR_RETURN(std::string text, tokenizer_->decode(ids));
    rows.texts.push_back(trim(std::move(text)));
  }
  rows.tokens = std::move(g.tokens);
  rows.encoder_lengths = std::move(g.encoder_lengths);
  rows.timings = g.timings;
  return rows;
}

// ---- CohereRuntime ----

CohereRuntime::CohereRuntime(std::filesystem::path model_dir, std::filesystem::path weights_path)
    : model_dir_(std::move(model_dir)), weights_path_(std::move(weights_path)) {}

// A destructor cannot report errors, so the results of the stream calls are dropped. The
// synchronise is made only on the thread that loaded the model. The model is freed before the
// cache is cleared, so that memory it gives back to the cache can be released as well.
CohereRuntime::~CohereRuntime() {
  if (!model_) return;
  if (owner_ == std::this_thread::get_id()) (void)stream::synchronize();
  model_.reset();
  owner_.reset();
  (void)stream::clear_cache();
}

// Passes when no model is loaded, whichever thread asks: ownership begins with a load and ends
// with an unload, after which another thread may load.
kelvo::Status CohereRuntime::check_owner() const {
  if (model_ && owner_ != std::this_thread::get_id()) return Error::msg(std::string(kOwnedElsewhere));
  return kelvo::ok_status();
}

// On the owning thread a repeated call does not load again. model_ and owner_ are set last, so a
// failed step leaves the runtime unloaded and the next call starts from the beginning.
kelvo::Status CohereRuntime::ensure_loaded() {
  if (model_) {
    KELVO_TRY(check_owner());
    return stream::init_mlx(true);
  }
  KELVO_TRY(stream::init_mlx(true));
  KELVO_ASSIGN_OR_RETURN(sidecar::AlignedWeights aligned,
                         sidecar::ensure_aligned(weights_path_)
                             .context("cannot prepare Cohere weights " + kelvo::display_path(weights_path_)));
  KELVO_ASSIGN_OR_RETURN(LoadedModel model, LoadedModel::load(model_dir_, aligned.path));
  model_.emplace(std::move(model));
  owner_ = std::this_thread::get_id();
  return kelvo::ok_status();
}

// Does nothing when no model is loaded. A wrong thread or a failed synchronise returns with the
// model still held; once it is reset, the runtime counts as unloaded even if clearing the cache
// then fails.
kelvo::Status CohereRuntime::unload_model() {
  if (!model_) return kelvo::ok_status();
  KELVO_TRY(check_owner());
  KELVO_TRY(stream::init_mlx(true));
  KELVO_TRY(stream::synchronize());
  model_.reset();
  owner_.reset();
  return stream::clear_cache();
}

Result<Transcription> CohereRuntime::transcribe(SampleSpan samples, uint32_t sample_rate,
                                                TranscribeOptions options) {
  KELVO_TRY(check_single_input(samples, sample_rate));
  KELVO_TRY(ensure_loaded());
  KELVO_ASSIGN_OR_RETURN(std::optional<Transcription> t, model_->transcribe(samples, options, nullptr));
  // No cancel flag was passed, so an empty optional is not expected here; the dereference depends
  // on generation returning one only for a raised flag.
  return std::move(*t);
}

Result<Transcription> CohereRuntime::transcribe_traced(SampleSpan samples, uint32_t sample_rate,
                                                       TranscribeOptions options, TranscriptionTrace& trace) {
  KELVO_TRY(check_single_input(samples, sample_rate));
  KELVO_TRY(ensure_loaded());
  KELVO_ASSIGN_OR_RETURN(std::optional<Transcription> t,
                         model_->transcribe(samples, options, nullptr, &trace));
  return std::move(*t);
}

// Like transcribe(), but with a flag that another thread may raise. Cancellation is an outcome,
// not an error, and a read that finishes despite a late flag is still reported as completed.
Result<TentativeReadOutcome> CohereRuntime::transcribe_tentative(SampleSpan samples, uint32_t sample_rate,
                                                                 TranscribeOptions options,
                                                                 const std::atomic<bool>& cancel) {
  KELVO_TRY(check_single_input(samples, sample_rate));
  KELVO_TRY(ensure_loaded());
  KELVO_ASSIGN_OR_RETURN(std::optional<Transcription> t, model_->transcribe(samples, options, &cancel));
  if (!t) return TentativeReadOutcome::cancelled();
  return TentativeReadOutcome::completed(std::move(*t));
}

// Validates every input before loading, groups them by sample count, and puts the results back in
// the caller's order. One failure fails the whole batch, and results already computed are dropped.
Result<std::vector<Transcription>> CohereRuntime::transcribe_batch(std::span<const SampleSpan> inputs,
                                                                   uint32_t sample_rate,
                                                                   TranscribeOptions options) {
  if (sample_rate != kSampleRate) return Error::msg("Cohere expects 16kHz mono PCM16 input");
  if (inputs.empty()) return std::vector<Transcription>();
  for (const SampleSpan& s : inputs) {
    if (s.size() < kMinSamples || s.size() > kMaxSamples) {
      return Error::msg("Cohere batch contains an invalid chunk length");
    }
  }
  KELVO_TRY(ensure_loaded());
  std::map<size_t, std::vector<size_t>> groups;  // increasing sample count
  // Lengths 32000, 16000 and 32000 give 16000 -> {1} and 32000 -> {0, 2}: input 1 runs alone
  // first, then inputs 0 and 2 as a batch, whose ts[0] and ts[1] land in results[0] and
  // results[2].
  for (size_t i = 0; i < inputs.size(); ++i) groups[inputs[i].size()].push_back(i);
  std::vector<std::optional<Transcription>> results(inputs.size());
  for (const auto& [count, positions] : groups) {
    if (positions.size() == 1) {
      KELVO_ASSIGN_OR_RETURN(std::optional<Transcription> t,
                             model_->transcribe(inputs[positions.front()], options, nullptr));
      results[positions.front()] = std::move(t);
      continue;
    }
    std::vector<SampleSpan> group;
    for (size_t p : positions) group.push_back(inputs[p]);
    KELVO_ASSIGN_OR_RETURN(std::vector<Transcription> ts, model_->transcribe_batch(group, options));
    for (size_t k = 0; k < positions.size(); ++k) results[positions[k]] = std::move(ts[k]);
  }
  std::vector<Transcription> out;
  for (auto& r : results) {
    if (!r) return Error::msg("Cohere batch output missing");
    out.push_back(std::move(*r));
  }
  return out;
}

// With decoding off or a zero token cap, returns one empty optional per input without checking the
// inputs or loading the model. Otherwise the smaller of the two token caps applies: 256 in options
// and 64 here give 64.
Result<std::vector<std::optional<std::string>>> CohereRuntime::transcribe_pcm16_batch_with_options(
    std::span<const SampleSpan> inputs, uint32_t sample_rate, bool decode, uint64_t max_new_tokens,
    TranscribeOptions options) {
  if (!decode || max_new_tokens == 0) return std::vector<std::optional<std::string>>(inputs.size());
  options.max_new_tokens = std::min(options.max_new_tokens, max_new_tokens);
  KELVO_ASSIGN_OR_RETURN(std::vector<Transcription> ts,
                         transcribe_batch(inputs, sample_rate, std::move(options)));
  std::vector<std::optional<std::string>> texts;
  for (Transcription& t : ts) texts.emplace_back(std::move(t.text));
  return texts;
}

// Only stores the paths; the model is loaded by the first ensure_loaded(), so a bad path is
// reported then and not here.
Result<std::unique_ptr<ResidentEngine>> make_cohere_runtime_engine(
    const std::filesystem::path& model_dir, const std::filesystem::path& weights_path) {
  return std::unique_ptr<ResidentEngine>(std::make_unique<CohereRuntime>(model_dir, weights_path));
}

}  // namespace kelvo_mlx_cohere::runtime
