// The refined model's tokenizer_config.json: the control and language token ids, then the
// decoder prompt built from them for every language.
#include "fuzz_support.h"
#include "kelvo_mlx_cohere/tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tok = kelvo_mlx_cohere::tokenizer;
  auto special = tok::SpecialTokens::parse(kelvo_fuzz::as_text(data, size));
  if (!special.ok()) return 0;
  kelvo_fuzz::check(special->languages.size() == tok::kLanguageCodes.size(), "every language has an id");
  for (std::string_view code : tok::kLanguageCodes) {
    for (bool punctuation : {false, true}) {
      auto prompt = special->build_prompt(code, punctuation);
      kelvo_fuzz::check(prompt.ok() && prompt->size() == tok::kPromptLength, "a known language gives a prompt");
    }
  }
  kelvo_fuzz::check(!special->build_prompt("xx", true).ok(), "an unknown language is refused");
  return 0;
}
