// A resident engine that reads word-tone audio with a WordToneReader: the refined model behind
// the real resident runtime in refined-pass tests and benchmarks. Its script is shared between
// the test and the engine the runtime's factory makes on its own thread.
//
// A reading "generates" one token per 4 bytes of its text (at least one); the latency is spread
// over the tokens, and a tentative read checks its cancel flag before it starts and every 8
// tokens.
//
// Thread safety: the script may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kelvo_mlx_cohere/runtime/resident_engine.h"
#include "libkelvo_core/refined_chunk/testing/word_tones.h"

namespace libkelvo_core::refined_chunk::testing {

class WordToneEngineScript {
 public:
  explicit WordToneEngineScript(WordToneReader reader) : reader_(std::move(reader)) {}

  // Each reading takes this long in all.
  void set_latency(std::chrono::nanoseconds latency);
  // Each reading takes as long as `latency` says for its number of samples (a timed stand-in
  // for a model whose reading time grows with the audio); replaces a fixed latency.
  void set_latency_by_samples(std::function<std::chrono::nanoseconds(size_t n_samples)> latency);
  // The `n`-th reading (0-based, every input of every call) fails with `message`.
  void fail_reading(size_t n, std::string message);
  // The `n`-th reading answers empty text.
  void empty_reading(size_t n);
  void fail_load(std::string message);
  // Every reading longer than `min_samples` reads `to` for the first word `from` it holds (a
  // model reading a long range differently).
  void rewrite_long_readings(size_t min_samples, std::string from, std::string to);

  // From now on every reading waits before it answers until a permit is given for it
  // (release_readings); open_gate lets every reading through again.
  void close_gate();
  void release_readings(size_t n);
  void open_gate();

  // Readings begun, those waiting at the gate included.
  size_t readings() const;
  // The thread of each reading, in order.
  std::vector<std::thread::id> reading_threads() const;
  size_t loads() const;
  // Wall time of each reading, in order.
  std::vector<std::chrono::nanoseconds> reading_times() const;

  // The factory to pass to CohereResidentRuntime::spawn_with_engine.
  static kelvo_mlx_cohere::runtime::ResidentEngineFactory factory(
      std::shared_ptr<WordToneEngineScript> script);

 private:
  friend class WordToneEngine;

  // What one reading is to do.
  struct Plan {
    std::optional<std::string> failure;
    bool empty = false;
    std::chrono::nanoseconds latency{0};
    std::optional<std::tuple<size_t, std::string, std::string>> rewrite;
  };
  Plan next_reading(size_t n_samples);
  void pass_gate();
  void note_reading_time(std::chrono::nanoseconds t);

  const WordToneReader reader_;
  mutable std::mutex mu_;
  std::condition_variable gate_cv_;
  // Guarded by mu_.
  std::chrono::nanoseconds latency_{0};
  std::function<std::chrono::nanoseconds(size_t)> latency_by_samples_;
  std::map<size_t, std::string> failures_;
  std::set<size_t> empties_;
  std::optional<std::string> load_failure_;
  std::optional<std::tuple<size_t, std::string, std::string>> rewrite_;
  size_t readings_ = 0;
  size_t loads_ = 0;
  std::vector<std::chrono::nanoseconds> reading_times_;
  std::vector<std::thread::id> reading_threads_;
  bool gate_closed_ = false;
  size_t gate_permits_ = 0;
};

}  // namespace libkelvo_core::refined_chunk::testing
