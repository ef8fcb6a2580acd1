// The realtime draft backend on the tiny model: building it, test audio, and driving it the
// way the session's decode worker does.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "libkelvo_core/backend/darsk_backend.h"
#include "libkelvo_core/backend/draft_artifacts.h"
#include "libkelvo_core/settings/engine_settings.h"
#include "mlx_voxtral_realtime_testsupport/tiny_draft_model.h"

namespace libkelvo_core::backend::darsk_test {

namespace fs = std::filesystem;

// The tiny model at a weight scale where greedy ids follow the audio.
inline kelvo_testsupport::TinyDraftModelOptions varying_model() {
  kelvo_testsupport::TinyDraftModelOptions o;
  o.weight_scale = 8.0f;
  o.tekken_left_pad_tokens = 8;  // a shorter silent lead keeps the recordings short
  return o;
}

class TinyModelDir {
 public:
  explicit TinyModelDir(const kelvo_testsupport::TinyDraftModelOptions& options = varying_model()) {
    static std::atomic<int> counter{0};
    path_ = fs::temp_directory_path() /
            ("darsk-backend-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    auto info = kelvo_testsupport::write_tiny_draft_model(path_, options);
    EXPECT_TRUE(info.ok()) << info.error().to_string();
    if (info.ok()) info_ = *info;
  }
  ~TinyModelDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  const kelvo_testsupport::TinyDraftModelInfo& info() const { return info_; }

  DraftModelArtifacts artifacts() const {
    auto a = resolve_draft_model_artifacts_for_paths(path_);
    EXPECT_TRUE(a.ok()) << a.error().to_string();
    return a.ok() ? *a : DraftModelArtifacts{};
  }
  kelvo::Result<BuiltDraftBackend> build(const EngineSettings& settings = EngineSettings::defaults()) const {
    return build_draft_backend(settings, artifacts());
  }
  std::unique_ptr<DarskBackend> backend(const EngineSettings& settings = EngineSettings::defaults()) const {
    auto built = build(settings);
    EXPECT_TRUE(built.ok()) << built.error().to_string();
    if (!built.ok()) return nullptr;
    return std::unique_ptr<DarskBackend>(static_cast<DarskBackend*>(built->backend.release()));
  }

 private:
  fs::path path_;
  kelvo_testsupport::TinyDraftModelInfo info_;
};

// `seconds` of 16 kHz audio whose spectrum keeps changing: gliding tones in bursts between
// short pauses, with a little deterministic noise.
inline std::vector<int16_t> varied_audio(double seconds) {
  const size_t n = static_cast<size_t>(seconds * 16000);
  std::vector<int16_t> out(n);
  uint32_t noise = 12345;
  double phase = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const int burst = static_cast<int>(t / 0.35);
    const double in_burst = std::fmod(t, 0.35);
    const double freq = 180.0 + 90.0 * (burst % 7) + 900.0 * in_burst * ((burst % 3) + 1);
    phase += 2.0 * M_PI * freq / 16000.0;
    const double env = in_burst < 0.28 ? 1.0 : 0.0;
    noise = noise * 1664525u + 1013904223u;
    const double nz = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.05;
    const double v = env * (0.5 * std::sin(phase) + 0.25 * std::sin(2.7 * phase)) + nz;
    out[i] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 20000.0));
  }
  return out;
}

inline size_t distinct(const std::vector<int32_t>& ids) {
  return std::set<int32_t>(ids.begin(), ids.end()).size();
}

// What one recording driven like the session gives.
struct DrivenRecording {
  std::vector<std::optional<std::string>> partials;
  std::vector<std::vector<int32_t>> partial_ids;
  std::vector<std::string> partial_events;  // the decoder cache's last event after each partial
  std::optional<std::string> final_text;
  std::vector<int32_t> final_ids;
};

// The session's use of the backend: the recording's left pad in front of the first commit,
// each commit chunk ingested and followed by a partial decode over the tokens it may decode,
// then the right pad flushed and the final decode with the live window.
inline DrivenRecording drive_like_session(DarskBackend& b, const std::vector<int16_t>& audio,
                                          size_t commit_samples, bool partials = true) {
  constexpr size_t kTokenSamples = 1280;
  DrivenRecording out;
  std::vector<int16_t> stream(b.left_pad_tokens() * kTokenSamples, 0);
  stream.insert(stream.end(), audio.begin(), audio.end());
  const size_t audio_end = stream.size();
  stream.insert(stream.end(), b.right_pad_tokens() * kTokenSamples, 0);
  const size_t prefix = *b.prompt_prefix_len();
  size_t sent = 0;
  const auto send = [&](size_t end) {
    auto r =
        b.transcribe_pcm16_with_options(std::span(stream).subspan(sent, end - sent), 16000, false, 0, {});
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    sent = end;
  };
  while (sent < audio_end) {
    send(std::min(audio_end, sent + commit_samples + (sent == 0 ? b.left_pad_tokens() * kTokenSamples : 0)));
    const size_t tokens = sent / kTokenSamples;
    if (!partials || tokens <= prefix) continue;
    DraftTranscribeOptions o;
    o.realtime = true;
    o.decoder_window_tokens = 340;
    auto r = b.transcribe_pcm16_with_options({}, 16000, true, tokens - prefix, o);
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (r.ok()) out.partials.push_back(*r);
    out.partial_ids.push_back(b.runtime().decode.last_generated_token_ids);
    out.partial_events.push_back(b.runtime().decode.decoder_cache_last_event);
  }
  DraftTranscribeOptions o;
  o.realtime = true;
  o.final_decode = true;
  o.decoder_window_tokens = 340;
  const size_t tokens = stream.size() / kTokenSamples;
  auto r = b.transcribe_pcm16_with_options(std::span(stream).subspan(sent), 16000, true, tokens - prefix, o);
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  if (r.ok()) out.final_text = *r;
  out.final_ids = b.runtime().decode.last_generated_token_ids;
  return out;
}

}  // namespace libkelvo_core::backend::darsk_test
