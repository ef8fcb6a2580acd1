// vad-probe: runs the speech detector (built-in weights) over a WAV file or a raw PCM stream and
// prints one line per 512-sample frame, then the speech spans.
//
//   vad-probe [--engine mlx|cpu] [--raw] [--chunk N] [--scalar] [--spans-only] FILE|-
//
// The engine defaults to the one KELVO_VAD_ENGINE selects for a session; --scalar forces the CPU
// engine's portable kernel.
// Input: a WAV file of 16 kHz mono 16-bit PCM, or with --raw headerless 16 kHz mono s16le
// ("-" reads standard input). Audio is fed in chunks of N samples (default 1600, 100 ms), as a
// session would feed it.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo_vad/silero_vad.h"

namespace {

using kelvo::Error;
using kelvo::Result;

// Takes the whole input into memory before anything is parsed, so a stream on standard input must
// end before the first result is printed.
Result<std::vector<uint8_t>> read_all(const std::string& path) {
  FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  // errno is read straight after the failed open, before another library call can overwrite it.
  if (f == nullptr) return Error::os(errno, "open " + path);
  std::vector<uint8_t> bytes;
  uint8_t buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  // fread returns 0 both at end of file and on an error, so ferror tells the two apart. It has to
  // be asked before fclose, which ends the life of f.
  const bool failed = std::ferror(f) != 0;
  if (f != stdin) std::fclose(f);
  if (failed) return Error::msg("read " + path + " failed");
  return bytes;
}

// Little-endian read that needs four readable bytes at p; 80 3E 00 00 gives 16000. The top byte is
// widened to unsigned first, since a value of 128 or more shifted by 24 would not fit an int.
uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Decodes little-endian samples; FF FF becomes 65535 and then -1. An odd last byte is dropped, so
// 5 bytes give 2 samples.
std::vector<int16_t> pcm16(const uint8_t* p, size_t bytes) {
  std::vector<int16_t> out(bytes / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(u16(p + 2 * i));
  return out;
}

// Walks the RIFF chunks until the first data chunk and returns its samples. The size field of the
// RIFF header is not consulted; the bounds come from the bytes actually read.
Result<std::vector<int16_t>> parse_wav(const std::vector<uint8_t>& b) {
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 ||
      std::memcmp(b.data() + 8, "WAVE", 4) != 0) {
    return Error::msg("not a RIFF/WAVE file (use --raw for headerless PCM)");
  }
  bool have_format = false;
  // A chunk needs its full 8-byte header in the buffer, which also guarantees body <= b.size() for
  // the subtraction further down.
  for (size_t at = 12; at + 8 <= b.size();) {
    const uint32_t size = u32(b.data() + at + 4);
    const size_t body = at + 8;
    if (std::memcmp(b.data() + at, "fmt ", 4) == 0) {
      if (size < 16 || body + 16 > b.size()) return Error::msg("truncated fmt chunk");
      const uint16_t format = u16(b.data() + body), channels = u16(b.data() + body + 2);
      const uint32_t rate = u32(b.data() + body + 4);
      const uint16_t bits = u16(b.data() + body + 14);
      // Samples are neither resampled nor mixed down, so other layouts are refused. The test is on
      // the format tag itself: an extensible header (65534) fails even if it wraps 16-bit PCM.
      if (format != 1 || channels != 1 || rate != 16000 || bits != 16) {
        return Error::msg("WAV must be 16 kHz mono 16-bit PCM, got format " +
                          std::to_string(format) + ", " + std::to_string(channels) +
                          " channels, " + std::to_string(rate) + " Hz, " + std::to_string(bits) +
                          " bits");
      }
      have_format = true;
    } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
      if (!have_format) return Error::msg("WAV data chunk before its fmt chunk");
      // A declared size beyond the end of the file is cut to what is there, so a truncated
      // recording still yields its samples.
      const size_t bytes = std::min<size_t>(size, b.size() - body);
      return pcm16(b.data() + body, bytes);
    }
    // RIFF pads chunks to an even length: a 5-byte body at offset 20 puts the next header at 26.
    // Unknown chunks are skipped this way too.
    at = body + size + (size & 1);
  }
  return Error::msg("WAV file has no data chunk");
}

// Returns 2, which main passes on as the exit status, distinct from the 1 used for input and
// detector failures.
int usage() {
  std::fprintf(stderr,
               "usage: vad-probe [--engine mlx|cpu] [--raw] [--chunk N] [--scalar] [--spans-only] "
               "FILE|-\n"
               "  FILE: WAV of 16 kHz mono 16-bit PCM, or with --raw headerless s16le\n"
               "  --engine: the detector's network engine (default: as KELVO_VAD_ENGINE selects)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool raw = false, scalar = false, spans_only = false;
  size_t chunk = 1600;
  kelvo_vad::VadEngine engine = kelvo_vad::VadEngine::from_env();
  std::string path;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--raw") raw = true;
    else if (a == "--scalar") scalar = true;
    else if (a == "--spans-only") spans_only = true;
    else if (a == "--engine" && i + 1 < argc) {
      const std::string name = argv[++i];
      if (name == "mlx") engine = kelvo_vad::VadEngine::kMlx;
      else if (name == "cpu") engine = kelvo_vad::VadEngine::kCpu;
      else return usage();
    } else if (a == "--chunk" && i + 1 < argc) {
      chunk = std::strtoull(argv[++i], nullptr, 10);
      // Zero is also what strtoull gives for text without a number; as a step it would keep the
      // feeding loop from ever advancing.
      if (chunk == 0) return usage();
    } else if (path.empty() && (a == "-" || a.rfind("--", 0) != 0)) path = a;
    else return usage();
  }
  if (path.empty()) return usage();

  auto bytes = read_all(path);
  if (!bytes.ok()) {
    std::fprintf(stderr, "vad-probe: %s\n", bytes.error().to_string().c_str());
    return 1;
  }
  // Both arms of the conditional must have the same type, hence the explicit Result around the raw
  // samples.
  Result<std::vector<int16_t>> samples =
      raw ? Result<std::vector<int16_t>>(pcm16(bytes->data(), bytes->size())) : parse_wav(*bytes);
  if (!samples.ok()) {
    std::fprintf(stderr, "vad-probe: %s: %s\n", path.c_str(), samples.error().to_string().c_str());
    return 1;
  }

  auto vad = kelvo_vad::SileroVad::new_with_weights(
      kelvo_vad::built_in_weights(), engine,
      scalar ? kelvo_vad::CpuKernel::kScalar : kelvo_vad::CpuKernel::kAuto);
  if (!vad.ok()) {
    std::fprintf(stderr, "vad-probe: %s\n", vad.error().to_string().c_str());
    return 1;
  }
  std::vector<kelvo_vad::VoiceEvidence> evidence;
  // A view, not a copy, so samples must outlive the feeding loop.
  const std::span<const int16_t> all(*samples);
  for (size_t at = 0; at < all.size(); at += chunk) {
    // The last chunk may be shorter: 4000 samples go in as 1600, 1600 and 800. Chunks need not
    // line up with frames, as 1600 is three frames of 512 plus 64 samples.
    auto part = vad->ingest_pcm16(all.subspan(at, std::min(chunk, all.size() - at)));
    if (!part.ok()) {
      std::fprintf(stderr, "vad-probe: %s\n", part.error().to_string().c_str());
      return 1;
    }
    evidence.insert(evidence.end(), part->begin(), part->end());
  }
  // Called once, after the last chunk, and also for empty input, where the loop above never runs.
  // Its evidence goes at the end to keep the frames in order.
  auto last = vad->finish();
  if (!last.ok()) {
    std::fprintf(stderr, "vad-probe: %s\n", last.error().to_string().c_str());
    return 1;
  }
  evidence.insert(evidence.end(), last->begin(), last->end());

  // A null CPU network is reported as mlx. The kernel name is taken from the network, because
  // kAuto alone does not say which one was picked.
  const kelvo_vad::CpuNetwork* cpu = vad->cpu_network();
  std::printf("# %zu samples, %.3f s, %zu frames, engine %s\n", all.size(), all.size() / 16000.0,
              evidence.size(),
              cpu == nullptr                                   ? "mlx"
              : cpu->kernel() == kelvo_vad::CpuKernel::kAvx2 ? "cpu (avx2)"
                                                               : "cpu (scalar)");
  if (!spans_only) {
    std::printf("# frame start_sample end_sample probability speech\n");
    for (size_t i = 0; i < evidence.size(); ++i) {
      const auto& v = evidence[i];
      std::printf("%zu %llu %llu %.6f %d\n", i, static_cast<unsigned long long>(v.start_sample),
                  static_cast<unsigned long long>(v.end_sample), v.probability, v.speech ? 1 : 0);
    }
  }
  // Computed from the complete evidence, so it must follow finish, and printed with or without
  // --spans-only.
  const auto spans = kelvo_vad::evidence_to_spans(evidence);
  std::printf("# spans: %zu (start_ms end_ms)\n", spans.size());
  for (const auto& s : spans) {
    std::printf("span %llu %llu\n", static_cast<unsigned long long>(s.start_ms),
                static_cast<unsigned long long>(s.end_ms));
  }
  return 0;
}
