/*
 * Finds, reads and decodes the WAV recording used for calibration, and names it by the digest of
 * its bytes. A path comes from the configuration or from the install layout around the executable.
 * The loader reads the file, the RIFF reader locates the format and the samples, and
 * parse_calibration_fixture accepts 16 kHz mono 16-bit PCM and nothing else.
 */
#include "libkelvo_core/calibration/fixture.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kelvo/file_io.h"
#include "kelvo/sha256.h"

namespace libkelvo_core::calibration {

// Compared with the digest of the whole file, header included, so the same samples under a
// different header no longer match.
const char* const kBuiltinFixtureAudioSha256 = "b8948a784fc4d344303be302e46befb4c2e2ae9285968a6d5f926fa550ba087f";
const char* const kBuiltinFixtureExpectedFinalSha256 = "7fc8e647082e18f06ec375005c5f282417638c5a629915cf0bc5044b76094cf8";

std::string sha256_hex_bytes(std::string_view bytes) { return kelvo::Sha256::hex(bytes); }

// Goes up from the executable's folder: /opt/x/bin/tool leads to
// /opt/x/share/kelvo/calibration/calibrate.wav. An executable path too short to have that folder
// gives nothing.
std::optional<std::filesystem::path> default_calibration_fixture_path_for_exe(
    const std::optional<std::filesystem::path>& configured, const std::filesystem::path& exe) {
  if (configured) return configured;
  if (!exe.has_parent_path()) return std::nullopt;
  const std::filesystem::path dir = exe.parent_path();
  if (!dir.has_parent_path()) return std::nullopt;
  const std::filesystem::path candidate = dir.parent_path() / "share" / "kelvo" / "calibration" / "calibrate.wav";
  struct stat st;
  // Tests existence alone; the loader refuses what is not a regular file.
  if (::stat(candidate.c_str(), &st) != 0) return std::nullopt;
  return candidate;
}

std::optional<std::filesystem::path> default_calibration_fixture_path(
    const std::optional<std::filesystem::path>& configured) {
  if (configured) return configured;
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return default_calibration_fixture_path_for_exe(std::nullopt, exe);
}

namespace {

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// The bytes are widened before the shift, since a top byte of 0x80 or more shifted by 24 as an int
// would run into the sign bit.
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

struct WaveFile {
  uint16_t format = 0;
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  uint16_t bits_per_sample = 0;
  // A view into the bytes given to parse_wave, valid only while they live.
  std::string_view data;
};

// A bounds-checked RIFF reader: every chunk length is checked against what the file holds.
kelvo::Result<WaveFile> parse_wave(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  // The length test comes first, so that the "WAVE" comparison at offset 8 stays inside the
  // buffer.
  if (n < 12 || std::memcmp(p, "RIFF", 4) != 0) {
    const char* what = n >= 4 && std::memcmp(p, "fLaC", 4) == 0 ? "a FLAC file" : "not a WAV file";
    return kelvo::Error(std::string(what) +
                        ": the calibration fixture must be a WAV file of 16 kHz mono 16-bit PCM");
  }
  if (std::memcmp(p + 8, "WAVE", 4) != 0) return kelvo::Error("RIFF file is not WAVE");
  WaveFile wave;
  bool have_fmt = false, have_data = false;
  size_t pos = 12;
  // Needs room for a chunk's 8-byte header; fewer leftover bytes end the walk.
  while (pos + 8 <= n) {
    const uint32_t len = le32(p + pos + 4);
    const size_t body = pos + 8;
    // Written as a subtraction so that a huge length cannot wrap. The loop condition guarantees
    // that body is at most n.
    if (len > n - body) {
      // A data chunk whose declared length runs past the file is refused rather than guessed.
      return kelvo::Error("chunk '" + std::string(bytes.substr(pos, 4)) + "' of " + std::to_string(len) +
                          " bytes runs past the end of the file");
    }
    if (std::memcmp(p + pos, "fmt ", 4) == 0) {
      if (len < 16) return kelvo::Error("fmt chunk is too short");
      wave.format = le16(p + body);
      wave.channels = le16(p + body + 2);
      wave.sample_rate = le32(p + body + 4);
      wave.bits_per_sample = le16(p + body + 14);
      // In the extensible form the real format tag is the first two bytes of the sub-format GUID,
      // at offset 24 of a chunk of at least 40 bytes.
      if (wave.format == 0xFFFE && len >= 40) wave.format = le16(p + body + 24);  // extensible: sub-format
      have_fmt = true;
    } else if (std::memcmp(p + pos, "data", 4) == 0) {
      if (!have_fmt) return kelvo::Error("data chunk before fmt chunk");
      wave.data = bytes.substr(body, len);
      have_data = true;
      break;
    }
    // RIFF pads odd chunks with one byte: a length of 5 moves on by 6.
    pos = body + len + (len & 1);
  }
  if (!have_fmt) return kelvo::Error("missing fmt chunk");
  if (!have_data) return kelvo::Error("missing data chunk");
  // Tag 1 is integer PCM and 3 is floating point. The latter passes here and is turned down by
  // parse_calibration_fixture.
  if (wave.format != 1 && wave.format != 3) return kelvo::Error("unsupported WAVE format tag " + std::to_string(wave.format));
  return wave;
}

}  // namespace

kelvo::Result<CalibrationFixture> parse_calibration_fixture(std::string_view bytes, const std::filesystem::path& path) {
  CalibrationFixture fx;
  fx.audio_sha256 = sha256_hex_bytes(bytes);
  auto wave = parse_wave(bytes);
  if (!wave.ok()) return std::move(wave).error().context("failed parsing calibration fixture " + path.string());
  if (wave->sample_rate != 16000) {
    return kelvo::Error("calibration fixture must be 16000Hz, got " + std::to_string(wave->sample_rate));
  }
  if (wave->channels != 1) return kelvo::Error("calibration fixture must be mono, got " + std::to_string(wave->channels));
  if (wave->bits_per_sample != 16) {
    return kelvo::Error("calibration fixture must be PCM16, got " + std::to_string(wave->bits_per_sample) +
                        " bits per sample");
  }
  // Catches 16-bit data tagged as floating point, and an odd byte count that would leave half a
  // sample.
  if (wave->format != 1 || wave->data.size() % 2 != 0) {
    return kelvo::Error("data chunk does not hold whole 16-bit integer samples")
        .context("failed reading calibration fixture samples");
  }
  const auto* d = reinterpret_cast<const unsigned char*>(wave->data.data());
  fx.samples.resize(wave->data.size() / 2);
  // The cast restores the sign, so bytes FF FF become -1. Reading byte by byte needs neither
  // alignment nor a little-endian host.
  for (size_t i = 0; i < fx.samples.size(); ++i) fx.samples[i] = static_cast<int16_t>(le16(d + 2 * i));
  if (fx.audio_sha256 == kBuiltinFixtureAudioSha256) {
    fx.id = kBuiltinFixtureId;
    fx.expected_final_chars = kBuiltinFixtureExpectedFinalChars;
    fx.expected_final_sha256 = kBuiltinFixtureExpectedFinalSha256;
  } else {
    fx.id = "override";
  }
  // The factor 125/2000 is 1/16, for 16 samples per millisecond: 16000 samples give 1000 ms, and a
  // remainder is rounded down.
  fx.duration_ms = static_cast<uint64_t>(fx.samples.size()) * 125 / 2000;
  return fx;
}

kelvo::Result<CalibrationFixture> load_calibration_fixture(const std::filesystem::path& path) {
  const std::string context = "failed reading calibration fixture " + path.string();
  // A regular file only, opened without waiting: a FIFO with no writer is refused, not waited on.
  kelvo::Result<std::string> bytes = kelvo::read_regular_file(path, kMaxFixtureFileBytes);
  if (!bytes.ok()) return std::move(bytes).error().context(context);
  return parse_calibration_fixture(*bytes, path);
}

}  // namespace libkelvo_core::calibration
