/*
 * Transcribes 16 kHz mono PCM16 in two ways. A one-shot decode pads the whole input and runs it
 * through a temporary front end; a realtime decode first feeds new samples through `ingest` into
 * the runtime's encoder stream, then decodes the embeddings gathered there. `build` checks
 * settings, tokenizer and weights before a backend exists, and `warm_start` can keep the encoder
 * state of the silent left pad for later recordings to start from. The front end's carry and the
 * runtime's stream must stay on the same timeline, so `reset_realtime_state` renews both.
 */
#include "libkelvo_core/backend/darsk_backend.h"

#include <chrono>
#include <limits>

#include "kelvo/info.h"
#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "mlx_voxtral_realtime/config.h"
#include "mlx_voxtral_realtime/darsk_backend/aligned_copy.h"
#include "mlx_voxtral_realtime/darsk_backend/model_check.h"
#include "mlx_voxtral_realtime/darsk_backend/native_decoder.h"
#include "mlx_voxtral_realtime/darsk_backend/prompt_rows_file.h"
#include "mlx_voxtral_realtime/darsk_backend/switches.h"
#include "mlx_voxtral_realtime/tekken.h"
#include "mlx_voxtral_realtime/types.h"

namespace libkelvo_core::backend {
namespace {

namespace mvr = mlx_voxtral_realtime;
namespace darsk = mlx_voxtral_realtime::darsk_backend;

constexpr uint32_t kExpectedSampleRate = 16000;
constexpr uint32_t kDefaultTranscriptionDelayMs = 480;
constexpr size_t kDefaultLeftPadTokens = 32;
constexpr size_t kRightPadTokens = 17;
constexpr size_t kTokenSamples = 1280;
// The backend's front end starts from this many zero samples (the model's streaming offset);
// a one-shot decode's fresh front end starts from its own default of 200.
constexpr size_t kFrontEndPresetSamples = 240;

mvr::audio::RealtimeAudioPreprocessor new_front_end() {
  mvr::audio::RealtimeAudioPreprocessor p;
  p.carry = std::vector<float>(kFrontEndPresetSamples, 0.0f);
  return p;
}

// Divides by 32767, the factor `emit_pcm16` multiplies by, so 32767 maps back to exactly 1.0;
// -32768 lands just below -1.0.
std::vector<float> to_float(std::span<const int16_t> samples) {
  std::vector<float> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32767.0f;
  return out;
}

kelvo::Error rate_error() {
  return kelvo::Error::msg("darsk backend expects " + std::to_string(kExpectedSampleRate) +
                           "Hz mono PCM16 input");
}

}  // namespace

kelvo::Result<BuiltDraftBackend> DarskBackend::build(const EngineSettings& settings,
                                                     const DraftModelArtifacts& artifacts) {
  // Settings the decoder cannot use fail here, naming the variable, not at every decode.
  KELVO_TRY(settings.check_draft_engine_ranges());
  // 1. Prompt facts of tekken.json.
  std::optional<mvr::config::TekkenAudioConfig> audio;
  // Without a tekken file these stay empty and the build can still succeed. Feeding samples works
  // without prompt ids, but a decode then fails in `prompt`.
  std::optional<mvr::config::TekkenPromptInfo> prompt_info;
  std::optional<mvr::tekken::Tekkenizer> tokenizer;
  std::optional<std::pair<uint32_t, uint32_t>> prompt_ids;
  size_t left_pad = kDefaultLeftPadTokens;
  if (artifacts.tekken_path) {
    KELVO_ASSIGN_OR_RETURN(mvr::config::TekkenPromptInfo info,
                           mvr::config::load_tekken_prompt_info(*artifacts.tekken_path));
    prompt_ids = std::pair{info.bos_token_id, info.streaming_pad_token_id};
    audio = info.audio;
    prompt_info = info;
    // A left pad count given by the tokenizer file wins over the default of 32.
    if (audio && audio->streaming_n_left_pad_tokens) left_pad = *audio->streaming_n_left_pad_tokens;
  }

  // 2. Delay.
  KELVO_ASSIGN_OR_RETURN(uint32_t delay_ms,
                         mvr::config::resolve_transcription_delay_ms(settings.transcription_delay_ms, audio,
                                                                     kDefaultTranscriptionDelayMs));
  // The delay is later divided by 80 to get whole tokens, so it has to be a multiple: 480 ms gives
  // 6 tokens.
  if (!mvr::config::is_valid_transcription_delay_ms(delay_ms)) {
    return kelvo::Error::msg("invalid transcription delay ms=" + std::to_string(delay_ms) +
                             "; expected multiples of 80 in [80..1200], or 2400");
  }

  // 3.–4. The runtime. The weights' headers are checked against the configuration and the
  // prompt here, so a broken folder is refused when the backend is built, not mid-recording.
  std::optional<std::filesystem::path> weights_path = artifacts.runtime_weights_path();
  // With no weights path these checks are skipped, and the build fails for that reason only in the
  // `ForceCreate` mode below.
  if (weights_path) {
    KELVO_ASSIGN_OR_RETURN(darsk::DraftModelShape shape, darsk::check_draft_model(*weights_path, artifacts.config));
    if (prompt_info) {
      // `tekken_path` can be dereferenced here because `prompt_info` is set only when that path
      // exists.
      const std::string name = artifacts.tekken_path->filename().string();
      KELVO_TRY(darsk::check_draft_prompt_ids(*prompt_info, shape, name));
      // The decoder's tokenizer is read here, not at the first decode, so a broken one refuses
      // the folder before a recording starts.
      KELVO_ASSIGN_OR_RETURN(mvr::tekken::Tekkenizer read, mvr::tekken::Tekkenizer::from_file(*artifacts.tekken_path));
      KELVO_TRY(darsk::check_draft_tokenizer(read, *prompt_info, shape, name));
      tokenizer = std::move(read);
    }
  }
  DarskBackend backend(
      darsk::MlxRealtimeRuntime::create(weights_path, artifacts.tekken_path, artifacts.config));
  // Hands over the tokenizer parsed during the checks; it is empty when either the weights or the
  // tekken file is absent.
  backend.runtime_.tokenizer = std::move(tokenizer);

  // 5. Eager load when the weight-mapping mode asks for it.
  switch (darsk::switches::mmap_weights_mode()) {
    case darsk::switches::MmapWeightsMode::Disabled:
      break;
    // Loads now only if the lookup finds an aligned copy of the weights. Finding none is not an
    // error and leaves loading for later, whereas a failed lookup fails the build.
    case darsk::switches::MmapWeightsMode::AutoExisting:
      if (weights_path) {
        KELVO_ASSIGN_OR_RETURN(std::optional<std::filesystem::path> aligned,
                               darsk::existing_mmap_aligned_safetensors_path(*weights_path));
        if (aligned) KELVO_TRY(backend.runtime_.load());
      }
      break;
    case darsk::switches::MmapWeightsMode::ForceCreate:
      if (!weights_path) return kelvo::Error::msg("darsk backend requires a weights path");
      KELVO_TRY(backend.runtime_.load());
      break;
  }

  // 6.–7. Front end and the backend's own figures.
  backend.preprocessor_ = new_front_end();
  backend.right_pad_tokens_ = kRightPadTokens;
  backend.min_decoder_window_tokens_ = settings.min_decoder_window_tokens;
  backend.transcription_delay_ms_ = delay_ms;
  backend.left_pad_tokens_ = left_pad;
  backend.delay_tokens_ = delay_ms / 80;
  backend.prompt_token_ids_ = prompt_ids;
  auto owned = std::unique_ptr<DarskBackend>(new DarskBackend(std::move(backend)));
  return BuiltDraftBackend{std::move(owned), delay_ms};
}

std::optional<kelvo::Json> DarskBackend::debug_stats() const {
  kelvo::Json runtime = runtime_.debug_stats();
  kelvo::Json summary = runtime_.summary_stats();
  kelvo::Json out = kelvo::Json::object();
  out["melFramesTotal"] = mel_frames_total_;
  out["melFramesLastChunk"] = mel_frames_last_chunk_;
  out["melValuesLastChunk"] = mel_values_last_chunk_;
  out["promptPrefixLen"] = static_cast<uint64_t>(*prompt_prefix_len());
  out["leftPadTokens"] = static_cast<uint64_t>(left_pad_tokens_);
  out["delayTokens"] = static_cast<uint64_t>(delay_tokens_);
  out["runtimeSummary"] = std::move(summary);
  out["runtime"] = std::move(runtime);
  return out;
}

// Adds encoder and decoder time, sticking at the maximum instead of wrapping. A total of zero is
// reported as no value, so callers can tell "nothing timed" from a measurement.
std::optional<uint64_t> DarskBackend::realtime_engine_total_us() const {
  uint64_t total = runtime_.decode.encoder_total_us;
  darsk::saturating_add(total, runtime_.decode.decoder_total_us);
  if (total == 0) return std::nullopt;
  return total;
}

std::optional<uint64_t> DarskBackend::predicted_one_shot_decode_ms(size_t samples, size_t max_new_tokens) const {
  // The one-shot decode's input: the samples padded as transcribe_pcm16 pads them, one mel
  // frame per 160 samples.
  constexpr uint64_t kTokenSamples = 1280;
  // Rounds the samples up to whole tokens, then adds both pads. With pads of 32 and 17, 16000
  // samples become 13 tokens or 16640 samples, plus 49 * 1280 = 62720, giving 79360 samples and
  // 496 mel frames.
  const uint64_t padded = (static_cast<uint64_t>(samples) + kTokenSamples - 1) / kTokenSamples * kTokenSamples +
                          (left_pad_tokens_ + right_pad_tokens_) * kTokenSamples;
  const std::optional<uint64_t> us = runtime_.predicted_one_shot_decode_us(padded / 160, max_new_tokens);
  if (!us) return std::nullopt;
  // Rounds up, so 1500 us is reported as 2 ms and a nonzero prediction never becomes 0.
  return (*us + 999) / 1000;
}

// Leaves `padded_start_` alone, which lets `warm_start` reset after capturing it. The zeroed frame
// total is also one of the conditions `start_from_padded_stream` tests before it uses that state.
void DarskBackend::reset_realtime_state() {
  runtime_.reset_realtime_state();
  replace_front_end();
  mel_frames_total_ = 0;
  mel_frames_last_chunk_ = 0;
  mel_values_last_chunk_ = 0;
}

// Drops the carry of the finished audio so the next recording starts again from the 240 preset
// zeros.
void DarskBackend::replace_front_end() { preprocessor_ = new_front_end(); }

// The last-chunk figures are overwritten, the total accumulates. Because one-shot decodes are
// counted too, their frames also rule out the padded start until the next reset.
void DarskBackend::account_mel(uint64_t frames, uint64_t values) {
  mel_frames_last_chunk_ = frames;
  mel_values_last_chunk_ = values;
  darsk::saturating_add(mel_frames_total_, frames);
}

namespace {

using WarmClock = std::chrono::steady_clock;

uint64_t ms_since(WarmClock::time_point t0) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(WarmClock::now() - t0).count());
}

}  // namespace

// Works in stages: load the weights, page them in, encode the left pad's silence, then obtain the
// prompt's KV rows. Does nothing when prewarming is switched off or there is no weights path. The
// silence stage resets the realtime state before and after itself, so this must not run in the
// middle of a recording. A load or page-in failure returns at once; a later one is returned after
// the reset, with the report kept in `last_warm_start_`.
kelvo::Status DarskBackend::warm_start() {
  if (!darsk::switches::native_decoder_prewarm_enabled() || !runtime_.config.weights_path) return kelvo::ok_status();
  DarskWarmStart report;
  auto t0 = WarmClock::now();
  KELVO_TRY(runtime_.ensure_loaded());
  report.load_ms = ms_since(t0);
  t0 = WarmClock::now();
  KELVO_TRY(runtime_.page_in_weights());
  report.page_in_ms = ms_since(t0);

  // The left pad's silence, as every recording's first commit brings it, through a fresh stream.
  const auto& model = runtime_.config.model_config;
  if (prompt_token_ids_ && darsk::switches::realtime_incremental_encoder_enabled() && model && model->n_layers &&
      left_pad_tokens_ > 0) {
    reset_realtime_state();
    t0 = WarmClock::now();
    // With the default 32 pad tokens this is 40960 zero samples, or 2.56 seconds.
    const std::vector<int16_t> silence(left_pad_tokens_ * kTokenSamples, 0);
    kelvo::Status padded = ingest(silence, 0);
    if (padded.ok()) {
      auto encoder = runtime_.encoder_stream_state();
      if (encoder.ok()) {
        // Carry and encoder state are captured together because continuing the stream needs both.
        // The mel counts are kept so that a recording starting from here can be credited with
        // them.
        padded_start_ = PaddedStreamStart{preprocessor_.carry.value_or(std::vector<float>{}), std::move(*encoder),
                                          silence.size(), mel_frames_total_, runtime_.decode.mel_values};
      } else {
        padded = std::move(encoder).error();
      }
    }
    // The rows as a realtime decode reads them: in the native session's type.
    std::optional<kelvo_mlx::Array> rows;
    if (padded.ok()) {
      auto typed = runtime_.realtime_audio_embeddings_as(darsk::switches::native_decoder_session_dtype(),
                                                         darsk::draft_stream());
      if (typed.ok()) {
        rows = std::move(*typed);
      } else {
        padded = std::move(typed).error();
      }
    }
    report.pad_ms = ms_since(t0);

    // The KV rows of the prompt positions over that silence: from the file when it holds them.
    kelvo::Status kept = padded;
    // `kept` brings forward any error from the padding stage, so this stage is skipped but the
    // reset below still runs before the error is returned.
    if (kept.ok() && rows) {
      t0 = WarmClock::now();
      const auto shape = rows->shape();
      // Never asks for more positions than there are embedding rows. An array that is not
      // two-dimensional gives 0, which skips the prompt rows without an error.
      const uint64_t n = std::min<uint64_t>(left_pad_tokens_, shape.size() == 2 ? static_cast<uint64_t>(shape[0]) : 0);
      auto prompt_ids = prompt();
      if (n > 0 && prompt_ids.ok()) {
        // The narrowing to int32_t loses nothing, since `prompt` has already refused ids above its
        // maximum.
        const std::vector<int32_t> ids(prompt_ids->begin(), prompt_ids->begin() + static_cast<std::ptrdiff_t>(n));
        const std::optional<std::filesystem::path> file = darsk::prompt_rows_file_path(*runtime_.config.weights_path);
        std::optional<darsk::MmapAlignedSourceIdentity> identity;
        if (file) {
          auto id = darsk::mmap_aligned_source_identity(*runtime_.config.weights_path);
          // Failing to identify the weights is not fatal: the file is then neither read nor
          // written.
          if (id.ok()) identity = *id;
        }
        report.file_status = file && identity ? "not read" : "none";
        // Passed to `native_prompt_rows_for` as its way to reach stored rows. An empty answer
        // means there are none to use.
        const auto stored = [&](const std::string& kernels) -> std::optional<darsk::NativePromptRows> {
          if (!file || !identity) return std::nullopt;
          return darsk::read_prompt_rows_file(*file, *identity, kernels, &report.file_status);
        };
        auto computed = darsk::native_prompt_rows_for(runtime_, ids, *rows, *model->n_layers,
                                                      model->default_num_delay_tokens.value_or(0), stored,
                                                      &report.rows_from_file, darsk::draft_stream());
        if (!computed.ok()) {
          kept = std::move(computed).error();
        } else if (*computed) {
          report.prompt_rows = (*computed)->ids.size();
          // Only rows that did not come from the file are written back. A failed write is logged
          // and recorded in the report but does not fail the warm start, because the rows are
          // already in memory.
          if (!report.rows_from_file && file && identity) {
            kelvo::Status written = darsk::write_prompt_rows_file(*file, **computed, *identity);
            report.file_written = written.ok();
            if (!written.ok()) {
              kelvo::info("darsk warm start could not write the prompt rows file",
                          {{"path", file->string()}, {"error", written.error().to_string()}});
            }
          }
          // Rows the runtime already holds are kept. The move has to come after the write above,
          // which still reads `computed`.
          if (!runtime_.native_prompt_rows) runtime_.native_prompt_rows = std::move(**computed);
        }
      } else if (!prompt_ids.ok()) {
        kept = std::move(prompt_ids).error();
      }
      report.prompt_rows_ms = ms_since(t0);
    }
    // Runs on success and failure alike, so the silence encoded here does not become the beginning
    // of the next recording.
    reset_realtime_state();
    if (!kept.ok()) {
      last_warm_start_ = report;
      return kept;
    }
  }
  kelvo::info("darsk warm start",
              {{"load_ms", std::to_string(report.load_ms)},
               {"page_in_ms", std::to_string(report.page_in_ms)},
               {"pad_ms", std::to_string(report.pad_ms)},
               {"prompt_rows_ms", std::to_string(report.prompt_rows_ms)},
               {"prompt_rows", std::to_string(report.prompt_rows)},
               {"prompt_rows_from_file", report.rows_from_file ? "true" : "false"},
               {"prompt_rows_file", report.rows_from_file ? "used" : report.file_status}});
  last_warm_start_ = std::move(report);
  return kelvo::ok_status();
}

// Returns how many leading samples the kept state already covers, or 0 when it cannot be used. It
// applies only to a stream with no mel frames yet, and only if this one call brings the whole pad
// as exact zeros. With a pad of 40960 samples, a first call of 41600 that starts with that many
// zeros returns 40960 and leaves 640 to encode.
size_t DarskBackend::start_from_padded_stream(std::span<const int16_t> samples) {
  if (!padded_start_ || mel_frames_total_ != 0 || runtime_.decode.mel_frames != 0 ||
      samples.size() < padded_start_->samples) {
    return 0;
  }
  for (size_t i = 0; i < padded_start_->samples; ++i) {
    if (samples[i] != 0) return 0;
  }
  // The kept state goes into the recording; a new handle on it stays kept for the next one (or,
  // when none can be taken, the next recording encodes its pad again).
  PaddedStreamStart& p = *padded_start_;
  // Copied out first because `p` refers into `padded_start_`, which may be reset below before
  // these values are used.
  const uint64_t padded = p.samples, frames = p.mel_frames, values = p.mel_values;
  // The carry is copied, not moved, since the kept state may serve another recording.
  preprocessor_.carry = p.carry;
  runtime_.restore_encoder_stream_state(std::move(p.encoder));
  auto kept = runtime_.encoder_stream_state();
  if (kept.ok()) {
    p.encoder = std::move(*kept);
  } else {
    padded_start_.reset();
  }
  account_mel(frames, values);
  // Counts the skipped pad as one ordinary ingest of one mel chunk, so the statistics include it.
  // The nonzero frame counts also stop the kept state from being applied twice to one stream.
  auto& d = runtime_.decode;
  darsk::saturating_add(d.ingest_calls, 1);
  darsk::saturating_add(d.mel_chunks, 1);
  darsk::saturating_add(d.mel_frames, frames);
  darsk::saturating_add(d.mel_values, values);
  return static_cast<size_t>(padded);
}

// Uses the kept pad state where it fits and streams only the samples after it. Nothing is left to
// stream when the input was exactly the pad, or empty.
kelvo::Status DarskBackend::ingest(std::span<const int16_t> samples, size_t max_new_tokens) {
  const size_t padded = start_from_padded_stream(samples);
  if (padded == samples.size()) return kelvo::ok_status();
  return ingest_streamed(samples.subspan(padded), max_new_tokens);
}

kelvo::Status DarskBackend::ingest_streamed(std::span<const int16_t> samples, size_t max_new_tokens) {
  // A failed step restores the encoder's stream state; the front end's carry goes back with
  // it, so both stay on one sample timeline.
  const bool had_carry = preprocessor_.carry.has_value();
  // Saved before the spectrogram step, which advances the carry past these samples.
  std::vector<float> carry_before = had_carry ? *preprocessor_.carry : std::vector<float>{};
  mvr::audio::LogMelStep mel = preprocessor_.log_mel_spectrogram_step(to_float(samples));
  account_mel(mel.frames, mel.values.size());
  darsk::RuntimeStepOutput step = runtime_.decode_step(darsk::MelChunk{mel.values, mel.bins, mel.frames},
                                                       false, max_new_tokens, std::nullopt);
  if (step.error) {
    if (had_carry) {
      preprocessor_.carry = std::move(carry_before);
    } else {
      preprocessor_.carry.reset();
    }
    return kelvo::Error::msg("darsk runtime realtime ingest failed: " + *step.error);
  }
  return kelvo::ok_status();
}

// Builds the prompt from the pad, the delay and the two tokenizer ids. Ids above the int32_t
// maximum are refused because `warm_start` passes them on as signed values.
kelvo::Result<std::vector<uint32_t>> DarskBackend::prompt() const {
  if (!prompt_token_ids_) return kelvo::Error::msg("darsk backend requires prompt token ids");
  std::vector<uint32_t> ids = mvr::types::build_prompt_token_sequence(
      left_pad_tokens_, delay_tokens_, prompt_token_ids_->first, prompt_token_ids_->second);
  for (uint32_t id : ids) {
    if (id > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      return kelvo::Error::msg("darsk prompt token id out of range: " + std::to_string(id));
    }
  }
  return ids;
}

kelvo::Result<std::optional<std::string>> DarskBackend::transcribe_pcm16(std::span<const int16_t> samples,
                                                                         uint32_t sample_rate, bool decode,
                                                                         size_t max_new_tokens) {
  // The rate is checked before anything else, so a wrong rate is an error even for empty input.
  // With `decode` false the samples only join the realtime stream and there is no transcript.
  if (sample_rate != kExpectedSampleRate) return rate_error();
  if (samples.empty()) return std::optional<std::string>();
  if (!decode) {
    KELVO_TRY(ingest(samples, max_new_tokens));
    return std::optional<std::string>();
  }
  if (max_new_tokens == 0) return std::optional<std::string>();

  // One-shot decode of the whole input through a front end of its own.
  std::vector<int16_t> padded =
      mvr::config::pad_audio_for_realtime(samples, left_pad_tokens_, right_pad_tokens_);
  mvr::audio::LogMelStep mel;
  {
    // A separate front end keeps the one-shot audio from mixing with a carry left by streamed
    // samples.
    mvr::audio::RealtimeAudioPreprocessor fresh;
    mel = fresh.log_mel_spectrogram_step(to_float(padded));
  }
  account_mel(mel.frames, mel.values.size());
  auto ids = prompt();
  if (!ids.ok()) return std::move(ids).error();
  darsk::RuntimeStepOutput step =
      runtime_.decode_step(darsk::MelChunk{mel.values, mel.bins, mel.frames}, true, max_new_tokens, *ids);
  // Comes before the error check so that a failed decode also leaves a new front end behind.
  replace_front_end();
  if (step.error) return kelvo::Error::msg("darsk runtime decode failed: " + *step.error);
  return step.transcript;
}

kelvo::Result<std::optional<std::string>> DarskBackend::transcribe_pcm16_with_options(
    std::span<const int16_t> samples, uint32_t sample_rate, bool decode, size_t max_new_tokens,
    const DraftTranscribeOptions& options) {
  // Only a decode marked realtime uses the gathered embeddings; other combinations behave exactly
  // like `transcribe_pcm16`.
  if (!(decode && options.realtime)) return transcribe_pcm16(samples, sample_rate, decode, max_new_tokens);
  if (sample_rate != kExpectedSampleRate) return rate_error();
  // New samples are encoded first so the decode below includes them. Empty input is allowed and
  // decodes what earlier calls supplied.
  if (!samples.empty()) KELVO_TRY(ingest(samples, 0));
  if (max_new_tokens == 0) {
    // A final call with no token budget still ends the recording for the front end.
    if (options.final_decode) replace_front_end();
    return std::optional<std::string>();
  }
  KELVO_ASSIGN_OR_RETURN(std::vector<uint32_t> ids, prompt());

  std::optional<uint64_t> window;
  if (options.decoder_window_tokens) {
    // The configured minimum is a floor for a requested window: asking for 100 with a minimum of
    // 256 gives 256. Without a request the minimum is not applied, and a result of 0 leaves the
    // window unset.
    uint64_t v = std::max<uint64_t>(*options.decoder_window_tokens, min_decoder_window_tokens_);
    if (v > 0) window = v;
  }
  runtime_.decode.decoder_window_tokens = window;
  last_window_ = window;
  darsk::RuntimeStepOutput step =
      runtime_.decode_realtime_audio_embeddings_step(max_new_tokens, ids, options.final_decode);
  // The window holds for this one step. It is cleared before the error check so that a failure
  // cannot carry it into the next decode; `last_window_` still remembers it.
  runtime_.decode.decoder_window_tokens.reset();
  if (options.final_decode) replace_front_end();
  if (step.error) return kelvo::Error::msg("darsk runtime decode failed: " + *step.error);
  return step.transcript;
}

}  // namespace libkelvo_core::backend
