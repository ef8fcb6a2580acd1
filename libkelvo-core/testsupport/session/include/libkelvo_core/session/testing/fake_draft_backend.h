// FakeDraftBackend: a deterministic DraftBackend for session tests and the test host.
//
// It keeps the realtime engine's identity ("darsk", 32 left pad and 17 right pad tokens,
// realtime ingest, a prompt of left pad + delay tokens + 1) and its call contract seen from
// outside: 16 kHz only, ingest calls return no text, a realtime decode covers all audio fed
// since the last reset, a one-shot decode covers only its own samples, at most
// max_new_tokens words come back.
//
// Text is a pure function of "coded audio": the audio is cut into 1280-sample tokens from
// its start; a token whose samples all equal one non-zero value c carries code c; each run of
// consecutive tokens with the same code is one word, word_for_code(c). Zero tokens are silence.
//
// Per-call script (decode calls only, in order): a given text, no text, blank text, or an
// error; when the script is empty the coded-audio text is returned. A gate can park the
// calling thread inside a decode until the test releases it. Every call is logged.
//
// Thread safety: all members may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kelvo/clock.h"
#include "libkelvo_core/backend/draft_backend.h"

namespace libkelvo_core::session::testing {

inline constexpr size_t kTokenSamples = 1280;

std::string word_for_code(int16_t code);
// Words of the coded audio, joined by single spaces.
std::vector<std::string> coded_words(std::span<const int16_t> samples);
// Audio whose words are `codes`: each word `tokens_per_word` tokens long, followed by
// `gap_tokens` silent tokens.
std::vector<int16_t> make_coded_audio(const std::vector<int16_t>& codes, size_t tokens_per_word = 2,
                                      size_t gap_tokens = 1);

struct FakeDraftIdentity {
  std::string name = "darsk";
  size_t left_pad_tokens = 32;
  size_t right_pad_tokens = 17;
  uint32_t transcription_delay_ms = 480;
  bool wants_realtime_ingest = true;
  // Absent: left pad + delay / 80 + 1, as the realtime engine.
  std::optional<std::optional<size_t>> prompt_prefix_len;
};

namespace script {
struct Text {
  std::string text;
};
struct NoText {};
struct Blank {};
struct Fail {
  std::string message;
};
}  // namespace script
using ScriptStep = std::variant<script::Text, script::NoText, script::Blank, script::Fail>;

struct FakeDraftCall {
  enum class Kind { kTranscribe, kReset, kDebugStats, kEngineTotal } kind = Kind::kTranscribe;
  size_t n_samples = 0;
  bool decode = false;
  size_t max_new_tokens = 0;
  backend::DraftTranscribeOptions options;
  std::optional<std::string> text;  // what the call returned
};

// Shared control of one fake: script, gate, log and cost. The backend object itself moves
// into the session state; the test keeps this handle.
class FakeDraftControl {
 public:
  void push_script(ScriptStep step);

  // While armed, every decode call parks until release(); each parked call counts once.
  void arm_gate();
  void release_gate();
  // Waits (real time, bounded) until `n` decode calls have parked in total.
  bool wait_parked(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Real time each decode call spends (the test host's "slow decode").
  void set_decode_delay(std::chrono::microseconds delay);
  // Fake time each transcribe call spends: it advances `clock` by `per_call` plus
  // `per_audio_second` for every second of the samples it is given, so a worker that times its
  // decodes on that clock sees walls that follow the audio it fed.
  void set_decode_cost(std::shared_ptr<kelvo::FakeClock> clock, std::chrono::microseconds per_call,
                       std::chrono::microseconds per_audio_second);
  // The engine time the backend reports, from realtime_engine_total_us and as the encoder
  // total of its debug object's `realtime`; none by default.
  void set_engine_total_us(std::optional<uint64_t> total_us);

  // What predicted_one_shot_decode_ms answers (nothing by default: no speed measured).
  void set_predicted_one_shot_ms(std::optional<uint64_t> ms);

  std::vector<FakeDraftCall> calls() const;
  size_t decode_calls() const;

 private:
  friend class FakeDraftBackend;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ScriptStep> script_;
  bool gate_armed_ = false;
  uint64_t gate_generation_ = 0;
  size_t parked_total_ = 0;
  std::chrono::microseconds decode_delay_{0};
  std::shared_ptr<kelvo::FakeClock> cost_clock_;
  std::chrono::microseconds cost_per_call_{0};
  std::chrono::microseconds cost_per_audio_second_{0};
  std::optional<uint64_t> engine_total_us_;
  std::optional<uint64_t> predicted_one_shot_ms_;
  std::vector<FakeDraftCall> calls_;
};

class FakeDraftBackend final : public backend::DraftBackend {
 public:
  explicit FakeDraftBackend(std::shared_ptr<FakeDraftControl> control, FakeDraftIdentity identity = {});

  std::string_view name() const override { return identity_.name; }
  size_t left_pad_tokens() const override { return identity_.left_pad_tokens; }
  size_t right_pad_tokens() const override { return identity_.right_pad_tokens; }
  std::optional<size_t> prompt_prefix_len() const override;
  std::optional<kelvo::Json> debug_stats() const override;
  std::optional<uint64_t> realtime_engine_total_us() const override;
  bool wants_realtime_ingest() const override { return identity_.wants_realtime_ingest; }
  void reset_realtime_state() override;
  std::optional<uint32_t> transcription_delay_ms() const override { return identity_.transcription_delay_ms; }
  kelvo::Result<std::optional<std::string>> transcribe_pcm16(std::span<const int16_t> samples, uint32_t sample_rate,
                                                             bool decode, size_t max_new_tokens) override;
  kelvo::Result<std::optional<std::string>> transcribe_pcm16_with_options(
      std::span<const int16_t> samples, uint32_t sample_rate, bool decode, size_t max_new_tokens,
      const backend::DraftTranscribeOptions& options) override;
  std::optional<uint64_t> predicted_one_shot_decode_ms(size_t samples, size_t max_new_tokens) const override;

  // Samples fed since the last reset (the realtime stream).
  size_t stream_samples() const { return stream_.size(); }

 private:
  kelvo::Result<std::optional<std::string>> decode_text(std::span<const int16_t> audio, size_t max_new_tokens);
  void log(FakeDraftCall call) const;

  std::shared_ptr<FakeDraftControl> control_;
  FakeDraftIdentity identity_;
  std::vector<int16_t> stream_;
};

}  // namespace libkelvo_core::session::testing
