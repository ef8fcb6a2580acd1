/*
 * Stands in for a transcription backend in tests, logging what it is asked and answering from a
 * tone reader or with a scripted fault. Both transcription paths record their call first, then
 * send each input that needs decoding through read_one, which takes the next reading number and
 * applies what was scripted for it. That numbering runs across single and batch calls, so a fault
 * must be set before its reading begins. One mutex guards the script, the logs and the counters,
 * so a test can inspect them while another thread transcribes.
 */
#include "libkelvo_core/refined_chunk/testing/fake_cohere_backend.h"

#include <algorithm>
#include <thread>

namespace libkelvo_core::refined_chunk::testing {

// Keyed by reading, not by call: a batch of three decoded inputs uses three numbers, and a call
// that decodes nothing uses none.
void FakeCohereBackend::fail_reading(size_t n, std::string message) {
  std::lock_guard<std::mutex> g(mu_);
  failures_[n] = std::move(message);
}

// If the same reading is also set to fail, the failure wins, because read_one tests it first.
void FakeCohereBackend::empty_reading(size_t n) {
  std::lock_guard<std::mutex> g(mu_);
  empties_.push_back(n);
}

void FakeCohereBackend::fail_load(std::string message) {
  std::lock_guard<std::mutex> g(mu_);
  load_failure_ = std::move(message);
}

void FakeCohereBackend::set_latency(std::chrono::nanoseconds latency) {
  std::lock_guard<std::mutex> g(mu_);
  latency_ = latency;
}

void FakeCohereBackend::skew_batches(int delta) {
  std::lock_guard<std::mutex> g(mu_);
  batch_skew_ = delta;
}

std::vector<FakeCohereCallShape> FakeCohereBackend::call_shapes() const {
  std::lock_guard<std::mutex> g(mu_);
  return shapes_;
}

std::vector<FakeCohereCall> FakeCohereBackend::calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_;
}

size_t FakeCohereBackend::load_calls() const {
  std::lock_guard<std::mutex> g(mu_);
  return load_calls_;
}

size_t FakeCohereBackend::activity_notes() const {
  std::lock_guard<std::mutex> g(mu_);
  return activity_notes_;
}

void FakeCohereBackend::set_on_load(std::function<void()> on_load) {
  std::lock_guard<std::mutex> g(mu_);
  on_load_ = std::move(on_load);
}

kelvo::Status FakeCohereBackend::ensure_loaded() {
  std::lock_guard<std::mutex> g(mu_);
  ++load_calls_;
  // Runs with mu_ held, so the callback must not call a locking method of this object: std::mutex
  // is not recursive.
  if (on_load_) on_load_();
  if (load_failure_) return kelvo::Error::msg(*load_failure_);
  loaded_ = true;
  return kelvo::ok_status();
}

void FakeCohereBackend::note_activity() {
  std::lock_guard<std::mutex> g(mu_);
  ++activity_notes_;
}

kelvo::Result<std::string> FakeCohereBackend::read_one(rt::SampleSpan samples) {
  std::chrono::nanoseconds latency;
  std::optional<std::string> failure;
  bool empty = false;
  {
    // The script is copied out under the lock, so the sleep and the reading below hold up no other
    // thread.
    std::lock_guard<std::mutex> g(mu_);
    const size_t n = readings_++;
    latency = latency_;
    if (auto it = failures_.find(n); it != failures_.end()) failure = it->second;
    empty = std::find(empties_.begin(), empties_.end(), n) != empties_.end();
    loaded_ = true;
  }
  if (latency.count() > 0) std::this_thread::sleep_for(latency);
  // Tested after the sleep, so a failing reading takes as long as a good one.
  if (failure) return kelvo::Error::msg(*failure);
  if (empty) return std::string();
  return reader_.read(samples);
}

kelvo::Result<std::optional<std::string>> FakeCohereBackend::transcribe_pcm16(rt::SampleSpan samples,
                                                                              uint32_t sample_rate,
                                                                              bool decode,
                                                                              uint64_t max_new_tokens) {
  return transcribe_pcm16_with_options(samples, sample_rate, decode, max_new_tokens, rt::TranscribeOptions{});
}

kelvo::Result<std::optional<std::string>> FakeCohereBackend::transcribe_pcm16_with_options(
    rt::SampleSpan samples, uint32_t, bool decode, uint64_t max_new_tokens, rt::TranscribeOptions options) {
  {
    std::lock_guard<std::mutex> g(mu_);
    shapes_.push_back({false, 1});
    calls_.push_back({samples.size(), max_new_tokens, options, false});
  }
  // No value here means that nothing was read; a reading scripted as empty gives a present but
  // empty string instead.
  if (samples.empty() || !decode || max_new_tokens == 0) return std::optional<std::string>();
  KELVO_ASSIGN_OR_RETURN(std::string text, read_one(samples));
  return std::optional<std::string>(std::move(text));
}

kelvo::Result<std::vector<std::optional<std::string>>> FakeCohereBackend::transcribe_pcm16_batch_with_options(
    std::span<const rt::SampleSpan> inputs, uint32_t, bool decode, uint64_t max_new_tokens,
    rt::TranscribeOptions options) {
  std::vector<std::optional<std::string>> out;
  int skew = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    shapes_.push_back({true, inputs.size()});
    skew = batch_skew_;
  }
  for (const rt::SampleSpan& in : inputs) {
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back({in.size(), max_new_tokens, options, true});
    }
    if (!decode || max_new_tokens == 0) {
      out.emplace_back();
      continue;
    }
    // A failed reading ends the batch: earlier texts are dropped, and later inputs are neither
    // logged nor numbered.
    KELVO_ASSIGN_OR_RETURN(std::string text, read_one(in));
    out.emplace_back(std::move(text));
  }
  // With three inputs, a skew of 1 returns four entries and a skew of -1 returns two; removal
  // stops at an empty result.
  for (; skew > 0; --skew) out.emplace_back("surplus");
  for (; skew < 0 && !out.empty(); ++skew) out.pop_back();
  return out;
}

kelvo::Status FakeCohereBackend::unload() {
  std::lock_guard<std::mutex> g(mu_);
  loaded_ = false;
  return kelvo::ok_status();
}

bool FakeCohereBackend::is_loaded() const {
  std::lock_guard<std::mutex> g(mu_);
  return loaded_;
}

}  // namespace libkelvo_core::refined_chunk::testing
