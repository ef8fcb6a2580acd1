// draft-encoder-probe MODEL_DIR FILE.wav [--chunk-ms N] [--rows-out FILE]
//
// Runs the front end (with the backend's 240-zero preset) over a 16 kHz mono 16-bit WAV file in
// chunks of N ms (80 by default), streams each chunk's mel frames into the audio encoder and
// prints the rows each call appended; then encodes the same mel frames whole and compares the
// two. --rows-out writes the streamed rows as little-endian float32, row after row.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <exception>

#include "mlx_voxtral_realtime/audio.h"
#include "mlx_voxtral_realtime/config.h"
#include "mlx_voxtral_realtime/darsk_backend/model_check.h"
#include "mlx_voxtral_realtime/darsk_backend/runtime.h"

namespace {

namespace fs = std::filesystem;
namespace db = mlx_voxtral_realtime::darsk_backend;

// Feeds a WAV file to the audio encoder piece by piece, as a live stream would, and reports how
// far the result is from encoding everything at once. The model folder is checked against its
// configuration before the audio is read and the runtime loaded. One front end and one runtime
// keep their state across all pieces, while the mel frames are also collected for the whole-input
// pass. Failures print to standard error and give status 1, wrong arguments give 2, and a
// difference between the two encodings is only printed.
int usage() {
  std::fprintf(stderr, "usage: draft-encoder-probe MODEL_DIR FILE.wav [--chunk-ms N] [--rows-out FILE]\n");
  return 2;
}

// Builds the value from its lowest byte up, whatever the host's byte order or the pointer's
// alignment: 80 3E 00 00 gives 0x3E80, or 16000. The cast keeps the top byte from being shifted
// into the sign bit of an int.
uint32_t le32(const unsigned char* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The samples of a 16 kHz mono PCM16 RIFF/WAVE file.
kelvo::Result<std::vector<int16_t>> read_wav(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kelvo::Error::msg("cannot open " + path.string());
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return kelvo::Error::msg(path.string() + " is not a RIFF/WAVE file");
  }
  // Stays false until a matching fmt chunk is seen, so a data chunk that comes before it is
  // refused.
  bool format_ok = false;
  for (size_t at = 12; at + 8 <= bytes.size();) {
    const uint32_t size = le32(&bytes[at + 4]);
    const size_t body = at + 8;
    // The loop condition guarantees that body is at most the file size, so the subtraction cannot
    // wrap, and the reads below stay inside the buffer.
    if (size > bytes.size() - body) return kelvo::Error::msg(path.string() + ": chunk runs past the end of the file");
    // The last field read ends at byte 16 of the chunk; a shorter fmt chunk is skipped like an
    // unknown one.
    if (std::memcmp(&bytes[at], "fmt ", 4) == 0 && size >= 16) {
      format_ok = le16(&bytes[body]) == 1 && le16(&bytes[body + 2]) == 1 && le32(&bytes[body + 4]) == 16000 &&
                  le16(&bytes[body + 14]) == 16;
    } else if (std::memcmp(&bytes[at], "data", 4) == 0) {
      if (!format_ok) return kelvo::Error::msg(path.string() + " is not 16 kHz mono PCM16");
      // An odd last byte is dropped, since it is half a sample.
      std::vector<int16_t> samples(size / 2);
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>(le16(&bytes[body + 2 * i]));
      return samples;
    }
    // RIFF pads chunks to an even length: a 5-byte body at 20 puts the next header at 26, not 25.
    at = body + size + (size & 1);
  }
  return kelvo::Error::msg(path.string() + " has no data chunk");
}

// An entry of the model folder, whatever it is; reading it says what is wrong with it.
bool entry_exists(const fs::path& p) {
  // lstat does not follow links, so a dangling or looping link counts as present and its own error
  // is reported instead of a fallback to the other file name.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A plain sum ignores the order of values, so rows that changed places can give the same figure;
// the largest difference in run() compares position by position.
double checksum(const std::vector<float>& v, size_t count) {
  double s = 0;
  for (size_t i = 0; i < count && i < v.size(); ++i) s += v[i];
  return s;
}

int run(int argc, char** argv) {
  if (argc < 3) return usage();
  const fs::path model_dir = argv[1];
  const fs::path wav = argv[2];
  uint64_t chunk_ms = 80;
  std::optional<fs::path> rows_out;
  for (int i = 3; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--chunk-ms" && i + 1 < argc) {
      chunk_ms = std::strtoull(argv[++i], nullptr, 10);
      // strtoull also gives 0 for text without a number. A zero chunk would keep the sample loop
      // from ever advancing.
      if (chunk_ms == 0) return usage();
    } else if (a == "--rows-out" && i + 1 < argc) {
      rows_out = argv[++i];
    } else {
      return usage();
    }
  }

  const fs::path config_path = entry_exists(model_dir / "config.json") ? model_dir / "config.json" : model_dir / "params.json";
  auto summary = mlx_voxtral_realtime::config::read_model_config_summary(config_path);
  if (!summary.ok()) {
    std::fprintf(stderr, "error: %s\n", summary.error().to_string().c_str());
    return 1;
  }
  const fs::path weights = entry_exists(model_dir / "consolidated.safetensors")
                               ? model_dir / "consolidated.safetensors"
                               : model_dir / "model.safetensors.index.json";
  // Every size the runtime takes comes from weights that agree with the configuration.
  if (auto shape = db::check_draft_model(weights, *summary); !shape.ok()) {
    std::fprintf(stderr, "error: %s\n", shape.error().to_string().c_str());
    return 1;
  }
  auto samples = read_wav(wav);
  if (!samples.ok()) {
    std::fprintf(stderr, "error: %s\n", samples.error().to_string().c_str());
    return 1;
  }

  db::MlxRealtimeRuntime runtime(weights, std::nullopt, *summary);
  if (auto st = runtime.load(); !st.ok()) {
    std::fprintf(stderr, "error: %s\n", st.error().to_string().c_str());
    return 1;
  }
  mlx_voxtral_realtime::audio::RealtimeAudioPreprocessor front_end;
  front_end.carry = std::vector<float>(240, 0.0f);

  // At 16 kHz a millisecond is 16 samples, so the default 80 ms makes 1280. For 20000 samples that
  // gives 15 full chunks and a last one of 800.
  const size_t chunk = chunk_ms * 16;
  std::vector<std::vector<float>> mel_frames;  // frame-major, every frame of the run
  uint64_t calls = 0;
  for (size_t at = 0; at < samples->size(); at += chunk) {
    const size_t n = std::min(chunk, samples->size() - at);
    std::vector<float> floats(n);
    for (size_t i = 0; i < n; ++i) floats[i] = static_cast<float>((*samples)[at + i]) / 32767.0f;
    const auto step = front_end.log_mel_spectrogram_step(floats);
    for (uint64_t t = 0; t < step.frames; ++t) {
      std::vector<float> frame(step.bins);
      // Values come bin by bin, with all frames of a bin side by side: with 8 frames, bin 2 of
      // frame 3 is at 2 * 8 + 3 = 19. Such blocks cannot simply be appended to each other, so they
      // are split into frames.
      for (uint64_t b = 0; b < step.bins; ++b) frame[b] = step.values[b * step.frames + t];
      mel_frames.push_back(std::move(frame));
    }
    // This is a reference, so the same name shows the new row count after the ingest call.
    const auto& shape = runtime.decode.realtime_audio_embedding_shape;
    const uint64_t before = shape.empty() ? 0 : static_cast<uint64_t>(shape[0]);
    auto st = runtime.ingest_realtime_mel(db::MelChunk{step.values, step.bins, step.frames});
    if (!st.ok()) {
      // calls is raised only after success, so the failing call is one further.
      std::fprintf(stderr, "error: call %" PRIu64 ": %s\n", calls + 1, st.error().to_string().c_str());
      return 1;
    }
    const uint64_t after = shape.empty() ? 0 : static_cast<uint64_t>(shape[0]);
    ++calls;
    std::printf("call %" PRIu64 ": %zu samples, %" PRIu64 " mel frames, +%" PRIu64 " rows (%" PRIu64
                " in all), encoder %" PRIu64 " us\n",
                calls, n, step.frames, after - before, after, runtime.decode.encoder_last_us);
  }

  const auto& s = db::draft_stream();
  auto streamed = runtime.materialize_realtime_audio_embeddings(s);
  if (!streamed.ok() || !streamed->has_value()) {
    std::fprintf(stderr, "error: the stream produced no rows\n");
    return 1;
  }
  const auto streamed_shape = (*streamed)->shape();
  auto streamed_values = (*streamed)->contiguous(false, s)->to_vec_f32();
  if (!streamed_values.ok()) {
    std::fprintf(stderr, "error: %s\n", streamed_values.error().to_string().c_str());
    return 1;
  }

  const uint64_t frames = mel_frames.size();
  // The check avoids looking into an empty list when no frame was produced.
  const uint64_t bins = frames ? mel_frames[0].size() : 0;
  std::vector<float> bin_major(frames * bins);
  // Turns the collected frames back into bin order, now with the frame count of the whole run as
  // the stride.
  for (uint64_t t = 0; t < frames; ++t)
    for (uint64_t b = 0; b < bins; ++b) bin_major[b * frames + t] = mel_frames[t][b];
  auto whole = runtime.encoder_audio_embeddings_arrays_from_mel_values(bin_major, bins, frames, s);
  if (!whole.ok()) {
    std::fprintf(stderr, "error: whole-input encoder: %s\n", whole.error().to_string().c_str());
    return 1;
  }
  const auto whole_shape = whole->audio_embeddings.shape();
  auto whole_values = whole->audio_embeddings.contiguous(false, s)->to_vec_f32();

  const size_t width = static_cast<size_t>(streamed_shape[1]);
  std::printf("streamed: %d rows x %d, checksum %.6f\n", streamed_shape[0], streamed_shape[1],
              checksum(*streamed_values, streamed_values->size()));
  std::printf("whole:    %d rows x %d, checksum %.6f\n", whole_shape[0], whole_shape[1],
              checksum(*whole_values, whole_values->size()));
  const uint64_t window_rows = runtime.encoder_sliding_window() / 4;
  // The two passes may give different row counts, so only rows present in both are compared: 10
  // against 12 gives 10.
  const size_t common = std::min(streamed_values->size(), whole_values->size()) / width;
  // The first round covers a quarter of the sliding window in rows, the second everything in
  // common. When the common part is no longer than that, both lines are the same.
  for (size_t rows : {std::min<size_t>(window_rows, common), common}) {
    float worst = 0;
    for (size_t i = 0; i < rows * width; ++i) worst = std::max(worst, std::fabs((*streamed_values)[i] - (*whole_values)[i]));
    std::printf("first %zu rows: checksum streamed %.6f, whole %.6f, largest difference %.3g\n", rows,
                checksum(*streamed_values, rows * width), checksum(*whole_values, rows * width), worst);
  }

  if (rows_out) {
    std::ofstream out(*rows_out, std::ios::binary);
    for (float v : *streamed_values) {
      uint32_t bits;
      // Copying the bits and writing them lowest byte first fixes the file's byte order on any
      // host: 1.0 is 0x3F800000 and becomes 00 00 80 3F.
      std::memcpy(&bits, &v, 4);
      const char le[4] = {static_cast<char>(bits & 0xFF), static_cast<char>((bits >> 8) & 0xFF),
                          static_cast<char>((bits >> 16) & 0xFF), static_cast<char>(bits >> 24)};
      out.write(le, 4);
    }
    // A failed open stays in the stream's state, so it is noticed here as well.
    if (!out) {
      std::fprintf(stderr, "error: cannot write %s\n", rows_out->string().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // An exception skips the assignment below, which leaves the status at 1.
  int status = 1;
  try {
    status = run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "error: unknown exception\n");
  }
  // _Exit runs no destructors of static objects or exit handlers and need not flush stdio, so
  // buffered report lines could be lost without these calls.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
