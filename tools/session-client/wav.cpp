/*
 * Loads the whole file into memory and walks its RIFF chunks until it reaches the samples, which
 * it returns undecoded. A fmt chunk has to pass the format check before a data chunk is accepted,
 * and the first data chunk ends the walk. Refusals of the content share one helper that adds the
 * conversion hint.
 */
#include "wav.h"

#include <cerrno>
#include <fstream>
#include <iterator>

namespace session_client {

namespace {
// The caller makes sure that four bytes exist at `at`. Going through uint8_t stops a signed char
// such as 0x80 from filling the higher bits with ones.
uint32_t u32le(const std::string& b, size_t at) {
  return static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8) |
         (static_cast<uint8_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24);
}
uint16_t u16le(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
}  // namespace

kelvo::Result<std::string> read_pcm16_mono_16k(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return kelvo::Error::os(errno, "cannot open recording " + path);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Every refusal says what the file holds and how to make one that streams.
  const std::string convert =
      "; a recording converts with: ffmpeg -i " + path + " -ar 16000 -ac 1 -c:a pcm_s16le OUT.wav";
  auto fail = [&](const std::string& what) { return kelvo::Error::msg(path + ": " + what + convert); };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0)
    return fail("not a WAV recording (no RIFF/WAVE header)");
  bool have_fmt = false;
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const std::string id = bytes.substr(at, 4);
    const uint32_t size = u32le(bytes, at + 4);
    const size_t body = at + 8;
    // Subtracting cannot wrap, since the loop condition keeps body within the file.
    if (size > bytes.size() - body) return fail("chunk '" + id + "' runs past the end of the file");
    if (id == "fmt ") {
      if (size < 16) return fail("fmt chunk too short");
      uint16_t format = u16le(bytes, body);
      uint16_t channels = u16le(bytes, body + 2);
      uint32_t rate = u32le(bytes, body + 4);
      uint16_t bits = u16le(bytes, body + 14);
      // The size test keeps this read of bytes 24 and 25 inside the chunk.
      if (format == 0xFFFE && size >= 26) format = u16le(bytes, body + 24);  // extensible: sub-format
      if (format != 1 || channels != 1 || rate != 16000 || bits != 16)
        return fail("expected 16 kHz mono 16-bit PCM, got format " + std::to_string(format) + ", " +
                    std::to_string(rate) + " Hz, " + std::to_string(channels) + " channels, " +
                    std::to_string(bits) + " bits");
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) return fail("data chunk before fmt chunk");
      // An odd trailing byte is half a sample and is dropped: a size of 7 returns 6 bytes.
      return bytes.substr(body, size & ~1u);
    }
    // A 5-byte chunk with its body at 20 puts the next header at 26.
    at = body + size + (size & 1);  // chunks are padded to even sizes
  }
  return fail("no data chunk");
}

}  // namespace session_client
