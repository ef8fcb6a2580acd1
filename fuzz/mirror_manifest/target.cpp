// The mirror's manifest body, as fetched over HTTPS.
#include "fuzz_support.h"
#include "libkelvo_core/model/mirror.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > libkelvo_core::model::kMaxManifestBytes) return -1;  // the fetch refuses these
  auto manifest = libkelvo_core::model::parse_model_mirror_manifest(kelvo_fuzz::as_text(data, size));
  (void)manifest;
  return 0;
}
