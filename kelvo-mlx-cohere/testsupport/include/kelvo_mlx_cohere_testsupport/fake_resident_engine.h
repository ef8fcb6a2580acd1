// A scripted engine for the resident runtime, for tests of the runtime and of the refinement
// pipeline that runs inside it. The script is shared between the test and every engine made from
// it: the test sets behaviour (failures, exceptions, gates) and reads what the engine did.
//
// Texts: a transcription of N samples with cap C answers "heard N samples cap C" (a batch input
// the same, per input); a tentative read the same text as a Completed outcome.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/clock.h"
#include "kelvo/result.h"
#include "kelvo_mlx_cohere/runtime/resident_engine.h"

namespace kelvo_mlx_cohere::testsupport {

class FakeEngineScript {
 public:
  // What a tentative read does once it runs.
  enum class TentativeMode {
    kComplete,        // answers Completed at once
    kRunUntilCancel,  // generates until its cancel flag is raised, then answers Cancelled
  };

  // --- behaviour (any thread) ---
  void fail_next_load(kelvo::Error e) {
    with_lock([&] { load_errors_.push_back(std::move(e)); });
  }
  void fail_next_unload(kelvo::Error e) {
    with_lock([&] { unload_errors_.push_back(std::move(e)); });
  }
  // The next operation (any kind) throws std::runtime_error(message), or, with nullopt, an int.
  void throw_next(std::optional<std::string> message) {
    with_lock([&] {
      throw_next_ = true;
      throw_message_ = std::move(message);
    });
  }
  void fail_factory(kelvo::Error e) {
    with_lock([&] { factory_error_ = std::move(e); });
  }
  void set_tentative_mode(TentativeMode m) {
    with_lock([&] { tentative_mode_ = m; });
  }
  // Every read (transcription, batch, tentative) moves `clock` on by `per_read` while it runs;
  // a load or an unload takes no time.
  void set_read_time(std::shared_ptr<kelvo::FakeClock> clock, std::chrono::nanoseconds per_read) {
    with_lock([&] {
      read_clock_ = std::move(clock);
      read_time_ = per_read;
    });
  }
  // Operations named "load", "unload", "transcribe", "batch", "tentative" wait at their start
  // while gated.
  void gate(const std::string& op) {
    with_lock([&] { gated_.insert(op); });
  }
  void open(const std::string& op) {
    std::lock_guard<std::mutex> g(mu_);
    gated_.erase(op);
    cv_.notify_all();
  }

  // --- observation (any thread) ---
  // Blocks until `op` has been entered `n` times in all (at most 10 s; false then).
  bool wait_entered(const std::string& op, int n = 1) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return entered_[op] >= n; });
  }
  std::vector<std::string> calls() const {
    return locked([&] { return calls_; });
  }
  int count(const std::string& op) const {
    return locked([&] {
      int n = 0;
      for (const auto& c : calls_) n += c == op;
      return n;
    });
  }
  // Threads on which the factory and every operation ran.
  std::set<std::thread::id> engine_threads() const {
    return locked([&] { return threads_; });
  }
  // The OS name of the thread the factory ran on.
  std::string factory_thread_name() const {
    return locked([&] { return factory_thread_name_; });
  }
  int engines_alive() const {
    return locked([&] { return alive_; });
  }
  // The cap the last single transcription ran with.
  uint64_t last_cap() const {
    return locked([&] { return last_cap_; });
  }

  // The factory to pass to CohereResidentRuntime::spawn_with_engine.
  static runtime::ResidentEngineFactory factory(std::shared_ptr<FakeEngineScript> script);

 private:
  friend class FakeResidentEngine;

  template <typename F>
  void with_lock(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    f();
  }
  template <typename F>
  auto locked(F&& f) const -> decltype(f()) {
    std::lock_guard<std::mutex> g(mu_);
    return f();
  }

  // Records the call, waits at its gate, and throws when told to.
  void enter(const std::string& op) {
    std::unique_lock<std::mutex> lk(mu_);
    calls_.push_back(op);
    threads_.insert(std::this_thread::get_id());
    ++entered_[op];
    cv_.notify_all();
    cv_.wait(lk, [&] { return gated_.count(op) == 0; });
    if (throw_next_) {
      throw_next_ = false;
      if (!throw_message_) throw 42;
      throw std::runtime_error(*throw_message_);
    }
  }

  // Moves the read clock on by the read time, when one is set.
  void spend_read_time() {
    auto [clock, time] = locked([&] { return std::make_pair(read_clock_, read_time_); });
    if (clock) clock->advance(time);
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<kelvo::FakeClock> read_clock_;
  std::chrono::nanoseconds read_time_{0};
  std::deque<kelvo::Error> load_errors_, unload_errors_;
  bool throw_next_ = false;
  std::optional<std::string> throw_message_;
  std::optional<kelvo::Error> factory_error_;
  TentativeMode tentative_mode_ = TentativeMode::kComplete;
  std::set<std::string> gated_;
  std::map<std::string, int> entered_;
  std::vector<std::string> calls_;
  std::set<std::thread::id> threads_;
  std::string factory_thread_name_;
  int alive_ = 0;
  uint64_t last_cap_ = 0;
};

class FakeResidentEngine final : public runtime::ResidentEngine {
 public:
  explicit FakeResidentEngine(std::shared_ptr<FakeEngineScript> s) : s_(std::move(s)) {
    s_->with_lock([&] { ++s_->alive_; });
  }
  ~FakeResidentEngine() override {
    s_->with_lock([&] { --s_->alive_; });
  }

  kelvo::Status ensure_loaded() override {
    s_->enter("load");
    return load();
  }
  kelvo::Status unload_model() override {
    s_->enter("unload");
    std::optional<kelvo::Error> e = s_->locked([&] { return pop(s_->unload_errors_); });
    if (e) return std::move(*e);
    loaded_ = false;
    return kelvo::ok_status();
  }
  bool is_loaded() const noexcept override { return loaded_; }

  kelvo::Result<runtime::Transcription> transcribe(runtime::SampleSpan samples, uint32_t sample_rate,
                                                   runtime::TranscribeOptions options) override {
    s_->enter("transcribe");
    KELVO_TRY(check(samples.size(), sample_rate));
    KELVO_TRY(load());
    s_->spend_read_time();
    s_->with_lock([&] { s_->last_cap_ = options.max_new_tokens; });
    runtime::Transcription t;
    t.text = text_for(samples.size(), options.max_new_tokens);
    return t;
  }

  kelvo::Result<std::vector<std::optional<std::string>>> transcribe_pcm16_batch_with_options(
      std::span<const runtime::SampleSpan> inputs, uint32_t sample_rate, bool decode, uint64_t max_new_tokens,
      runtime::TranscribeOptions options) override {
    s_->enter("batch");
    std::vector<std::optional<std::string>> texts(inputs.size());
    if (!decode || max_new_tokens == 0) return texts;
    const uint64_t cap = std::min(max_new_tokens, options.max_new_tokens);
    for (const auto& in : inputs) KELVO_TRY(check(in.size(), sample_rate));
    if (!inputs.empty()) KELVO_TRY(load());
    s_->spend_read_time();
    for (size_t i = 0; i < inputs.size(); ++i) texts[i] = text_for(inputs[i].size(), cap);
    return texts;
  }

  kelvo::Result<runtime::TentativeReadOutcome> transcribe_tentative(
      runtime::SampleSpan samples, uint32_t sample_rate, runtime::TranscribeOptions options,
      const std::atomic<bool>& cancel) override {
    s_->enter("tentative");
    KELVO_TRY(check(samples.size(), sample_rate));
    KELVO_TRY(load());
    s_->spend_read_time();
    if (s_->locked([&] { return s_->tentative_mode_; }) == FakeEngineScript::TentativeMode::kRunUntilCancel) {
      while (!cancel.load(std::memory_order_acquire))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (cancel.load(std::memory_order_acquire)) return runtime::TentativeReadOutcome::cancelled();
    runtime::Transcription t;
    t.text = text_for(samples.size(), options.max_new_tokens);
    return runtime::TentativeReadOutcome::completed(std::move(t));
  }

 private:
  static std::optional<kelvo::Error> pop(std::deque<kelvo::Error>& q) {
    if (q.empty()) return std::nullopt;
    kelvo::Error e = std::move(q.front());
    q.pop_front();
    return e;
  }
  static std::string text_for(size_t n, uint64_t cap) {
    return "heard " + std::to_string(n) + " samples cap " + std::to_string(cap);
  }
  static kelvo::Status check(size_t n, uint32_t sample_rate) {
    if (sample_rate != 16000) return kelvo::Error("Cohere expects 16kHz mono PCM16 input");
    if (n < 160) return kelvo::Error("Cohere needs at least 10ms of audio");
    return kelvo::ok_status();
  }
  kelvo::Status load() {
    if (loaded_) return kelvo::ok_status();
    std::optional<kelvo::Error> e = s_->locked([&] { return pop(s_->load_errors_); });
    if (e) return std::move(*e);
    loaded_ = true;
    return kelvo::ok_status();
  }

  std::shared_ptr<FakeEngineScript> s_;
  bool loaded_ = false;
};

inline runtime::ResidentEngineFactory FakeEngineScript::factory(std::shared_ptr<FakeEngineScript> script) {
  return [script](const std::filesystem::path&,
                  const std::filesystem::path&) -> kelvo::Result<std::unique_ptr<runtime::ResidentEngine>> {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::optional<kelvo::Error> error = script->locked([&] {
      script->threads_.insert(std::this_thread::get_id());
      script->factory_thread_name_ = name;
      return script->factory_error_;
    });
    if (error) return std::move(*error);
    return std::unique_ptr<runtime::ResidentEngine>(std::make_unique<FakeResidentEngine>(script));
  };
}

}  // namespace kelvo_mlx_cohere::testsupport
