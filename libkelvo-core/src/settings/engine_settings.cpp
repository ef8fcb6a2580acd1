/*
 * Builds the engine configuration from environment variables, checks its decoder window sizes and
 * derives the refined-model configuration from it. from_env starts from the struct's own defaults
 * and overwrites fields one by one; numbers that are missing or unparsable fall back silently
 * instead of failing. check_draft_engine_ranges is a separate step that from_env does not run, so
 * oversized windows pass through until a caller asks. Overloads without an Environment use that of
 * the process.
 */
#include "libkelvo_core/settings/engine_settings.h"

#include <algorithm>

#include "kelvo/warning.h"
#include "libkelvo_core/model/dirs.h"
#include "libkelvo_core/settings/env_values.h"
#include "libkelvo_core/settings/parse_int.h"

namespace libkelvo_core {

namespace {

// The model store keeps the refined model under this name.
constexpr const char* kRefinedModelName = "model-6bit";

// Says whether whitespace around a number is tolerated; the choice differs between variables.
enum class Trim { No, Yes };

// Absent and malformed text both give nullopt, so a caller's value_or covers the two cases alike.
// With Trim::No a value such as " 5" is malformed, because parse_u64 accepts no whitespace.
std::optional<uint64_t> parse_u64_text(const std::optional<std::string>& text, Trim trim) {
  if (!text) return std::nullopt;
  std::string_view view = trim == Trim::Yes ? trim_unicode_whitespace(*text) : *text;
  kelvo::Result<uint64_t> value = parse_u64(view);
  if (!value.ok()) return std::nullopt;
  return *value;
}

// A UTF-8 text, trimmed; empty gives nullopt.
std::optional<std::string> trimmed_text(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  std::string trimmed(trim_unicode_whitespace(*text));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Raw bytes of `current`, else of `legacy`, as a path.
std::optional<std::filesystem::path> raw_path(const Environment& env, const std::string& current,
                                              const std::string& legacy = {}) {
  std::optional<std::string> raw = env.var(current);
  // The legacy name counts only when the current one is unset; a current variable set to empty
  // text still wins and yields an empty path.
  if (!raw && !legacy.empty()) raw = env.var(legacy);
  if (!raw) return std::nullopt;
  return std::filesystem::path(*raw);
}

// Unset or non-UTF-8 text gives On without a warning, while an unknown word gives On with one.
// Case and outer whitespace are ignored, so " Shadow " selects Shadow.
TailTrimMode read_tail_trim(const Environment& env) {
  std::optional<std::string> text = env_text(env, "KELVO_TAIL_TRIM");
  if (!text) return TailTrimMode::On;
  std::string word = ascii_lowercase(trim_unicode_whitespace(*text));
  if (word == "off") return TailTrimMode::Off;
  if (word == "shadow") return TailTrimMode::Shadow;
  if (word == "on") return TailTrimMode::On;
  kelvo::warn("invalid KELVO_TAIL_TRIM value; using on", {{"value", *text}});
  return TailTrimMode::On;
}

}  // namespace

EngineSettings EngineSettings::from_env() { return from_env(Environment::process()); }

EngineSettings EngineSettings::from_env(const Environment& env) {
  EngineSettings s;

  // A blank value counts as unset: the directory keeps its default and the from-environment mark
  // is not set here.
  if (std::optional<std::string> dir = trimmed_text(env_text(env, "KELVO_MODEL_DIR"))) {
    s.model_dir = std::move(dir);
    s.model_dir_from_env = true;
  }
  // Kill switches stay on unless the text is a recognised off word.
  s.refine_enabled = process_kill_switch(env, "KELVO_REFINE_MODEL", "KELVO_COHERE_FINAL");
  s.refine_min_ram_gib =
      parse_u64_text(renamed_env_text(env, "KELVO_REFINE_MODEL_MIN_RAM_GIB",
                                      "KELVO_COHERE_FINAL_MIN_RAM_GIB"),
                     Trim::No)
          .value_or(kDefaultRefineMinRamGib);
  s.refine_idle_unload_secs =
      parse_u64_text(renamed_env_text(env, "KELVO_REFINE_MODEL_IDLE_UNLOAD_SECS",
                                      "KELVO_COHERE_FINAL_IDLE_UNLOAD_SECS"),
                     Trim::No)
          .value_or(900);
  s.refine_parallel_stop_decode =
      process_renamed_env_flag(env, "KELVO_REFINE_PARALLEL_STOP_DECODE",
                               "KELVO_COHERE_FINAL_PARALLEL_STOP_DECODE")
          .value_or(false);
  // The fallback true applies only when there is no usable text. Any text that is not an on word,
  // even an empty one, turns this off.
  s.refine_on_pause =
      process_renamed_env_flag(env, "KELVO_REFINE_ON_PAUSE", "KELVO_COHERE_REFINE_ON_PAUSE")
          .value_or(true);
  s.refine_start_delay_ms =
      parse_u64_text(env_text(env, "KELVO_REFINE_START_DELAY_MS"), Trim::Yes).value_or(3000);
  s.tail_trim = read_tail_trim(env);
  // The search through the standard model directories runs only if neither variable is set.
  if (std::optional<std::filesystem::path> dir =
          raw_path(env, "KELVO_REFINE_MODEL_DIR", "KELVO_COHERE_MODEL_DIR")) {
    s.refine_model_dir = std::move(*dir);
  } else {
    s.refine_model_dir = model::resolve_model_dir(kRefinedModelName, env);
  }
  s.refine_language = trimmed_text(
      renamed_env_text(env, "KELVO_REFINE_LANGUAGE", "KELVO_COHERE_FINAL_LANGUAGE"));
  // The variable disables the feature, so its value is negated: unset gives true, "1" gives false.
  s.streaming_encoder =
      !process_env_flag(env, "KELVO_MLX_DISABLE_STREAMING_ENCODER").value_or(false);
  s.streaming_partial_decode =
      !process_env_flag(env, "KELVO_MLX_DISABLE_STREAMING_PARTIAL_DECODE").value_or(false);
  // Zero is raised to 1, so the interval is at least one commit: "0" gives 1 and "4" gives 4.
  s.partial_decode_every_n_commits = std::max<uint64_t>(
      parse_u64_text(env_text(env, "KELVO_MLX_PARTIAL_DECODE_EVERY_N_COMMITS"), Trim::No)
          .value_or(1),
      1);
  // Zero, missing or malformed text leaves the field at the struct's default.
  if (std::optional<uint64_t> n = parse_u64_text(
          env_text(env, "KELVO_MLX_PARTIAL_DECODE_AFTER_FIRST_DELTA_EVERY_N_COMMITS"), Trim::No);
      n && *n > 0) {
    s.partial_decode_after_first_delta_every_n_commits = *n;
  }
  // No fallback here: the field becomes nullopt when the variable is unset, zero or malformed.
  s.partial_decode_max_new_tokens =
      process_env_positive_usize(env, "KELVO_MLX_PARTIAL_DECODE_MAX_NEW_TOKENS");
  s.streaming_min_feed_tokens =
      process_env_positive_usize(env, "KELVO_MLX_STREAMING_MIN_FEED_TOKENS").value_or(3);
  // An explicit 0 means no window and clears the field, whereas missing or malformed text keeps
  // the struct's default. The two cases must stay distinct.
  if (std::optional<uint64_t> window =
          parse_u64_text(env_text(env, "KELVO_MLX_LIVE_DECODER_WINDOW_TOKENS"), Trim::Yes)) {
    s.live_decoder_window_tokens =
        *window == 0 ? std::nullopt : std::optional<size_t>(static_cast<size_t>(*window));
  }
  s.min_decoder_window_tokens =
      process_env_positive_usize(env, "KELVO_DARSK_MIN_DECODER_WINDOW_TOKENS").value_or(384);
  s.draft_redecode_bound_ms =
      parse_u64_text(env_text(env, "KELVO_DRAFT_REDECODE_BOUND_MS"), Trim::Yes).value_or(2000);
  s.refine_stop_bound_ms =
      parse_u64_text(env_text(env, "KELVO_REFINE_STOP_BOUND_MS"), Trim::Yes).value_or(2000);
  // Without a value_or, nullopt reaches RefinedChunkConfig unchanged and tells its users that no
  // time was configured.
  s.reread_arm_ms = parse_u64_text(
      renamed_env_text(env, "KELVO_REFINE_REREAD_ARM_MS", "KELVO_COHERE_REREAD_ARM_MS"),
      Trim::Yes);
  if (std::optional<uint64_t> ms =
          parse_u64_text(env_text(env, "KELVO_HELD_TAIL_RELEASE_MS"), Trim::Yes);
      ms && *ms > 0) {
    s.held_tail_release_ms = *ms;
  }
  s.vad_enabled = process_kill_switch(env, "KELVO_VAD");
  s.refine_fallback_alert =
      process_renamed_env_flag(env, "KELVO_REFINE_FALLBACK_ALERT", "KELVO_COHERE_FALLBACK_ALERT")
          .value_or(false);
  s.response_debug_every_commit =
      process_env_flag(env, "KELVO_MLX_RESPONSE_DEBUG_EVERY_COMMIT").value_or(false);
  // Unlike the flag readers above, this one falls back to the given default on unrecognised words
  // too, not just on a missing value.
  s.relaxed_initial_draft_partial = process_renamed_env_bool(
      env, "KELVO_RELAXED_INITIAL_DRAFT_PARTIAL", "KELVO_RELAXED_INITIAL_LIVE_PARTIAL", false);
  s.draft_first_delta_every_commit = process_renamed_env_bool(
      env, "KELVO_DRAFT_FIRST_DELTA_EVERY_COMMIT", "KELVO_LIVE_FIRST_DELTA_EVERY_COMMIT", true);
  s.defer_realtime_ingest_until_partial_decode =
      process_env_flag(env, "KELVO_DARSK_DEFER_REALTIME_INGEST_UNTIL_PARTIAL_DECODE")
          .value_or(true);
  s.draft_metrics =
      process_renamed_env_bool(env, "KELVO_DRAFT_METRICS", "KELVO_LIVE_METRICS", false);
  s.model_mirror_url = env_text(env, "KELVO_MODEL_MIRROR_URL");
  s.calibration_fixture = raw_path(env, "KELVO_CALIBRATION_FIXTURE");
  // An empty path is ignored here, while the calibration fixture above keeps one.
  if (std::optional<std::filesystem::path> sound = raw_path(env, "KELVO_START_SOUND");
      sound && !sound->empty()) {
    s.start_sound = std::move(sound);
  }
  return s;
}

// Reports the first window that exceeds the limit and changes nothing. An absent live window
// passes; from_env has already turned 0 into absent, which is why the message lists 0 as allowed.
// The lower bound 1 of the other window is likewise kept by from_env, which replaces 0 with 384.
kelvo::Status EngineSettings::check_draft_engine_ranges() const {
  const auto out_of_range = [](const char* name, const char* range, uint64_t value) {
    return kelvo::Error::msg(std::string(name) + " must be in " + range + ", got " +
                             std::to_string(value) +
                             ": the draft decoder keeps token positions in 32 bits");
  };
  if (live_decoder_window_tokens && *live_decoder_window_tokens > kMaxDecoderWindowTokens) {
    return out_of_range("KELVO_MLX_LIVE_DECODER_WINDOW_TOKENS", "0..=2147483647 (0: no window)",
                        *live_decoder_window_tokens);
  }
  if (min_decoder_window_tokens > kMaxDecoderWindowTokens) {
    return out_of_range("KELVO_DARSK_MIN_DECODER_WINDOW_TOKENS", "1..=2147483647",
                        min_decoder_window_tokens);
  }
  return kelvo::ok_status();
}

EngineSettings EngineSettings::defaults() { return defaults(Environment::process()); }

// Ignores the tuning variables, yet still needs the environment, because the model directory
// depends on the home and XDG variables.
EngineSettings EngineSettings::defaults(const Environment& env) {
  EngineSettings s;
  s.refine_model_dir = model::resolve_model_dir(kRefinedModelName, env);
  return s;
}

// Combines the settings with facts known only to the caller: whether the model is available, its
// status text and the head speech switch.
RefinedChunkConfig RefinedChunkConfig::from_settings(const EngineSettings& settings,
                                                     bool available,
                                                     std::optional<std::string> status,
                                                     bool head_speech_on) {
  RefinedChunkConfig c;
  c.enabled = settings.refine_enabled;
  c.available = available;
  c.model_dir = settings.refine_model_dir;
  // The path is only composed; whether the file exists is not checked here.
  c.weights_path = settings.refine_model_dir / "model.safetensors";
  c.language = settings.refine_language;
  c.status = std::move(status);
  c.idle_unload_secs = settings.refine_idle_unload_secs;
  c.start_delay_ms = settings.refine_start_delay_ms;
  c.reread_arm_ms = settings.reread_arm_ms;
  c.parallel_stop_decode = settings.refine_parallel_stop_decode;
  // Refining on pause needs the setting and an available model, so true with available = false
  // gives false. The enabled field above reflects the setting alone.
  c.refine_on_pause = settings.refine_on_pause && available;
  c.head_speech_on = head_speech_on;
  c.tail_trim = settings.tail_trim;
  return c;
}

}  // namespace libkelvo_core
