// The process settings, read once from the environment at command start and read-only after
// the command has finished preparing them. Plain values: copies own everything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kelvo/result.h"
#include "libkelvo_core/settings/environment.h"
#include "libkelvo_core/settings/modes.h"

namespace libkelvo_core {

// The RAM a session needs to admit the refined model beside the draft model, by default: the peak
// resident memory of a session with both models at real size, measured by bench_session_memory on
// this build (5.1 GiB, weights included), and half again for the system and the applications
// beside it, rounded up.
inline constexpr uint64_t kDefaultRefineMinRamGib = 8;

// The draft decoder keeps token positions in 32 bits: a decoder window past this cannot be used.
inline constexpr uint64_t kMaxDecoderWindowTokens = 2147483647;

struct EngineSettings {
  // Name of the draft model in the model store; never read from the environment.
  std::string draft_model_id = "model-4bit";
  // Draft model directory chosen by KELVO_MODEL_DIR.
  std::optional<std::string> model_dir;
  // True while model_dir came from KELVO_MODEL_DIR and is not validated yet.
  bool model_dir_from_env = false;
  // Set only from the session command line.
  std::optional<uint32_t> transcription_delay_ms;
  RealtimeSessionMode default_mode = RealtimeSessionMode::Live;
  bool refine_enabled = true;
  uint64_t refine_min_ram_gib = kDefaultRefineMinRamGib;
  uint64_t refine_idle_unload_secs = 900;
  bool refine_parallel_stop_decode = false;
  bool refine_on_pause = true;
  uint64_t refine_start_delay_ms = 3000;
  TailTrimMode tail_trim = TailTrimMode::On;
  // Raw bytes of the variable; by default the model store directory of "model-6bit".
  std::filesystem::path refine_model_dir;
  std::optional<std::string> refine_language;
  bool streaming_encoder = true;
  bool streaming_partial_decode = true;
  size_t partial_decode_every_n_commits = 1;
  std::optional<size_t> partial_decode_after_first_delta_every_n_commits;
  std::optional<size_t> partial_decode_max_new_tokens;
  size_t streaming_min_feed_tokens = 3;
  // nullopt: live decodes run without a decoder window.
  std::optional<size_t> live_decoder_window_tokens = 340;
  size_t min_decoder_window_tokens = 384;
  // The draft fallback re-decodes the whole recording only when this process predicts the
  // re-decode within this many milliseconds; else its text is the realtime final decode.
  uint64_t draft_redecode_bound_ms = 2000;
  // A recording's stop reads the chunks the refined pass has not read yet only when this
  // process predicts the reading within this many milliseconds; else the final is the line as
  // shown, finished by the draft.
  uint64_t refine_stop_bound_ms = 2000;
  std::optional<uint64_t> reread_arm_ms;
  uint64_t held_tail_release_ms = 700;
  bool vad_enabled = true;
  bool refine_fallback_alert = false;
  bool response_debug_every_commit = false;
  bool relaxed_initial_draft_partial = false;
  bool draft_first_delta_every_commit = true;
  bool defer_realtime_ingest_until_partial_decode = true;
  bool draft_metrics = false;
  std::optional<std::string> model_mirror_url;
  std::optional<std::filesystem::path> calibration_fixture;
  std::optional<std::filesystem::path> start_sound;

  // Reads every KELVO_ setting of the process environment. Never fails: an absent, unreadable
  // or invalid value gives the field's default (two kinds of invalid value log a warning).
  static EngineSettings from_env();
  static EngineSettings from_env(const Environment& env);

  // The values from_env gives when no KELVO_ variable is set. The refined model directory is
  // still computed from HOME and XDG_DATA_HOME/XDG_CACHE_HOME, as from_env computes it.
  // (`default` is a C++ keyword.)
  static EngineSettings defaults();
  static EngineSettings defaults(const Environment& env);

  // Refuses the numbers the draft engine cannot use, naming the variable and the range it
  // accepts: "KELVO_MLX_LIVE_DECODER_WINDOW_TOKENS must be in 0..=2147483647 (0: no window),
  // got 4294967296: the draft decoder keeps token positions in 32 bits", and the same for
  // KELVO_DARSK_MIN_DECODER_WINDOW_TOKENS (1..=2147483647). Checked where the draft engine is
  // built, before its model is read.
  kelvo::Status check_draft_engine_ranges() const;

  EngineSettings clone() const { return *this; }

  bool operator==(const EngineSettings&) const = default;
};

// The refined pass's settings for one session, filled while the session state is built.
struct RefinedChunkConfig {
  bool enabled = false;
  // True when the resident refined runtime was started for this session.
  bool available = false;
  std::filesystem::path model_dir;
  // model_dir / "model.safetensors".
  std::filesystem::path weights_path;
  std::optional<std::string> language;
  // Absent when the runtime was started; else "kill_switch_off", "insufficient_memory" or
  // "model_artifact_missing".
  std::optional<std::string> status;
  uint64_t idle_unload_secs = 0;
  uint64_t start_delay_ms = 0;
  std::optional<uint64_t> reread_arm_ms;
  bool parallel_stop_decode = false;
  // The settings' refine_on_pause and `available`.
  bool refine_on_pause = false;
  // True when the start-sound check passed.
  bool head_speech_on = false;
  TailTrimMode tail_trim = TailTrimMode::On;

  // The fields that come from the settings; `available`, `status` and `head_speech_on` are
  // the caller's, and refine_on_pause is combined with `available` here.
  static RefinedChunkConfig from_settings(const EngineSettings& settings, bool available,
                                          std::optional<std::string> status,
                                          bool head_speech_on);

  RefinedChunkConfig clone() const { return *this; }

  bool operator==(const RefinedChunkConfig&) const = default;
};

}  // namespace libkelvo_core
