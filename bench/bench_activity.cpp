// The activity command's work on a minute of 44.1 kHz stereo MP3: decoding (container, MP3,
// mix-down, conversion to 16 kHz), detection, and both together as the command runs them (each
// decoded block handed to the detector as it comes).
// Counters: rtf = wall time / audio time, as the command's report computes it; the decode and
// detect shares come from the same run. The MP3 is made once per run with the ffmpeg command
// line from the speech fixture (eight copies end to end), or taken from KELVO_BENCH_MP3.
//
//   bench_activity [--benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo_vad/silero_vad.h"
#include "libkelvo_core/audio_decode/decode.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using libkelvo_core::audio_decode::decode_audio_file_pcm16_mono_16k;

constexpr double kAudioSeconds = 60.0;

// The run's scratch directory, removed at exit.
struct ScratchDir {
  std::string path;
  ~ScratchDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

std::string make_minute_of_mp3() {
  if (const char* given = std::getenv("KELVO_BENCH_MP3")) return given;
  static ScratchDir scratch;
  static std::string path;
  if (!path.empty()) return path;
  std::string dir = (fs::temp_directory_path() / "kelvo-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return {};
  scratch.path = dir;
  path = dir + "/minute_44k_stereo.mp3";
  const std::string source = std::string(KELVO_AUDIO_FIXTURES) + "/speech_s16_16k_mono.wav";
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                                   "-stream_loop", "7", "-i", source, "-t", "60",
                                   "-af", "pan=stereo|c0=c0|c1=c0", "-ar", "44100",
                                   "-c:a", "libmp3lame", "-b:a", "128k", path};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int status = 0;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0 ||
      waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_activity: ffmpeg could not make %s\n", path.c_str());
    path.clear();
  }
  return path;
}

bool decode(const std::string& path, std::vector<int16_t>& samples) {
  samples.clear();
  const kelvo::Status status = decode_audio_file_pcm16_mono_16k(
      path, [&](std::span<const int16_t> b) { samples.insert(samples.end(), b.begin(), b.end()); });
  return status.ok();
}

// Wall seconds per second of audio (time / (iterations x 60 s)).
void set_rtf(benchmark::State& state) {
  state.counters["rtf"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kAudioSeconds,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_Decode(benchmark::State& state) {
  const std::string path = make_minute_of_mp3();
  std::vector<int16_t> samples;
  for (auto _ : state) {
    if (!decode(path, samples)) {
      state.SkipWithError("decoding failed");
      return;
    }
  }
  set_rtf(state);
  state.counters["samples"] = static_cast<double>(samples.size());
}

void BM_Detect(benchmark::State& state) {
  std::vector<int16_t> samples;
  if (!decode(make_minute_of_mp3(), samples)) {
    state.SkipWithError("decoding failed");
    return;
  }
  for (auto _ : state) {
    auto spans = kelvo_vad::activity_spans(samples);
    if (!spans.ok()) {
      state.SkipWithError("detection failed");
      return;
    }
    benchmark::DoNotOptimize(spans->data());
  }
  set_rtf(state);
}

// Decoding with each block handed to the detector as it comes, as `transcription activity`
// runs them.
void BM_ActivityCommand(benchmark::State& state) {
  const std::string path = make_minute_of_mp3();
  for (auto _ : state) {
    kelvo_vad::ActivityDetector detector;
    kelvo::Status detected = kelvo::ok_status();
    const kelvo::Status decoded =
        decode_audio_file_pcm16_mono_16k(path, [&](std::span<const int16_t> b) {
          if (detected.ok()) detected = detector.ingest(b);
        });
    if (!decoded.ok() || !detected.ok()) {
      state.SkipWithError("decoding or detection failed");
      return;
    }
    auto spans = detector.finish();
    if (!spans.ok()) {
      state.SkipWithError("detection failed");
      return;
    }
    benchmark::DoNotOptimize(spans->data());
  }
  set_rtf(state);
}

}  // namespace

BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Detect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ActivityCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
