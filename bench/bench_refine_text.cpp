// char_edit_distance of two 9000-character texts (a transcript and a re-reading of it with
// scattered edits): the bit-parallel form against the plain dynamic programme, both timed in
// the same iteration so the "speedup" counter is a same-run ratio. ASCII and multi-byte texts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "libkelvo_core/refined_chunk/text_measures.h"

namespace {

namespace rc = libkelvo_core::refined_chunk;

constexpr size_t kChars = 9000;

// Words from `vocabulary` joined by spaces up to `n_chars` characters, then a copy with about
// one edit in 40 words (a substituted, dropped or inserted word).
std::pair<std::string, std::string> texts(const std::vector<std::string>& vocabulary, size_t chars_per_word) {
  std::mt19937_64 rng(42);
  std::vector<std::string> a;
  for (size_t n = 0; n < kChars; n += chars_per_word + 1) a.push_back(vocabulary[rng() % vocabulary.size()]);
  std::vector<std::string> b;
  for (const auto& w : a) {
    switch (rng() % 40) {
      case 0:
        b.push_back(vocabulary[rng() % vocabulary.size()]);
        break;
      case 1:
        break;
      case 2:
        b.push_back(w);
        b.push_back(vocabulary[rng() % vocabulary.size()]);
        break;
      default:
        b.push_back(w);
    }
  }
  auto join = [](const std::vector<std::string>& ws) {
    std::string out;
    for (const auto& w : ws) {
      if (!out.empty()) out += ' ';
      out += w;
    }
    return out;
  };
  return {join(a), join(b)};
}

void run(benchmark::State& state, const std::vector<std::string>& vocabulary, size_t chars_per_word) {
  const auto [a, b] = texts(vocabulary, chars_per_word);
  double fast_s = 0;
  double naive_s = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t fast = rc::char_edit_distance(a, b);
    const auto t1 = std::chrono::steady_clock::now();
    const uint64_t naive = rc::char_edit_distance_ref(a, b);
    const auto t2 = std::chrono::steady_clock::now();
    if (fast != naive) state.SkipWithError("the two distances differ");
    benchmark::DoNotOptimize(fast);
    fast_s += std::chrono::duration<double>(t1 - t0).count();
    naive_s += std::chrono::duration<double>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bit_parallel_ms"] = fast_s / n * 1e3;
  state.counters["naive_ms"] = naive_s / n * 1e3;
  state.counters["speedup"] = naive_s / fast_s;
  state.counters["words_a"] = static_cast<double>(rc::word_tokens(a).size());
}

void BM_CharEditDistanceAscii(benchmark::State& state) {
  run(state,
      {"the", "refined", "model", "reads", "each", "chunk", "again", "and", "its", "text", "replaces", "draft", "while",
       "user", "speaks"},
      5);
}
BENCHMARK(BM_CharEditDistanceAscii)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CharEditDistanceMultiByte(benchmark::State& state) {
  run(state, {"日本語", "über", "café", "東京", "straße", "naïve", "한국어", "العربية", "ok"}, 4);
}
BENCHMARK(BM_CharEditDistanceMultiByte)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
