// The strict JSON reader behind every file and frame the helper reads. A value it accepts is
// written back compactly and must read back equal, and the pretty form too.
#include "fuzz_support.h"
#include "kelvo/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = kelvo_fuzz::as_text(data, size);
  auto value = kelvo::read_json_strict(text);
  if (!value.ok()) return 0;
  const std::string compact = kelvo::write_json_compact(*value);
  auto again = kelvo::read_json_strict(compact);
  kelvo_fuzz::check(again.ok(), "the compact form of an accepted value reads back");
  kelvo_fuzz::check(*again == *value, "the compact form reads back as the same value");
  kelvo_fuzz::check(kelvo::write_json_compact(*again) == compact, "writing is stable");
  auto pretty = kelvo::read_json_strict(kelvo::write_json_pretty(*value));
  kelvo_fuzz::check(pretty.ok() && *pretty == *value, "the pretty form reads back as the same value");
  (void)kelvo::describe_json_value(*value);
  return 0;
}
