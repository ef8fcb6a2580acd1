// bench_refine_live: the refined pass inside a live session.
//
// CommitToAnswer: a word-tone dictation appended at real-time pace through the real ingest,
// decode worker and resident runtime, the refined engine taking S per chunk. The longest time
// from a commit to the worker's answer to it, as a ratio to S, beside the same figure without
// refinement: chunks are read on the runtime's thread, so no chunk reading delays a draft job
// (the ratio stays near the one without refinement, far below 1).
//
// ObserveTick: the worker's work after one append (observe and what it may release, without a
// chunk decode) over a 10-minute recording; p99 against the 80 ms append it follows (target
// below 1/1000).
//
// Flags (before the benchmark flags): --chunk-seconds=S (default 35, the chunk time measured by
// bench_refined_model), --recording-seconds=N (default 75).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "refined_worker/live_session_harness.h"
#include "refined_worker/worker_test_support.h"

namespace {

using namespace libkelvo_core::refined_worker::testing;
using libkelvo_core::refined_chunk::testing::WordToneRecording;

double g_chunk_seconds = 35.0;
double g_recording_seconds = 75.0;

// Runs of 55 words with 1 s pauses, to the recording length.
WordToneRecording dictation(double seconds) {
  const size_t total = static_cast<size_t>(seconds * 16000);
  std::vector<Run> runs;
  for (size_t at = 0; at < total; at += 55 * 3840 + 13 * 1280) runs.push_back({55, 12});
  WordToneRecording rec = make_recording(runs, 0);
  rec.pad_to(total);
  return rec;
}

void CommitToAnswer(benchmark::State& state) {
  const bool refine = state.range(0) != 0;
  const WordToneRecording rec = dictation(g_recording_seconds);
  const auto chunk_time = std::chrono::duration<double>(g_chunk_seconds);
  double worst = 0;
  uint64_t decodes = 0;
  for (auto _ : state) {
    LiveSessionOptions options;
    options.real_time = true;
    options.chunk_latency = std::chrono::duration_cast<std::chrono::nanoseconds>(chunk_time);
    options.refine = refine;
    options.appends_per_commit = 4;  // a commit every 320 ms
    LiveSessionHarness h(rec, options);
    if (auto st = h.start(); !st.ok()) {
      state.SkipWithError(st.error().to_string().c_str());
      return;
    }
    if (auto st = h.play(rec.pcm()); !st.ok()) {
      state.SkipWithError(st.error().to_string().c_str());
      return;
    }
    for (auto d : h.commit_to_answer()) worst = std::max(worst, std::chrono::duration<double>(d).count());
    decodes = h.engine().readings();
  }
  state.counters["worst_commit_to_answer_s"] = worst;
  state.counters["ratio_to_chunk_time"] = worst / g_chunk_seconds;
  state.counters["chunk_decodes"] = static_cast<double>(decodes);
  state.SetLabel(refine ? "refinement on" : "refinement off");
}
BENCHMARK(CommitToAnswer)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void ObserveTick(benchmark::State& state) {
  const WordToneRecording rec = dictation(600);
  std::vector<double> ticks;
  for (auto _ : state) {
    WorkerDriver d(rec);
    d.signals.stop = true;  // a stop pending: the tick never sends a chunk to the model
    d.begin();
    ticks.clear();
    while (d.step()) ticks.push_back(std::chrono::duration<double>(d.last_tick()).count());
  }
  std::sort(ticks.begin(), ticks.end());
  const double p99 = ticks[ticks.size() * 99 / 100];
  state.counters["p99_us"] = p99 * 1e6;
  state.counters["max_us"] = ticks.back() * 1e6;
  state.counters["p99_over_80ms"] = p99 / 0.080;
  state.counters["appends"] = static_cast<double>(ticks.size());
}
BENCHMARK(ObserveTick)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--chunk-seconds=", 16) == 0) {
      g_chunk_seconds = std::atof(argv[i] + 16);
    } else if (std::strncmp(argv[i], "--recording-seconds=", 20) == 0) {
      g_recording_seconds = std::atof(argv[i] + 20);
    } else {
      rest.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
