// A reader of Mistral's tekken.json byte-pair tokenizer, as far as the draft model needs it:
// control-token ids by text and generated ids back to text. Encoding is not needed and not
// provided.
//
// Ids below the number of special tokens are special (control) tokens; the others index the
// byte vocabulary, which is truncated to the configured vocabulary size. An immutable value
// after loading; safe to share between threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvo/result.h"

namespace mlx_voxtral_realtime::tekken {

enum class SpecialTokenPolicy { Ignore, Keep, Raise };

class Tekkenizer {
 public:
  // Reads tekken.json: "config" (default_vocab_size, default_num_special_tokens), "vocab"
  // (rank, base64 token_bytes) and "special_tokens" (rank, token_str; a text given twice, or two
  // texts on one rank, is refused). Errors carry the file.
  static kelvo::Result<Tekkenizer> from_file(const std::filesystem::path& path);
  static kelvo::Result<Tekkenizer> from_json_text(std::string_view text);

  // The id of a special token by its text; an error when the text is no special token.
  kelvo::Result<uint32_t> get_control_token(std::string_view text) const;

  // The text of the ids. Ignore drops special tokens, Keep writes their text, Raise fails on
  // one. The bytes of all remaining tokens are joined before they are read as UTF-8, so a
  // character split over two tokens comes out whole; invalid sequences become U+FFFD. An id
  // beyond the vocabulary is an error.
  kelvo::Result<std::string> decode(std::span<const uint32_t> ids, SpecialTokenPolicy policy) const;

  uint32_t num_special_tokens() const { return num_special_tokens_; }
  // Special tokens plus the (truncated) byte vocabulary.
  uint32_t vocab_size() const { return num_special_tokens_ + static_cast<uint32_t>(vocab_.size()); }

 private:
  uint32_t num_special_tokens_ = 0;
  // By id, only those the file names: the count of special ids comes from the file, so the
  // filler names of the others are made when asked for, never allocated up front.
  std::unordered_map<uint32_t, std::string> special_texts_;
  std::unordered_map<std::string, uint32_t> special_ids_;
  std::vector<std::string> vocab_;  // token bytes by inner rank
};

}  // namespace mlx_voxtral_realtime::tekken
