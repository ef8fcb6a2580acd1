// Decoding files of every listed container and codec, the error table and hostile inputs.
#include "libkelvo_core/audio_decode/decode.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>

#include "audio_decode/audio_test_support.h"

namespace libkelvo_core::audio_decode {
namespace {

namespace fs = std::filesystem;
using audio_test::decode;
using audio_test::Decoded;
using audio_test::fixture;
using audio_test::TempDir;
using audio_test::WavEncoding;

// The speech fixture all others were made from: 129203 samples at 16 kHz.
constexpr size_t kSpeechSamples = 129203;

int16_t expected_pcm16(double x) {
  // The decoder's conversion, written independently: clamp, scale, round half away from zero.
  const double c = std::max(-1.0, std::min(1.0, x));
  return static_cast<int16_t>(std::lround(static_cast<float>(c) * 32767.0f));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(AudioDecodeHint, ExtensionOfTheLastComponent) {
  struct Row {
    std::string path;
    std::optional<std::string> hint;
  };
  const Row rows[] = {
      {"clip.WAV", "wav"},          {"/music/Song.Mp3", "mp3"},
      {"a.tar.GZ", "gz"},           {"noext", std::nullopt},
      {".wav", std::nullopt},       {"dir/.wav", std::nullopt},
      {"..", std::nullopt},         {"dir/..", std::nullopt},
      {"dir.d/file", std::nullopt}, {"file.", ""},
      {"x.\xc3\x84Q", "\xc3\x84q"},  // only A-Z are lower-cased
      {"x.w\xffv", std::nullopt},    // not UTF-8
  };
  for (const Row& row : rows) EXPECT_EQ(extension_hint(row.path), row.hint) << row.path;
}

// 16 kHz mono passes through unconverted: every sample is x / 32768 scaled back by 32767 and
// rounded, so -32768 becomes -32767 and 16384 stays 16384.
TEST(AudioDecodeWav, Mono16kSamplesExactly) {
  TempDir dir;
  std::vector<int64_t> values = {0, 1, -1, 2, 16384, -16384, 32767, -32768, 12345, -12345, 100};
  for (int i = 0; i < 5000; ++i) values.push_back((i * 7919) % 65536 - 32768);
  audio_test::write_wav_raw_ints(dir / "mono.wav", 16000, 1, WavEncoding::kS16, values);
  const Decoded got = decode(dir / "mono.wav");
  ASSERT_TRUE(got.status.ok()) << got.status.error().to_string();
  ASSERT_EQ(got.samples.size(), values.size());
  EXPECT_EQ(got.n_empty_blocks, 0u);
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(got.samples[i], expected_pcm16(static_cast<double>(values[i]) / 32768.0))
        << "sample " << i << " value " << values[i];
  }
  EXPECT_EQ(got.samples[7], -32767);
  EXPECT_EQ(got.samples[4], 16384);
}

// Every WAV sample encoding, at 16 kHz mono so that values pass through unconverted.
TEST(AudioDecodeWav, EverySampleEncodingExactly) {
  struct Row {
    WavEncoding encoding;
    double scale;  // written value -> float
    const char* name;
  };
  const Row rows[] = {
      {WavEncoding::kU8, 1.0 / 128.0, "u8"},
      {WavEncoding::kS16, 1.0 / 32768.0, "s16"},
      {WavEncoding::kS24, 1.0 / 8388608.0, "s24"},
      {WavEncoding::kS32, 1.0 / 2147483648.0, "s32"},
      {WavEncoding::kF32, 1.0, "f32"},
      {WavEncoding::kF64, 1.0, "f64"},
  };
  std::vector<double> input = {0.0, 0.5, -0.5, 0.999, -1.0, 0.123456, -0.7654321, 1.0};
  for (int i = 0; i < 400; ++i) input.push_back(0.9 * std::sin(i * 0.37));
  input.push_back(1.75);  // floats may exceed full scale: clamped (integer rows drop it)
  TempDir dir;
  for (const Row& row : rows) {
    const fs::path path = dir / (std::string(row.name) + ".wav");
    std::vector<double> in = input;
    if (row.encoding != WavEncoding::kF32 && row.encoding != WavEncoding::kF64) in.pop_back();
    const std::vector<double> written = audio_test::write_wav(path, 16000, 1, row.encoding, in);
    const Decoded got = decode(path);
    ASSERT_TRUE(got.status.ok()) << row.name << ": " << got.status.error().to_string();
    ASSERT_EQ(got.samples.size(), written.size()) << row.name;
    for (size_t i = 0; i < written.size(); ++i) {
      ASSERT_EQ(got.samples[i], expected_pcm16(written[i] * row.scale))
          << row.name << " sample " << i << " input " << in[i];
    }
  }
}

// 44.1 kHz stereo: about 16000 samples per second, each the average of the two channels.
TEST(AudioDecodeWav, Stereo44kLengthsAndChannelAverage) {
  TempDir dir;
  for (size_t n_frames : {size_t{44100}, size_t{44100 * 3 + 17}, size_t{441}}) {
    std::vector<double> interleaved;
    for (size_t i = 0; i < n_frames; ++i) {
      interleaved.push_back(0.6);  // left
      interleaved.push_back(0.2);  // right: mono 0.4
    }
    const fs::path path = dir / ("stereo_" + std::to_string(n_frames) + ".wav");
    audio_test::write_wav(path, 44100, 2, WavEncoding::kS16, interleaved);
    const Decoded got = decode(path);
    ASSERT_TRUE(got.status.ok()) << got.status.error().to_string();
    const double expected = static_cast<double>(n_frames) * 16000.0 / 44100.0;
    EXPECT_NEAR(static_cast<double>(got.samples.size()), expected, 2.0) << n_frames;
    EXPECT_EQ(got.n_empty_blocks, 0u);
    // Away from the edges the converter passes the constant through.
    const double level = (std::trunc(0.6 * 32768) + std::trunc(0.2 * 32768)) / 2 / 32768 * 32767;
    for (size_t i = 100; i + 100 < got.samples.size(); ++i) {
      ASSERT_NEAR(got.samples[i], level, 2.0) << n_frames << " sample " << i;
    }
  }
}

TEST(AudioDecodeWav, NoSamplesGivesSuccessAndNoBlocks) {
  TempDir dir;
  for (uint32_t rate : {16000u, 44100u}) {
    const fs::path path = dir / ("empty_" + std::to_string(rate) + ".wav");
    audio_test::write_wav_raw_ints(path, rate, 2, WavEncoding::kS16, {});
    const Decoded got = decode(path);
    ASSERT_TRUE(got.status.ok()) << got.status.error().to_string();
    EXPECT_EQ(got.n_blocks, 0u) << rate;
  }
}

TEST(AudioDecodeWav, UpperCaseExtensionAndNoExtensionDecode) {
  TempDir dir;
  const std::vector<int64_t> values = {1000, -1000, 5, 7};
  for (const char* name : {"clip.WAV", "clip", ".wav"}) {
    audio_test::write_wav_raw_ints(dir / name, 16000, 1, WavEncoding::kS16, values);
    const Decoded got = decode(dir / name);
    ASSERT_TRUE(got.status.ok()) << name << ": " << got.status.error().to_string();
    EXPECT_EQ(got.samples.size(), values.size()) << name;
  }
}

// Every listed container and codec decodes the same speech: its length and loudness match the
// 16-bit WAV it was made from (lossy codecs add a few milliseconds of priming and padding).
TEST(AudioDecodeFormats, EveryContainerAndCodecDecodesTheSpeech) {
  const Decoded reference = decode(fixture("speech_s16_16k_mono.wav"));
  ASSERT_TRUE(reference.status.ok());
  ASSERT_EQ(reference.samples.size(), kSpeechSamples);
  auto energy = [](const std::vector<int16_t>& x) {
    double sum = 0.0;
    for (int16_t v : x) sum += static_cast<double>(v) * v;
    return sum;
  };
  const double reference_energy = energy(reference.samples);
  struct Row {
    const char* name;
    double extra_samples;  // the format's own padding at the end, at most
  };
  // ADPCM pads its last block (2041 samples per 1024-byte block at 16 kHz).
  const Row rows[] = {
      {"speech_u8_16k_mono.wav", 0},     {"speech_s24_8k_mono.wav", 0},
      {"speech_f32_8k_mono.wav", 0},     {"speech_adpcm_ima_16k.wav", 2041},
      {"speech_adpcm_ms_16k.wav", 2041}, {"speech_s16be_11k.aiff", 0},
      {"speech_alac_16k.caf", 0},        {"speech_aac_44k_stereo.m4a", 0},
      {"speech_aac_48k.aac", 0},         {"speech_flac_16k.flac", 0},
      {"speech_mp3_44k_stereo.mp3", 0},  {"speech_vorbis_44k.ogg", 0},
      {"speech_opus_16k.opus", 0},       {"speech_opus_48k_stereo.webm", 0},
  };
  for (const Row& row : rows) {
    const Decoded got = decode(fixture(row.name));
    ASSERT_TRUE(got.status.ok()) << row.name << ": " << got.status.error().to_string();
    EXPECT_EQ(got.n_empty_blocks, 0u) << row.name;
    // Within 60 ms of the original length, besides the format's padding.
    EXPECT_GE(static_cast<double>(got.samples.size()), kSpeechSamples - 960.0) << row.name;
    EXPECT_LE(static_cast<double>(got.samples.size()), kSpeechSamples + 960.0 + row.extra_samples)
        << row.name;
    EXPECT_NEAR(energy(got.samples) / reference_energy, 1.0, 0.1) << row.name;
  }
  // Lossless codecs at 16 kHz give the samples back exactly.
  for (const char* name : {"speech_flac_16k.flac", "speech_alac_16k.caf"}) {
    EXPECT_EQ(decode(fixture(name)).samples, reference.samples) << name;
  }
}

struct ErrorRow {
  std::string name;      // fixture name, or a path made by the test
  std::string expected;  // the whole chain, with {} standing for the path
};

std::string with_path(std::string text, const std::string& path) {
  if (size_t at = text.find("{}"); at != std::string::npos) text.replace(at, 2, path);
  return text;
}

TEST(AudioDecodeErrors, TableOfRefusedFiles) {
  TempDir dir;
  fs::create_directory(dir / "folder.wav");
  std::ofstream(dir / "empty.mp3").close();
  const std::vector<ErrorRow> rows = {
      {(dir / "missing.wav").string(),
       "failed opening audio file {}: No such file or directory (os error 2)"},
      {(dir / "folder.wav").string(),
       "failed opening audio file {}: is a directory, not a regular file"},
      {(dir / "empty.mp3").string(), "failed probing audio file {}: the file is empty"},
      {fixture("garbage.wav").string(),
       "failed probing audio file {}: not an audio file this helper can read: Invalid data found when "
       "processing input"},
      {fixture("truncated_header.wav").string(),
       "failed probing audio file {}: not an audio file this helper can read: Invalid data found when "
       "processing input"},
      {fixture("playlist.m3u8").string(),
       "failed probing audio file {}: container format hls is not supported"},
      {fixture("concat.ffconcat").string(),
       "failed probing audio file {}: container format concat is not supported"},
      {fixture("video_only.mkv").string(), "audio file did not contain a supported audio track"},
      {fixture("unsupported_ac3.mka").string(),
       "unsupported audio codec: ac3: no decoder is available for this codec"},
  };
  for (const ErrorRow& row : rows) {
    const Decoded got = decode(row.name);
    ASSERT_FALSE(got.status.ok()) << row.name;
    EXPECT_EQ(got.status.error().to_string(), with_path(row.expected, row.name));
    EXPECT_EQ(got.n_blocks, 0u) << row.name;
  }
}

// A stream whose rate or channel count changes part-way (a chained Ogg file: 44.1 kHz mono
// Vorbis, then another Vorbis stream) is refused once the change shows up; the blocks before it
// were delivered.
TEST(AudioDecodeErrors, FormatChangeMidStreamIsRefused) {
  struct Row {
    const char* second;
    const char* expected;
  };
  const Row rows[] = {
      {"chain_vorbis_22k.ogg",
       "audio stream reset is not supported: decoded audio changed from 44100 Hz, 1 channels to "
       "22050 Hz, 1 channels"},
      {"chain_vorbis_44k_stereo.ogg",
       "audio stream reset is not supported: decoded audio changed from 44100 Hz, 1 channels to "
       "44100 Hz, 2 channels"},
  };
  TempDir dir;
  for (const Row& row : rows) {
    const fs::path path = dir / (std::string("chained_") + row.second);
    std::ofstream(path, std::ios::binary)
        << read_file(fixture("speech_vorbis_44k.ogg")) + read_file(fixture(row.second));
    const Decoded got = decode(path);
    ASSERT_FALSE(got.status.ok()) << row.second;
    EXPECT_EQ(got.status.error().to_string(), row.expected);
    EXPECT_GT(got.samples.size(), kSpeechSamples / 2) << row.second;
  }
}

// Damaged data inside a stream is skipped and decoding goes on; a file cut mid-frame gives what
// it holds.
TEST(AudioDecodeDamaged, DamagedAndTruncatedStreamsDecodeWhatTheyCan) {
  const Decoded whole = decode(fixture("speech_mp3_44k_stereo.mp3"));
  ASSERT_TRUE(whole.status.ok());
  const Decoded damaged = decode(fixture("damaged.mp3"));
  ASSERT_TRUE(damaged.status.ok()) << damaged.status.error().to_string();
  // 2 KiB of a 64 kbit/s stream is about 0.26 s; more than that must not be lost.
  EXPECT_GT(damaged.samples.size(), whole.samples.size() - 16000 * 3 / 10);
  EXPECT_LE(damaged.samples.size(), whole.samples.size());
  // The speech after the damage is still there (the last 2.5 s hold the second utterance's end).
  auto tail_energy = [](const std::vector<int16_t>& x) {
    double sum = 0.0;
    for (size_t i = x.size() - 40000; i < x.size(); ++i) sum += static_cast<double>(x[i]) * x[i];
    return sum;
  };
  EXPECT_NEAR(tail_energy(damaged.samples) / tail_energy(whole.samples), 1.0, 0.05);

  const Decoded truncated = decode(fixture("truncated.mp3"));
  ASSERT_TRUE(truncated.status.ok()) << truncated.status.error().to_string();
  EXPECT_NEAR(static_cast<double>(truncated.samples.size()),
              static_cast<double>(whole.samples.size()) / 2, 16000 * 0.1);
}

// Files that name other files or URLs: the reader never opens what they name. Watched with
// inotify (any open or read of the target) and a listening socket (any connection).
TEST(AudioDecodeHostile, PlaylistsAndReferencesTouchNothingElse) {
  TempDir dir;
  const fs::path target = dir / "target.flac";
  fs::copy_file(fixture("speech_flac_16k.flac"), target);

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/a.mp3";

  struct Hostile {
    std::string name;
    std::string body;
  };
  const Hostile files[] = {
      {"list.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:8.0,\n" + target.string() +
                        "\n#EXTINF:8.0,\n" + url + "\n#EXT-X-ENDLIST\n"},
      {"list.wav", "#EXTM3U\n#EXTINF:8.0,\n" + target.string() + "\n"},
      {"list.ffconcat", "ffconcat version 1.0\nfile " + target.string() + "\nfile " + url + "\n"},
      {"list.m3u", target.string() + "\n" + url + "\n"},
      {"list.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=x\nc=IN IP4 127.0.0.1\nt=0 0\nm=audio " +
                       std::to_string(ntohs(addr.sin_port)) + " RTP/AVP 0\n"},
  };
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, target.c_str(), IN_OPEN | IN_ACCESS), 0);

  for (const Hostile& h : files) {
    std::ofstream(dir / h.name, std::ios::binary) << h.body;
    const Decoded got = decode(dir / h.name);
    EXPECT_FALSE(got.status.ok()) << h.name;
    EXPECT_EQ(got.n_blocks, 0u) << h.name;
    if (!got.status.ok()) {
      EXPECT_EQ(got.status.error().message(),
                "failed probing audio file " + (dir / h.name).string())
          << h.name << ": " << got.status.error().to_string();
    }
  }
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof(events)), 0) << "the target was opened or read";
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0) << "a connection was made";
  ::close(watch);
  ::close(listener);
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A 113-byte WAVE file (found by fuzzing) whose INFO tag declares 1.5 GB: FFmpeg allocated and
// zeroed that much before finding the file short. It is refused with the memory use bounded.
TEST(AudioDecodeHostile, DeclaredHugeTagIsRefusedWithoutTheMemory) {
  const long before = peak_rss_kib();
  const fs::path path = fixture("huge_info_tag.wav");
  const Decoded got = decode(path);
  ASSERT_FALSE(got.status.ok());
  EXPECT_EQ(got.status.error().to_string(),
            "failed probing audio file " + path.string() + ": Invalid data found when processing input");
  EXPECT_EQ(got.n_blocks, 0u);
  EXPECT_LT(peak_rss_kib() - before, 256 * 1024) << "peak resident memory grew by this many KiB";
}

// The sink may throw: the error comes back as a value and nothing leaks (checked under ASan).
TEST(AudioDecodeErrors, ThrowingSinkBecomesAnError) {
  const std::string path = fixture("speech_mp3_44k_stereo.mp3").string();
  const kelvo::Status status = decode_audio_file_pcm16_mono_16k(
      path, [](std::span<const int16_t>) { throw std::runtime_error("sink refused the block"); });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().to_string(),
            "failed decoding audio file " + path + ": sink refused the block");
}

}  // namespace
}  // namespace libkelvo_core::audio_decode
