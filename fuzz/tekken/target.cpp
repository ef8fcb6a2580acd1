// tekken.json: the prompt facts the loader reads from the file, the tokenizer built from the same
// text, and a decode of the first special ids and vocabulary ranks under each policy.
#include <vector>

#include "fuzz_support.h"
#include "mlx_voxtral_realtime/config.h"
#include "kelvo/utf8.h"
#include "mlx_voxtral_realtime/tekken.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace mvr = mlx_voxtral_realtime;
  using mvr::tekken::SpecialTokenPolicy;
  std::string_view text = kelvo_fuzz::as_text(data, size);

  kelvo_fuzz::MemFile file(data, size, "tekken.json");
  auto prompt = mvr::config::load_tekken_prompt_info(file.path());

  auto tokenizer = mvr::tekken::Tekkenizer::from_json_text(text);
  if (!tokenizer.ok()) return 0;
  // The prompt facts and the decoder's tokenizer agree: the end token the decoder stops at is
  // the one the prompt facts found.
  if (prompt.ok()) {
    auto eos = tokenizer->get_control_token("</s>");
    kelvo_fuzz::check(eos.ok() && *eos == prompt->eos_token_id, "the tokenizer's end token is the prompt's");
  }
  (void)tokenizer->get_control_token("<s>");
  (void)tokenizer->get_control_token("[STREAMING_PAD]");
  std::vector<uint32_t> ids;
  const uint32_t n = tokenizer->vocab_size();
  for (uint32_t id = 0; id < n && id < 64; ++id) ids.push_back(id);
  for (uint32_t id = tokenizer->num_special_tokens(); id < n && ids.size() < 128; ++id) ids.push_back(id);
  for (auto policy : {SpecialTokenPolicy::Ignore, SpecialTokenPolicy::Keep, SpecialTokenPolicy::Raise}) {
    auto decoded = tokenizer->decode(ids, policy);
    if (decoded.ok()) kelvo_fuzz::check(kelvo::is_valid_utf8(*decoded), "decoded text is valid UTF-8");
  }
  auto beyond = tokenizer->decode(std::vector<uint32_t>{n}, SpecialTokenPolicy::Keep);
  kelvo_fuzz::check(!beyond.ok(), "an id beyond the vocabulary is refused");
  return 0;
}
