/*
 * Acts as a speech decoder for tests, turning audio whose samples spell word codes into text that
 * can be worked out in advance. The backend keeps the fed samples in stream_; the script, gate,
 * delays and call log live in a FakeDraftControl shared with the test and guarded by the control's
 * mutex. A decode goes from the transcribe call to decode_text, which waits at the gate if it is
 * armed, then takes the next scripted step, and falls back to coded_words when the script is
 * empty.
 */
#include "libkelvo_core/session/testing/fake_draft_backend.h"

#include <thread>

namespace libkelvo_core::session::testing {

std::string word_for_code(int16_t code) { return "w" + std::to_string(code); }

// A token yields a word only if all its kTokenSamples samples share one nonzero code; a mixed
// token counts as silence and a partial one at the end is ignored. Runs collapse, but silence
// resets previous, so tokens 5, 5, 0, 5 give w5 twice.
std::vector<std::string> coded_words(std::span<const int16_t> samples) {
  std::vector<std::string> words;
  int16_t previous = 0;
  for (size_t t = 0; t + kTokenSamples <= samples.size(); t += kTokenSamples) {
    const int16_t c = samples[t];
    bool uniform = c != 0;
    for (size_t i = 1; uniform && i < kTokenSamples; ++i) uniform = samples[t + i] == c;
    const int16_t code = uniform ? c : 0;
    if (code != 0 && code != previous) words.push_back(word_for_code(code));
    previous = code;
  }
  return words;
}

// Codes 5 and 7 with two tokens per word and a gap of one fill six tokens, which coded_words reads
// back as w5 and w7. With no gap, equal neighbouring codes would merge into one word.
std::vector<int16_t> make_coded_audio(const std::vector<int16_t>& codes, size_t tokens_per_word, size_t gap_tokens) {
  std::vector<int16_t> audio;
  audio.reserve(codes.size() * (tokens_per_word + gap_tokens) * kTokenSamples);
  for (int16_t c : codes) {
    audio.insert(audio.end(), tokens_per_word * kTokenSamples, c);
    audio.insert(audio.end(), gap_tokens * kTokenSamples, int16_t{0});
  }
  return audio;
}

void FakeDraftControl::push_script(ScriptStep step) {
  std::lock_guard<std::mutex> g(mu_);
  script_.push_back(std::move(step));
}

void FakeDraftControl::arm_gate() {
  std::lock_guard<std::mutex> g(mu_);
  gate_armed_ = true;
}

void FakeDraftControl::release_gate() {
  std::lock_guard<std::mutex> g(mu_);
  gate_armed_ = false;
  // Parked decodes wait for this number to change, not for the flag, so arming the gate again at
  // once cannot hold back those already released.
  ++gate_generation_;
  cv_.notify_all();
}

bool FakeDraftControl::wait_parked(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lk(mu_);
  // parked_total_ is not lowered when the gate opens, so n is a running total: after one parked
  // decode in an earlier round, waiting for the next takes n = 2.
  return cv_.wait_for(lk, timeout, [&] { return parked_total_ >= n; });
}

void FakeDraftControl::set_decode_delay(std::chrono::microseconds delay) {
  std::lock_guard<std::mutex> g(mu_);
  decode_delay_ = delay;
}

void FakeDraftControl::set_decode_cost(std::shared_ptr<kelvo::FakeClock> clock, std::chrono::microseconds per_call,
                                       std::chrono::microseconds per_audio_second) {
  std::lock_guard<std::mutex> g(mu_);
  cost_clock_ = std::move(clock);
  cost_per_call_ = per_call;
  cost_per_audio_second_ = per_audio_second;
}

void FakeDraftControl::set_engine_total_us(std::optional<uint64_t> total_us) {
  std::lock_guard<std::mutex> g(mu_);
  engine_total_us_ = total_us;
}

void FakeDraftControl::set_predicted_one_shot_ms(std::optional<uint64_t> ms) {
  std::lock_guard<std::mutex> g(mu_);
  predicted_one_shot_ms_ = ms;
}

std::vector<FakeDraftCall> FakeDraftControl::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

size_t FakeDraftControl::decode_calls() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& c : calls_) n += c.kind == FakeDraftCall::Kind::kTranscribe && c.decode ? 1 : 0;
  return n;
}

FakeDraftBackend::FakeDraftBackend(std::shared_ptr<FakeDraftControl> control, FakeDraftIdentity identity)
    : control_(std::move(control)), identity_(std::move(identity)) {}

std::optional<size_t> FakeDraftBackend::prompt_prefix_len() const {
  if (identity_.prompt_prefix_len) return *identity_.prompt_prefix_len;
  // With 32 pad tokens and a delay of 480 ms this gives 32 + 6 + 1 = 39.
  return identity_.left_pad_tokens + identity_.transcription_delay_ms / 80 + 1;
}

std::optional<kelvo::Json> FakeDraftBackend::debug_stats() const {
  // log takes and releases the control's mutex itself, so it has to run before the lock below; the
  // mutex is not recursive.
  log({FakeDraftCall::Kind::kDebugStats, 0, false, 0, {}, std::nullopt});
  kelvo::Json stats{{"backend", identity_.name}, {"streamSamples", stream_.size()}};
  std::lock_guard<std::mutex> g(control_->mu_);
  if (control_->engine_total_us_) {
    stats["realtime"] = kelvo::Json{{"encoderTotalUs", *control_->engine_total_us_}, {"decoderTotalUs", 0}};
  }
  return stats;
}

std::optional<uint64_t> FakeDraftBackend::realtime_engine_total_us() const {
  log({FakeDraftCall::Kind::kEngineTotal, 0, false, 0, {}, std::nullopt});
  std::lock_guard<std::mutex> g(control_->mu_);
  return control_->engine_total_us_;
}

void FakeDraftBackend::reset_realtime_state() {
  stream_.clear();
  log({FakeDraftCall::Kind::kReset, 0, false, 0, {}, std::nullopt});
}

void FakeDraftBackend::log(FakeDraftCall call) const {
  std::lock_guard<std::mutex> g(control_->mu_);
  control_->calls_.push_back(std::move(call));
}

kelvo::Result<std::optional<std::string>> FakeDraftBackend::decode_text(std::span<const int16_t> audio,
                                                                        size_t max_new_tokens) {
  std::optional<ScriptStep> step;
  std::chrono::microseconds delay;
  {
    std::unique_lock<std::mutex> lk(control_->mu_);
    if (control_->gate_armed_) {
      ++control_->parked_total_;
      control_->cv_.notify_all();
      const uint64_t generation = control_->gate_generation_;
      control_->cv_.wait(lk, [&] { return control_->gate_generation_ != generation; });
    }
    // The step is taken after the gate, so a test can still push it while the decode is parked.
    if (!control_->script_.empty()) {
      step = std::move(control_->script_.front());
      control_->script_.pop_front();
    }
    delay = control_->decode_delay_;
  }
  // The sleep is outside the lock, so the test can use the control meanwhile.
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (step) {
    if (auto* t = std::get_if<script::Text>(&*step)) return std::optional<std::string>(t->text);
    if (std::holds_alternative<script::NoText>(*step)) return std::optional<std::string>();
    if (std::holds_alternative<script::Blank>(*step)) return std::optional<std::string>("  ");
    return kelvo::Error::msg(std::get<script::Fail>(*step).message);
  }
  std::vector<std::string> words = coded_words(audio);
  if (words.size() > max_new_tokens) words.resize(max_new_tokens);
  if (words.empty()) return std::optional<std::string>();
  std::string text;
  for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
  return std::optional<std::string>(std::move(text));
}

kelvo::Result<std::optional<std::string>> FakeDraftBackend::transcribe_pcm16(std::span<const int16_t> samples,
                                                                             uint32_t sample_rate, bool decode,
                                                                             size_t max_new_tokens) {
  return transcribe_pcm16_with_options(samples, sample_rate, decode, max_new_tokens, {});
}

kelvo::Result<std::optional<std::string>> FakeDraftBackend::transcribe_pcm16_with_options(
    std::span<const int16_t> samples, uint32_t sample_rate, bool decode, size_t max_new_tokens,
    const backend::DraftTranscribeOptions& options) {
  FakeDraftCall call{FakeDraftCall::Kind::kTranscribe, samples.size(), decode, max_new_tokens, options, std::nullopt};
  {
    std::lock_guard<std::mutex> g(control_->mu_);
    if (control_->cost_clock_) {
      // The cost falls on each call, also one that only feeds audio, and counts this call's
      // samples, not the stream. At 2000 us per call and 1000 us per audio second, 8000 samples
      // advance the clock by 2000 + 1000 * 8000 / 16000 = 2500 us.
      control_->cost_clock_->advance(control_->cost_per_call_ +
                                     control_->cost_per_audio_second_ * static_cast<int64_t>(samples.size()) / 16000);
    }
  }
  // Each return below goes through here, so a call is logged when it ends, not when it starts: one
  // parked at the gate is not yet in calls(). An error leaves call.text unset.
  auto finish = [&](kelvo::Result<std::optional<std::string>> r) {
    if (r.ok()) call.text = *r;
    log(call);
    return r;
  };
  if (sample_rate != 16000) {
    return finish(kelvo::Error::msg("darsk backend expects 16000Hz mono PCM16 input"));
  }
  // Audio fed with decode off collects in stream_, and a realtime decode adds its own samples and
  // decodes the whole of it, so a realtime call without samples still decodes what was fed before.
  if (!(decode && options.realtime)) {
    if (samples.empty()) return finish(std::optional<std::string>());
    if (!decode) {
      stream_.insert(stream_.end(), samples.begin(), samples.end());
      return finish(std::optional<std::string>());
    }
    if (max_new_tokens == 0) return finish(std::optional<std::string>());
    // One shot over its own samples, independent of the stream.
    return finish(decode_text(samples, max_new_tokens));
  }
  stream_.insert(stream_.end(), samples.begin(), samples.end());
  if (max_new_tokens == 0) return finish(std::optional<std::string>());
  return finish(decode_text(stream_, max_new_tokens));
}

std::optional<uint64_t> FakeDraftBackend::predicted_one_shot_decode_ms(size_t /*samples*/,
                                                                     size_t /*max_new_tokens*/) const {
  std::lock_guard<std::mutex> g(control_->mu_);
  return control_->predicted_one_shot_ms_;
}

}  // namespace libkelvo_core::session::testing
