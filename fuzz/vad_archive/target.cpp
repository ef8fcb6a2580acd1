// The detector's weight archive: parsed, every tensor it names fetched, then a detector built on
// the CPU engine from the same blob (which checks every tensor's shape) and run on one frame.
#include <vector>

#include "fuzz_support.h"
#include "kelvo_vad/archive.h"
#include "kelvo_vad/silero_vad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> blob(data, size);
  auto archive = kelvo_vad::Archive::parse(blob);
  if (!archive.ok()) return 0;
  if (archive->header.is_object()) {
    for (const auto& [name, entry] : archive->header.items()) (void)archive->tensor(name);
  }
  auto vad = kelvo_vad::SileroVad::new_with_weights(blob);
  if (!vad.ok()) return 0;
  std::vector<int16_t> frame(512, 1000);
  (void)vad->ingest_pcm16(frame);
  return 0;
}
