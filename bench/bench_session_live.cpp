// The live draft line as the application sees it: answer latency per commit through the real
// session path at real-time pace, at the draft model's real size (random weights, the model the
// other draft benchmarks generate), without the refined model. Each case streams --seconds=S
// (default 40) of speech (the audio fixture, looped) in 80 ms appends with a commit every 240 ms,
// then a final commit, and waits for the final answer.
//
// The answer latency of a commit runs from sending it to the first decoded answer (a response.done
// that is not a dropped one) whose commit index is at least its own: the answer whose text covers
// its audio. Commits answered "coalesced" are covered by the decode that took their audio. The
// first decodable commit is the first whose tokens pass the prompt (left pad + 3 per commit >
// prompt prefix).
//
// Cases:
//   SessionLive/process_cold   `orvik-helper transcription session` started as a child process at
//                              the first audio, as an application that starts it when the user
//                              starts to speak would, with KELVO_DARSK_NATIVE_DECODER_PREWARM=0 (no
//                              warm start): the same-run reference
//   SessionLive/process_warm   the same with the default warm start (its prompt rows come from the
//                              file beside the weights once a run has written it)
//   SessionLive/process_ready  the helper started --lead-in=S (default 5 s) before the first audio,
//                              as by an application that starts it ahead: the warm start is over
//                              when the user speaks
//   SessionLive/process_reference  with --reference-helper=PATH: that executable (another build,
//                              say the one before a change) as process_cold runs this one
//   SessionLive/stall          the session in this process, its first audio after the lead-in; at
//                              --stall-at=S (default 20 s) into the audio its decode worker is
//                              stalled 2 s (the benchmark holds the draft backend's lock), as by a
//                              burst of other work on the machine
// The model is installed as model-4bit under <cache>/session_live/xdg (hard links to the generated
// model's files), the private XDG_DATA_HOME of every case.
//
// Counters (milliseconds unless said otherwise):
//   first_answer_ms          process (or session) start to the answer of the first decodable commit
//                            (the lead-in included)
//   first_commit_latency_ms  the first decodable commit's latency
//   first10_p50/_p90/_max    latency of the commits sent within 10 s from the first decodable one
//   mid_p50/_p90/_max        sent 10 to 20 s from it
//   late_p50/_p90/_max       sent 20 s or more from it
//   minN_p50/_p90/_max       (runs of more than a minute, --seconds=600 for ten) sent in minute N
//                            (1, 2, ...) from the first decodable commit
//   coalesced                commits answered "coalesced" (their audio decoded with a later commit's)
//   decodes                  partial decodes answered
//   final_ms                 the final commit to its answer (transcription.done comes just before it)
//   catch_up_ms              (stall) from the stall's end until every commit sent before it is answered
//   warm_load_ms, warm_page_in_ms, warm_pad_ms, warm_prompt_rows_ms, warm_rows_from_file
//                            (stall) where the session's warm start spent its time
//   load1                    the machine's 1-minute load average when the case started
//   readBwGBps, fmaPeakGFLOPps  the read bandwidth and FMA peak of all kernel threads, measured
//                            just before the case: the same-run reference of how loaded the
//                            machine was (quiet, 8 cores: about 68 GB/s and 680 GFLOP/s)
// Targets on 8 quiet cores: p90 <= 500 and max <= 1000 in both windows from the first decodable commit.
//
// With --pad-share=X the model is the bench support's pad model of that share (it emits the
// streaming pad like a realtime model) and the audio is its speech-like reference with pauses;
// --commit-ms=N commits every N ms instead of 240 (the pace's commit ms times its decode every N
// commits, as an application sets its cadence from calibrate-live) and --min-feed-tokens=K sets
// KELVO_MLX_STREAMING_MIN_FEED_TOKENS for the helper.
//
// Run: build/bin/bench_session_live [--seconds=S] [--stall-at=S] [--lead-in=S] [--reference-helper=PATH]
//                                   [--cache-dir=DIR] [--pad-share=X] [--commit-ms=N] [--min-feed-tokens=K]
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/base64.h"
#include "libkelvo_core/backend/darsk_backend.h"
#include "libkelvo_core/session/build_state.h"
#include "libkelvo_core/settings/environment.h"
#include "libkelvo_pipe/testing/fake_app.h"
#include "orvik_helper/session_command.h"
#include "kelvo_mlx_sys/device.h"
#include "mlx_voxtral_realtime_testsupport/pad_channel.h"
#include "support/draft_model.h"
#include "support/fma_peak.h"
#include "support/read_bandwidth.h"
#include "support/thread_runs.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using libkelvo_pipe::testing::FakeApp;
using libkelvo_pipe::testing::FakeAppOptions;
using libkelvo_pipe::testing::ReceivedEvent;

constexpr int kAppendMs = 80;
int g_appends_per_commit = 3;  // 240 ms, three tokens (--commit-ms)
constexpr size_t kAppendSamples = 16 * kAppendMs;
constexpr std::chrono::seconds kStall{2};

double g_seconds = 40.0;
double g_stall_at = 20.0;
double g_lead_in = 5.0;
std::string g_reference_helper;
fs::path g_xdg;
std::vector<int16_t> g_audio;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The machine as a case starts: load average, read bandwidth and FMA peak of the kernel threads.
void machine_reference(benchmark::State& state) {
  double l = 0;
  state.counters["load1"] = getloadavg(&l, 1) == 1 ? l : -1;
  const int threads = kelvo_mlx_sys::device().default_threads();
  state.counters["readBwGBps"] = kelvo_bench::measure_read_bandwidth(threads, size_t(512) << 20);
  state.counters["fmaPeakGFLOPps"] = kelvo_bench::measure_fma_peak(threads);
}

// The 16 kHz mono 16-bit fixture's samples (its "data" chunk), looped to `seconds`.
std::vector<int16_t> fixture_audio(double seconds) {
  std::ifstream in(std::string(KELVO_AUDIO_FIXTURES) + "/speech_s16_16k_mono.wav", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<int16_t> one;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = static_cast<uint8_t>(bytes[at + 4]) | static_cast<uint8_t>(bytes[at + 5]) << 8 |
                          static_cast<uint8_t>(bytes[at + 6]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 7])) << 24;
    if (bytes.compare(at, 4, "data") == 0) {
      const size_t n = std::min<size_t>(size, bytes.size() - at - 8) / 2;
      one.resize(n);
      std::memcpy(one.data(), bytes.data() + at + 8, n * 2);
      break;
    }
    at += 8 + size + (size & 1);
  }
  std::vector<int16_t> out;
  const size_t want = static_cast<size_t>(seconds * 16000);
  while (!one.empty() && out.size() < want) out.insert(out.end(), one.begin(), one.end());
  out.resize(std::min(out.size(), want));
  return out;
}

// Hard links of the generated model's files as <xdg>/kelvo/models/model-4bit (copies where the
// file system refuses links).
bool install_model(const fs::path& model, const fs::path& xdg) {
  const fs::path dir = xdg / "kelvo" / "models" / "model-4bit";
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(model, ec)) {
    if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
  }
  for (const std::string& name : names) {
    if (fs::exists(dir / name)) continue;
    fs::create_hard_link(model / name, dir / name, ec);
    if (ec) fs::copy_file(model / name, dir / name, ec);
    if (ec) {
      std::fprintf(stderr, "bench_session_live: installing %s: %s\n", name.c_str(), ec.message().c_str());
      return false;
    }
  }
  return true;
}

struct Answer {
  Clock::time_point at;
  uint64_t commit = 0;
  bool dropped = false;
  bool coalesced = false;
  bool final = false;
  uint64_t prefix = 0;
  uint64_t left_pad = 0;
};

// The answers of one session, taken on the client's reader thread.
class AnswerLog {
 public:
  void on_event(const ReceivedEvent& e) {
    const auto now = Clock::now();
    if (!e.event.is_object() || e.event.value("type", "") != "response.done") return;
    const kelvo::Json& r = e.event["response"];
    Answer a;
    a.at = now;
    a.commit = r.value("commit_index", uint64_t{0});
    a.final = r.value("final", false);
    const kelvo::Json& sd = r["session_debug"];
    a.dropped = sd.is_object() && sd.value("commitDropped", false);
    a.coalesced = a.dropped && sd.value("dropReason", "") == "coalesced";
    if (r.contains("prefix_len") && r["prefix_len"].is_number_unsigned()) a.prefix = r["prefix_len"].get<uint64_t>();
    a.left_pad = r.value("left_pad_tokens", uint64_t{0});
    std::lock_guard<std::mutex> g(mu_);
    answers_.push_back(a);
  }
  std::vector<Answer> answers() const {
    std::lock_guard<std::mutex> g(mu_);
    return answers_;
  }
  bool final_answered() const {
    std::lock_guard<std::mutex> g(mu_);
    return std::any_of(answers_.begin(), answers_.end(), [](const Answer& a) { return a.final; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<Answer> answers_;
};

// Streams the audio at real-time pace from `start`, then the final commit, and waits (bounded)
// for its answer; returns each commit's send time (index 0 is commit 1), the final's last.
std::vector<Clock::time_point> stream_recording(FakeApp& app, const AnswerLog& log, Clock::time_point start) {
  std::vector<Clock::time_point> sent;
  size_t appends = 0;
  for (size_t at = 0; at < g_audio.size(); at += kAppendSamples) {
    const size_t n = std::min(kAppendSamples, g_audio.size() - at);
    std::string pcm(reinterpret_cast<const char*>(g_audio.data() + at), n * 2);
    if (!app.send_command(kelvo::Json{{"type", "input_audio_buffer.append"}, {"audio", kelvo::base64_encode(pcm)}}).ok()) {
      break;
    }
    if (++appends % g_appends_per_commit == 0) {
      if (!app.send_command(kelvo::Json{{"type", "input_audio_buffer.commit"}}).ok()) break;
      sent.push_back(Clock::now());
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(kAppendMs) * appends);
  }
  (void)app.send_command(kelvo::Json{{"type", "input_audio_buffer.commit"}, {"final", true}});
  sent.push_back(Clock::now());
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  while (!log.final_answered() && !app.stream_ended() && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return sent;
}

struct Latencies {
  std::vector<double> by_commit;  // ms, index 0 is commit 1; negative: never answered
  size_t first_decodable = 0;     // index into by_commit
  Clock::time_point first_answer{};
};

Latencies latencies(const std::vector<Clock::time_point>& sent, const std::vector<Answer>& answers) {
  Latencies out;
  uint64_t prefix = 0, left_pad = 0;
  for (const Answer& a : answers) {
    if (!a.dropped && a.prefix > 0) {
      prefix = a.prefix;
      left_pad = a.left_pad;
      break;
    }
  }
  while (left_pad + g_appends_per_commit * (out.first_decodable + 1) <= prefix) ++out.first_decodable;
  for (size_t k = 0; k < sent.size(); ++k) {
    std::optional<Clock::time_point> covered;
    for (const Answer& a : answers) {
      if (a.dropped || a.commit < k + 1) continue;
      if (!covered || a.at < *covered) covered = a.at;
    }
    out.by_commit.push_back(covered ? ms_between(sent[k], *covered) : -1);
    if (k == out.first_decodable && covered) out.first_answer = *covered;
  }
  return out;
}

void percentiles(benchmark::State& state, const char* name, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  state.counters[std::string(name) + "_p50"] = at(0.5);
  state.counters[std::string(name) + "_p90"] = at(0.9);
  state.counters[std::string(name) + "_max"] = v.back();
}

// The latency counters of one session started at `start`.
void report(benchmark::State& state, Clock::time_point start, std::vector<Clock::time_point> sent,
            const std::vector<Answer>& answers) {
  if (sent.empty()) return;
  const Clock::time_point final_sent = sent.back();
  sent.pop_back();
  for (const Answer& a : answers) {
    if (a.final) state.counters["final_ms"] = ms_between(final_sent, a.at);
  }
  const Latencies l = latencies(sent, answers);
  if (l.first_decodable >= sent.size()) return;
  std::vector<double> first10, mid, late;
  size_t unanswered = 0;
  for (size_t k = l.first_decodable; k < sent.size(); ++k) {
    if (l.by_commit[k] < 0) {
      ++unanswered;
      continue;
    }
    const double since = ms_between(sent[l.first_decodable], sent[k]);
    (since < 10000 ? first10 : since < 20000 ? mid : late).push_back(l.by_commit[k]);
  }
  percentiles(state, "first10", first10);
  percentiles(state, "mid", mid);
  percentiles(state, "late", late);
  // Long runs: every minute on its own, so a drift (a queue that fills) shows where it starts.
  if (ms_between(sent[l.first_decodable], sent.back()) > 60000) {
    std::vector<std::vector<double>> minutes;
    for (size_t k = l.first_decodable; k < sent.size(); ++k) {
      if (l.by_commit[k] < 0) continue;
      const auto minute = static_cast<size_t>(ms_between(sent[l.first_decodable], sent[k]) / 60000);
      if (minutes.size() <= minute) minutes.resize(minute + 1);
      minutes[minute].push_back(l.by_commit[k]);
    }
    for (size_t m = 0; m < minutes.size(); ++m) {
      percentiles(state, ("min" + std::to_string(m + 1)).c_str(), minutes[m]);
    }
  }
  state.counters["first_commit_latency_ms"] = l.by_commit[l.first_decodable];
  if (l.first_answer != Clock::time_point{}) state.counters["first_answer_ms"] = ms_between(start, l.first_answer);
  state.counters["unanswered"] = static_cast<double>(unanswered);
  size_t coalesced = 0, decodes = 0;
  for (const Answer& a : answers) {
    coalesced += a.coalesced;
    decodes += !a.dropped && !a.final;
  }
  state.counters["coalesced"] = static_cast<double>(coalesced);
  state.counters["decodes"] = static_cast<double>(decodes);
}

// `lead_in_s`: seconds between starting `helper` and its first audio.
void bench_process(benchmark::State& state, const std::string& helper, bool warm, double lead_in_s) {
  for (auto _ : state) {
    machine_reference(state);
    AnswerLog log;
    FakeAppOptions options;
    options.on_event = [&log](const ReceivedEvent& e) { log.on_event(e); };
    setenv("XDG_DATA_HOME", g_xdg.c_str(), 1);
    if (!warm) setenv("KELVO_DARSK_NATIVE_DECODER_PREWARM", "0", 1);
    const auto start = Clock::now();
    auto app = FakeApp::spawn({helper, "transcription", "session", "--command-fd", "{command_fd}",
                               "--event-fd", "{event_fd}"},
                              std::move(options));
    unsetenv("KELVO_DARSK_NATIVE_DECODER_PREWARM");
    if (!app.ok()) return state.SkipWithError(app.error().to_string().c_str());
    std::this_thread::sleep_until(start + std::chrono::milliseconds(static_cast<int64_t>(lead_in_s * 1000)));
    const std::vector<Clock::time_point> sent = stream_recording(**app, log, Clock::now());
    (*app)->close_command_end();
    (void)(*app)->wait_exit();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    report(state, start, sent, log.answers());
  }
}

// The session in this process, over the state build_state makes; the benchmark keeps a handle on
// the draft backend to stall the worker and to read the warm start's figures.
void bench_stall(benchmark::State& state) {
  for (auto _ : state) {
    machine_reference(state);
    setenv("XDG_DATA_HOME", g_xdg.c_str(), 1);
    AnswerLog log;
    FakeAppOptions app_options;
    app_options.on_event = [&log](const ReceivedEvent& e) { log.on_event(e); };
    auto app = FakeApp::with_pipes(std::move(app_options));
    if (!app.ok()) return state.SkipWithError(app.error().to_string().c_str());
    const FakeApp::HelperFds fds = (*app)->take_helper_fds();
    std::shared_ptr<libkelvo_core::SharedDraftBackend> backend;
    std::mutex backend_mu;
    orvik_helper::SessionHostOptions options;
    options.build_state = [&](libkelvo_core::EngineSettings settings) -> kelvo::Result<libkelvo_core::AppState> {
      auto built = libkelvo_core::build_state(std::move(settings));
      if (built.ok()) {
        std::lock_guard<std::mutex> g(backend_mu);
        backend = built->draft_backend;
      }
      return built;
    };
    const auto start = Clock::now();
    std::thread host([&] {
      const kelvo::Status st = orvik_helper::session(
          {"--command-fd", std::to_string(fds.command_fd), "--event-fd", std::to_string(fds.event_fd)},
          libkelvo_core::Environment::process(), options);
      if (!st.ok()) std::fprintf(stderr, "bench_session_live: session: %s\n", st.error().to_string().c_str());
    });
    // The first audio after the lead-in, so that the stall falls on a worker that keeps up.
    const Clock::time_point first_audio = start + std::chrono::milliseconds(static_cast<int64_t>(g_lead_in * 1000));
    std::optional<Clock::time_point> stall_end;
    std::thread stall([&] {
      std::this_thread::sleep_until(first_audio + std::chrono::milliseconds(static_cast<int64_t>(g_stall_at * 1000)));
      std::shared_ptr<libkelvo_core::SharedDraftBackend> b;
      {
        std::lock_guard<std::mutex> g(backend_mu);
        b = backend;
      }
      if (!b) return;
      std::lock_guard<std::mutex> held(b->mu);
      std::this_thread::sleep_for(kStall);
      stall_end = Clock::now();
    });
    std::this_thread::sleep_until(first_audio);
    const std::vector<Clock::time_point> sent = stream_recording(**app, log, first_audio);
    stall.join();
    (*app)->close_command_end();
    host.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    const std::vector<Answer> answers = log.answers();
    report(state, start, sent, answers);
    if (stall_end && !sent.empty()) {
      const Latencies l = latencies(std::vector<Clock::time_point>(sent.begin(), sent.end() - 1), answers);
      double catch_up = 0;
      for (size_t k = 0; k < l.by_commit.size() && sent[k] < *stall_end; ++k) {
        if (l.by_commit[k] >= 0) catch_up = std::max(catch_up, ms_between(*stall_end, sent[k]) + l.by_commit[k]);
      }
      state.counters["catch_up_ms"] = catch_up;
    }
    if (backend) {
      std::lock_guard<std::mutex> g(backend->mu);
      const auto* darsk = dynamic_cast<const libkelvo_core::backend::DarskBackend*>(backend->backend.get());
      if (darsk && darsk->last_warm_start()) {
        const auto& w = *darsk->last_warm_start();
        state.counters["warm_load_ms"] = static_cast<double>(w.load_ms);
        state.counters["warm_page_in_ms"] = static_cast<double>(w.page_in_ms);
        state.counters["warm_pad_ms"] = static_cast<double>(w.pad_ms);
        state.counters["warm_prompt_rows_ms"] = static_cast<double>(w.prompt_rows_ms);
        state.counters["warm_rows_from_file"] = w.rows_from_file ? 1 : 0;
      }
    }
  }
}

int run(int argc, char** argv) {
  fs::path cache_dir = kelvo_bench::default_bench_cache_dir();
  std::optional<double> pad_share;
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--seconds=", 0) == 0) {
      g_seconds = std::stod(arg.substr(10));
    } else if (arg.rfind("--stall-at=", 0) == 0) {
      g_stall_at = std::stod(arg.substr(11));
    } else if (arg.rfind("--lead-in=", 0) == 0) {
      g_lead_in = std::stod(arg.substr(10));
    } else if (arg.rfind("--reference-helper=", 0) == 0) {
      g_reference_helper = arg.substr(19);
    } else if (arg.rfind("--cache-dir=", 0) == 0) {
      cache_dir = arg.substr(12);
    } else if (arg.rfind("--pad-share=", 0) == 0) {
      pad_share = std::stod(arg.substr(12));
    } else if (arg.rfind("--commit-ms=", 0) == 0) {
      g_appends_per_commit = std::max(1, std::stoi(arg.substr(12)) / kAppendMs);
    } else if (arg.rfind("--min-feed-tokens=", 0) == 0) {
      // Read by the helper's engine settings.
      setenv("KELVO_MLX_STREAMING_MIN_FEED_TOKENS", arg.substr(18).c_str(), 1);
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::string why;
  const auto model = kelvo_bench::ensure_real_size_draft_model(cache_dir, &why, pad_share);
  if (!model) {
    std::printf("bench_session_live: skipped: %s\n", why.c_str());
    return 0;
  }
  g_xdg = cache_dir / (pad_share ? "session_live_" + model->filename().string() : std::string("session_live")) / "xdg";
  if (!install_model(*model, g_xdg)) return 1;
  g_audio = pad_share ? kelvo_testsupport::speech_with_pauses(g_seconds) : fixture_audio(g_seconds);
  if (g_audio.empty()) {
    std::fprintf(stderr, "bench_session_live: no fixture audio\n");
    return 1;
  }
  int bench_argc = static_cast<int>(rest.size());
  benchmark::Initialize(&bench_argc, rest.data());
  const std::string secs = std::to_string(static_cast<int>(g_seconds)) + "s";
  struct ProcessCase {
    const char* name;
    std::string helper;
    bool warm;
    double lead_in_s;
  };
  std::vector<ProcessCase> cases;
  if (!g_reference_helper.empty()) cases.push_back({"process_reference", g_reference_helper, false, 0});
  cases.push_back({"process_cold", ORVIK_HELPER_EXE, false, 0});
  cases.push_back({"process_warm", ORVIK_HELPER_EXE, true, 0});
  cases.push_back({"process_ready", ORVIK_HELPER_EXE, true, g_lead_in});
  for (const ProcessCase& c : cases) {
    benchmark::RegisterBenchmark(("SessionLive/" + secs + "/" + c.name).c_str(),
                                 [c](benchmark::State& s) { bench_process(s, c.helper, c.warm, c.lead_in_s); })
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
  }
  benchmark::RegisterBenchmark(("SessionLive/" + secs + "/stall").c_str(), bench_stall)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { kelvo_bench::run_then_exit(run, argc, argv, "bench_session_live"); }
