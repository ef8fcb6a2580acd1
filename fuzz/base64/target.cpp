// Base64 as tekken.json carries token bytes. Decoding is canonical, so an accepted text is
// exactly the encoding of what it decodes to; and any bytes survive encoding.
#include <vector>

#include "fuzz_support.h"
#include "kelvo/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kelvo_fuzz::as_text(data, size);
  auto decoded = kelvo::base64_decode(text);
  if (decoded.ok()) {
    kelvo_fuzz::check(kelvo::base64_encode(decoded->data(), decoded->size()) == text,
                      "an accepted text is the canonical encoding of its bytes");
  }
  auto round = kelvo::base64_decode(kelvo::base64_encode(data, size));
  kelvo_fuzz::check(round.ok() && *round == std::vector<uint8_t>(data, data + size),
                    "encoded bytes decode back");
  return 0;
}
