// UTF-8 checks and repair, used wherever model or application text enters.
#include "fuzz_support.h"
#include "kelvo/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = kelvo_fuzz::as_text(data, size);
  const bool valid = kelvo::is_valid_utf8(bytes);
  const std::string repaired = kelvo::utf8_lossy(bytes);
  kelvo_fuzz::check(kelvo::is_valid_utf8(repaired), "repaired text is valid");
  if (valid) kelvo_fuzz::check(repaired == bytes, "valid text is left as it is");
  kelvo_fuzz::check(kelvo::utf8_lossy(repaired) == repaired, "repair is idempotent");

  size_t boundaries = 0;
  for (size_t pos = 0; pos <= repaired.size(); ++pos) {
    if (kelvo::is_utf8_char_boundary(repaired, pos)) ++boundaries;
  }
  // Every character starts at a boundary, and so does the end.
  kelvo_fuzz::check(boundaries == kelvo::utf8_char_count(repaired) + 1,
                    "one boundary per character plus the end");
  kelvo_fuzz::check(!kelvo::is_utf8_char_boundary(repaired, repaired.size() + 1),
                    "no boundary past the end");
  return 0;
}
