/*
 * Builds WAV files in memory, creates temporary directories and collects decoder output for the
 * audio tests. Both WAV writers turn their samples into little-endian data bytes and pass them to
 * one shared function, which puts the header in front and writes the file in one go. The
 * quantising writer also returns the values it stored, so a test can work out the exact decoded
 * result. Decoding appends the delivered blocks to one vector and counts them, so tests can check
 * both the samples and the way they arrived.
 */
#include "audio_decode/audio_test_support.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "libkelvo_core/audio_decode/decode.h"

namespace audio_test {
namespace {

void put_u16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// Keeps the low bytes of v, lowest first. Signed values arrive as 64-bit two's complement, so
// cutting them short keeps the sign: -2 in 3 bytes becomes FE FF FF.
void put_le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

int bytes_of(WavEncoding e) {
  switch (e) {
    case WavEncoding::kU8: return 1;
    case WavEncoding::kS16: return 2;
    case WavEncoding::kS24: return 3;
    case WavEncoding::kS32: return 4;
    case WavEncoding::kF32: return 4;
    case WavEncoding::kF64: return 8;
  }
  return 0;
}
bool is_float(WavEncoding e) { return e == WavEncoding::kF32 || e == WavEncoding::kF64; }

void write_file(const std::filesystem::path& path, uint32_t rate, uint16_t channels,
                WavEncoding encoding, const std::string& data) {
  const int bytes = bytes_of(encoding);
  std::string out = "RIFF";
  // The RIFF size leaves out its own 8-byte chunk header: 36 more header bytes plus the data, so
  // 10 data bytes give 46.
  put_u32(out, static_cast<uint32_t>(36 + data.size()));
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, is_float(encoding) ? 3 : 1);
  put_u16(out, channels);
  put_u32(out, rate);
  put_u32(out, rate * channels * static_cast<uint32_t>(bytes));
  // Bytes per frame over all channels: stereo 24-bit gives 6.
  put_u16(out, static_cast<uint16_t>(channels * bytes));
  put_u16(out, static_cast<uint16_t>(8 * bytes));
  out += "data";
  put_u32(out, static_cast<uint32_t>(data.size()));
  out += data;
  std::ofstream(path, std::ios::binary).write(out.data(), static_cast<std::streamsize>(out.size()));
}

}  // namespace

// Values are stored as given, without scaling or clamping. For u8 that means 0 to 255 with silence
// at 128, since no offset is added here.
void write_wav_raw_ints(const std::filesystem::path& path, uint32_t rate, uint16_t channels,
                        WavEncoding encoding, const std::vector<int64_t>& values) {
  const int bytes = bytes_of(encoding);
  std::string data;
  for (int64_t v : values) {
    if (encoding == WavEncoding::kU8) {
      data.push_back(static_cast<char>(static_cast<uint8_t>(v)));
    } else {
      put_le(data, static_cast<uint64_t>(v), bytes);
    }
  }
  write_file(path, rate, channels, encoding, data);
}

std::vector<double> write_wav(const std::filesystem::path& path, uint32_t rate, uint16_t channels,
                              WavEncoding encoding, const std::vector<double>& samples) {
  std::vector<double> written;
  std::string data;
  for (double x : samples) {
    switch (encoding) {
      case WavEncoding::kF32: {
        const float f = static_cast<float>(x);
        char b[4];
        std::memcpy(b, &f, 4);
        data.append(b, 4);
        // The rounded float is returned, not x, so expectations match what the file holds.
        written.push_back(f);
        break;
      }
      case WavEncoding::kF64: {
        char b[8];
        std::memcpy(b, &x, 8);
        data.append(b, 8);
        written.push_back(x);
        break;
      }
      default: {
        const int bits = 8 * bytes_of(encoding);
        const double full = std::ldexp(1.0, bits - 1);
        int64_t v = static_cast<int64_t>(std::trunc(x * full));
        // Positive full scale does not fit: for 16 bits, 1.0 gives 32768 and is cut to 32767,
        // while -1.0 stays at -32768.
        v = std::min<int64_t>(std::max<int64_t>(v, -static_cast<int64_t>(full)),
                              static_cast<int64_t>(full) - 1);
        if (encoding == WavEncoding::kU8) {
          data.push_back(static_cast<char>(static_cast<uint8_t>(v + 128)));
        } else {
          put_le(data, static_cast<uint64_t>(v), bytes_of(encoding));
        }
        // Recorded before the u8 offset: 0.5 returns 64 although the byte stored is 192.
        written.push_back(static_cast<double>(v));
      }
    }
  }
  write_file(path, rate, channels, encoding, data);
  return written;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-audio-XXXXXX").string();
  // mkdtemp replaces the X's in place, so path_ may be set only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal through ec instead of throwing from the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(KELVO_AUDIO_FIXTURES) / name;
}

Decoded decode(const std::filesystem::path& path) {
  Decoded out;
  out.status = libkelvo_core::audio_decode::decode_audio_file_pcm16_mono_16k(
      path.string(), [&out](std::span<const int16_t> block) {
        ++out.n_blocks;
        if (block.empty()) ++out.n_empty_blocks;
        out.samples.insert(out.samples.end(), block.begin(), block.end());
      });
  return out;
}

}  // namespace audio_test
