// Helpers of the audio-file tests: WAV files written byte by byte, temporary directories, and
// decoding into one sample vector.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "kelvo/result.h"

namespace audio_test {

// Sample encodings of the WAV writer: integer PCM (format tag 1) or IEEE float (tag 3).
enum class WavEncoding { kU8, kS16, kS24, kS32, kF32, kF64 };

// Writes a WAV file whose interleaved samples are given as doubles in [-1, 1] and quantised to
// the encoding by truncation toward zero of x * 2^(bits-1) (u8 adds 128). Returns the integer
// (or float) values written, as doubles, for exact expectations.
std::vector<double> write_wav(const std::filesystem::path& path, uint32_t rate, uint16_t channels,
                              WavEncoding encoding, const std::vector<double>& samples);

// Writes raw sample values already in the encoding's integer range (u8/s16/s24/s32) to a WAV.
void write_wav_raw_ints(const std::filesystem::path& path, uint32_t rate, uint16_t channels,
                        WavEncoding encoding, const std::vector<int64_t>& values);

// A fresh directory under the test temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::filesystem::path fixture(const std::string& name);

struct Decoded {
  kelvo::Status status = kelvo::ok_status();
  std::vector<int16_t> samples;
  size_t n_blocks = 0;
  size_t n_empty_blocks = 0;
};
Decoded decode(const std::filesystem::path& path);

}  // namespace audio_test
