// An audio file the user names, decoded to 16 kHz mono as `transcription activity` and the
// calibration do. The memory file has no extension, so the container is found by probing.
#include "fuzz_support.h"
#include "libkelvo_core/audio_decode/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvo_fuzz::MemFile file(data, size, "audio");
  size_t n_samples = 0;
  auto status = libkelvo_core::audio_decode::decode_audio_file_pcm16_mono_16k(
      file.path().string(), [&](std::span<const int16_t> block) {
        kelvo_fuzz::check(!block.empty(), "blocks are never empty");
        n_samples += block.size();
      });
  (void)status;
  return 0;
}
