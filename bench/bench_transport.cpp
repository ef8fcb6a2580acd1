// Transport costs, each beside its floor measured in the same run:
//   append frame: one 100 ms append command frame through a pipe into CommandReader (write,
//     poll, read, envelope check), vs the same bytes written and read back raw;
//   ordinary emits: events per second through PipeEventSink to a reader that drains the pipe,
//     vs raw frame writes into the same kind of pipe;
//   stop-terminal round trip: emit of transcription.done until the writer has written it
//     (p50/p99 in the counters);
//   wide command object: the envelope check of a command with many members, linear in them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "kelvo/base64.h"
#include "libkelvo_core/events/pipe_event_sink.h"
#include "libkelvo_pipe/command_reader.h"
#include "libkelvo_pipe/frame.h"

namespace {

using kelvo::Json;
namespace events = libkelvo_core::events;

std::string append_frame_100ms() {
  std::string pcm(3200, '\0');  // 1600 samples of 16-bit audio
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<char>((i * 37) & 0xFF);
  Json command{{"type", "input_audio_buffer.append"}, {"audio", kelvo::base64_encode(pcm)}};
  return libkelvo_pipe::encode_frame(libkelvo_pipe::encode_command_body(command)).value();
}

void write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
}

void BM_AppendFrameRead(benchmark::State& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  auto reader = libkelvo_pipe::CommandReader::create(fds[0]).value();
  const std::string frame = append_frame_100ms();
  for (auto _ : state) {
    write_all(fds[1], frame);
    auto command = reader.read_command();
    if (!command.ok() || !command->has_value()) std::abort();
    benchmark::DoNotOptimize(command);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
  ::close(fds[1]);
}
BENCHMARK(BM_AppendFrameRead);

void BM_AppendEnvelopeCheckOnly(benchmark::State& state) {
  const std::string frame = append_frame_100ms();
  const std::string_view body = std::string_view(frame).substr(libkelvo_pipe::kFrameLengthBytes);
  for (auto _ : state) {
    auto command = libkelvo_pipe::decode_command_body(body);
    if (!command.ok()) std::abort();
    benchmark::DoNotOptimize(command);
  }
}
BENCHMARK(BM_AppendEnvelopeCheckOnly);

// A command object with n members: the envelope check must stay linear in n (the fitted
// complexity and the per-member time across the arguments, measured in the same run).
void BM_CommandBodyWideObject(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::string body = R"({"version":1,"type":"command","command":{)";
  for (int64_t i = 0; i < n; ++i) body += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  body += "}}";
  for (auto _ : state) {
    auto command = libkelvo_pipe::decode_command_body(body);
    if (!command.ok()) std::abort();
    benchmark::DoNotOptimize(command);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_CommandBodyWideObject)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity(benchmark::oN);

void BM_AppendFrameRawPipeFloor(benchmark::State& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  const std::string frame = append_frame_100ms();
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    write_all(fds[1], frame);
    size_t got = 0;
    while (got < back.size()) got += static_cast<size_t>(::read(fds[0], back.data() + got, back.size() - got));
    benchmark::DoNotOptimize(back);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_AppendFrameRawPipeFloor);

// Drains the read end until end of file.
std::thread drain(int fd) {
  return std::thread([fd] {
    std::vector<char> buf(1 << 16);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  });
}

events::TranscriptionDeltaEvent sample_delta() {
  events::TranscriptionDeltaEvent d;
  d.delta = " and then we went";
  d.commit_index = 42;
  d.n_decodable_tokens = 120;
  d.solid_end = 30;
  d.preview_hypothesis_suffix = " home";
  return d;
}

void BM_OrdinaryEmitsToDrainingReader(benchmark::State& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  std::thread reader = drain(fds[0]);
  auto sink = events::PipeEventSink::create(fds[1]).value();
  const events::TranscriptionDeltaEvent delta = sample_delta();
  for (auto _ : state) {
    // The ordinary class holds 16 frames and closes the sink when full: a producer that
    // outruns the writer waits for room, as a well-behaved producer would.
    while (sink->pipe()->queued(libkelvo_pipe::FrameClass::kOrdinary) >= 15) std::this_thread::yield();
    if (!sink->emit(delta).ok()) std::abort();
  }
  if (!sink->close().ok()) std::abort();
  reader.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OrdinaryEmitsToDrainingReader)->UseRealTime();

void BM_RawFrameWritesFloor(benchmark::State& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  std::thread reader = drain(fds[0]);
  const std::string frame = events::encode_event_frame(sample_delta()).value();
  for (auto _ : state) write_all(fds[1], frame);
  ::close(fds[1]);
  reader.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawFrameWritesFloor)->UseRealTime();

void BM_StopTerminalRoundTrip(benchmark::State& state) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  std::thread reader = drain(fds[0]);
  auto sink = events::PipeEventSink::create(fds[1]).value();
  events::TranscriptionDoneEvent done;
  done.transcript = "Hello world, this is the final transcript.";
  done.commit_index = 12;
  done.final = true;
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!sink->emit(done).ok()) std::abort();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  if (!sink->close().ok()) std::abort();
  reader.join();
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}
BENCHMARK(BM_StopTerminalRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
