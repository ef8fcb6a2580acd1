/*
 * Plays a resident speech engine whose text, timing and failures follow a script shared with the
 * test. The factory gives the same script to each engine it builds, so reading numbers, load
 * counts and the gate span all of them. A reading takes its plan from the script, waits at the
 * gate, reads the tones, then spends its latency in token-sized sleeps, where a tentative read can
 * be cancelled. The script's mutex is released before the gate wait blocks and during those
 * sleeps, so the test can steer a reading in progress.
 */
#include "libkelvo_core/refined_chunk/testing/word_tone_engine.h"

#include <algorithm>
#include <thread>

namespace libkelvo_core::refined_chunk::testing {

namespace rt = kelvo_mlx_cohere::runtime;

void WordToneEngineScript::set_latency(std::chrono::nanoseconds latency) {
  std::lock_guard<std::mutex> g(mu_);
  latency_ = latency;
}

void WordToneEngineScript::set_latency_by_samples(std::function<std::chrono::nanoseconds(size_t)> latency) {
  std::lock_guard<std::mutex> g(mu_);
  latency_by_samples_ = std::move(latency);
}

void WordToneEngineScript::fail_reading(size_t n, std::string message) {
  std::lock_guard<std::mutex> g(mu_);
  failures_[n] = std::move(message);
}

void WordToneEngineScript::empty_reading(size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  empties_.insert(n);
}

void WordToneEngineScript::fail_load(std::string message) {
  std::lock_guard<std::mutex> g(mu_);
  load_failure_ = std::move(message);
}

void WordToneEngineScript::close_gate() {
  std::lock_guard<std::mutex> g(mu_);
  gate_closed_ = true;
}

// Permits add up and are kept while nobody waits: releasing 2 ahead of time lets the next two
// readings through a closed gate.
void WordToneEngineScript::release_readings(size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  gate_permits_ += n;
  gate_cv_.notify_all();
}

void WordToneEngineScript::open_gate() {
  std::lock_guard<std::mutex> g(mu_);
  gate_closed_ = false;
  gate_cv_.notify_all();
}

void WordToneEngineScript::pass_gate() {
  std::unique_lock<std::mutex> lock(mu_);
  gate_cv_.wait(lock, [&] { return !gate_closed_ || gate_permits_ > 0; });
  // A permit is spent only while the gate is closed, so those granted while it is open remain for
  // a later closing.
  if (gate_closed_) --gate_permits_;
}

std::vector<std::thread::id> WordToneEngineScript::reading_threads() const {
  std::lock_guard<std::mutex> g(mu_);
  return reading_threads_;
}

size_t WordToneEngineScript::readings() const {
  std::lock_guard<std::mutex> g(mu_);
  return readings_;
}

size_t WordToneEngineScript::loads() const {
  std::lock_guard<std::mutex> g(mu_);
  return loads_;
}

std::vector<std::chrono::nanoseconds> WordToneEngineScript::reading_times() const {
  std::lock_guard<std::mutex> g(mu_);
  return reading_times_;
}

void WordToneEngineScript::rewrite_long_readings(size_t min_samples, std::string from, std::string to) {
  std::lock_guard<std::mutex> g(mu_);
  // Replaces the previous rule, so one rewrite at most is in force.
  rewrite_.emplace(min_samples, std::move(from), std::move(to));
}

WordToneEngineScript::Plan WordToneEngineScript::next_reading(size_t n_samples) {
  std::lock_guard<std::mutex> g(mu_);
  // The number and the thread id are recorded under one lock, which keeps reading_threads_ in
  // reading order.
  const size_t n = readings_++;
  reading_threads_.push_back(std::this_thread::get_id());
  Plan p;
  if (auto it = failures_.find(n); it != failures_.end()) p.failure = it->second;
  p.empty = empties_.count(n) > 0;
  // The per-length function takes precedence over the fixed latency. It is called with mu_ held,
  // so it must not call the script's locking methods.
  p.latency = latency_by_samples_ ? latency_by_samples_(n_samples) : latency_;
  p.rewrite = rewrite_;
  return p;
}

void WordToneEngineScript::note_reading_time(std::chrono::nanoseconds t) {
  std::lock_guard<std::mutex> g(mu_);
  reading_times_.push_back(t);
}

class WordToneEngine final : public rt::ResidentEngine {
 public:
  explicit WordToneEngine(std::shared_ptr<WordToneEngineScript> script) : script_(std::move(script)) {}

  kelvo::Status ensure_loaded() override {
    std::lock_guard<std::mutex> g(script_->mu_);
    // Counts calls rather than actual loads: transcribing paths come through here even when the
    // engine is already loaded.
    ++script_->loads_;
    if (script_->load_failure_) return kelvo::Error::msg(*script_->load_failure_);
    loaded_ = true;
    return kelvo::ok_status();
  }
  kelvo::Status unload_model() override {
    loaded_ = false;
    return kelvo::ok_status();
  }
  bool is_loaded() const noexcept override { return loaded_; }

  kelvo::Result<rt::Transcription> transcribe(rt::SampleSpan samples, uint32_t,
                                              rt::TranscribeOptions) override {
    KELVO_TRY(ensure_loaded());
    bool cancelled = false;
    return read(samples, nullptr, cancelled);
  }

  kelvo::Result<std::vector<std::optional<std::string>>> transcribe_pcm16_batch_with_options(
      std::span<const rt::SampleSpan> inputs, uint32_t, bool decode, uint64_t max_new_tokens,
      rt::TranscribeOptions) override {
    std::vector<std::optional<std::string>> out;
    // One absent text per input keeps results aligned with inputs, without a load or a reading
    // number being used.
    if (!decode || max_new_tokens == 0) {
      out.resize(inputs.size());
      return out;
    }
    KELVO_TRY(ensure_loaded());
    for (const rt::SampleSpan& in : inputs) {
      bool cancelled = false;
      KELVO_ASSIGN_OR_RETURN(rt::Transcription t, read(in, nullptr, cancelled));
      out.emplace_back(std::move(t.text));
    }
    return out;
  }

  kelvo::Result<rt::TentativeReadOutcome> transcribe_tentative(rt::SampleSpan samples, uint32_t,
                                                               rt::TranscribeOptions,
                                                               const std::atomic<bool>& cancel) override {
    // Checked before loading, so a read cancelled in advance counts as neither a load nor a
    // reading.
    if (cancel.load(std::memory_order_acquire)) return rt::TentativeReadOutcome::cancelled();
    KELVO_TRY(ensure_loaded());
    bool cancelled = false;
    KELVO_ASSIGN_OR_RETURN(rt::Transcription t, read(samples, &cancel, cancelled));
    // On cancellation read returns a successful blank transcription, so only this flag tells it
    // from a truly empty reading.
    if (cancelled) return rt::TentativeReadOutcome::cancelled();
    return rt::TentativeReadOutcome::completed(std::move(t));
  }

 private:
  // The reading of `samples`; `cancelled` (and an empty reading) when `cancel` was raised
  // during generation.
  kelvo::Result<rt::Transcription> read(rt::SampleSpan samples, const std::atomic<bool>* cancel,
                                        bool& cancelled) {
    const auto started = std::chrono::steady_clock::now();
    // The plan is fixed before the gate, so script changes made while this reading is parked
    // affect later readings only.
    const WordToneEngineScript::Plan plan = script_->next_reading(samples.size());
    script_->pass_gate();
    std::string text = plan.empty ? std::string() : script_->reader_.read(samples);
    // The length must exceed the minimum: with 16000, a reading of 16000 samples is left alone and
    // one of 16001 is rewritten, at the first match only.
    if (plan.rewrite && samples.size() > std::get<0>(*plan.rewrite)) {
      const auto& [min_samples, from, to] = *plan.rewrite;
      if (const size_t at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    }
    // One token per four bytes, rounded up: 9 bytes give 3 tokens. The minimum of 1 avoids a
    // division by zero below and lets an empty reading still spend its latency.
    const size_t n_tokens = std::max<size_t>(1, (text.size() + 3) / 4);
    const auto per_token = plan.latency / static_cast<int64_t>(n_tokens);
    for (size_t i = 0; i < n_tokens; ++i) {
      // Polled at tokens 0, 8, 16 and so on, so a cancel raised during token 1 is seen at token 8,
      // and one raised after the last poll goes unnoticed. A cancel raised at the gate is seen
      // only once the reading gets through.
      if (cancel && i % 8 == 0 && cancel->load(std::memory_order_acquire)) {
        cancelled = true;
        return rt::Transcription{};
      }
      if (per_token.count() > 0) std::this_thread::sleep_for(per_token);
    }
    // Includes the wait at the gate, as the clock started before it. Failed readings are timed
    // too, but cancelled ones have already returned.
    script_->note_reading_time(std::chrono::steady_clock::now() - started);
    if (plan.failure) return kelvo::Error::msg(*plan.failure);
    rt::Transcription t;
    t.text = std::move(text);
    for (size_t i = 0; i < n_tokens; ++i) t.tokens.push_back(static_cast<uint32_t>(i));
    t.total_time = std::chrono::steady_clock::now() - started;
    return t;
  }

  std::shared_ptr<WordToneEngineScript> script_;
  bool loaded_ = false;
};

rt::ResidentEngineFactory WordToneEngineScript::factory(std::shared_ptr<WordToneEngineScript> script) {
  // Capturing the shared pointer keeps the script alive as long as the factory or an engine built
  // by it; both paths are ignored.
  return [script](const std::filesystem::path&,
                  const std::filesystem::path&) -> kelvo::Result<std::unique_ptr<rt::ResidentEngine>> {
    return std::unique_ptr<rt::ResidentEngine>(std::make_unique<WordToneEngine>(script));
  };
}

}  // namespace libkelvo_core::refined_chunk::testing
