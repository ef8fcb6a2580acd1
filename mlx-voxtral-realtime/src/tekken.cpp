/*
 * Loads a tekken tokenizer from JSON and turns token ids back into text. Ids below the number of
 * special tokens are special; the rest index the vocabulary after that number is subtracted.
 * Loading checks ranks, duplicates and sizes up front, and decode relies on those checks when it
 * indexes directly. from_file adds the path to errors from reading and parsing.
 */
#include "mlx_voxtral_realtime/tekken.h"

#include "json_decode.h"
#include "mlx_voxtral_realtime/config.h"
#include "kelvo/base64.h"
#include "kelvo/json.h"
#include "kelvo/utf8.h"

namespace mlx_voxtral_realtime::tekken {
namespace {

using kelvo::Json;

// An explicit null is not treated as missing here: it reaches as_u32 and fails as a wrong type.
kelvo::Result<uint32_t> required_u32(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return kelvo::Error::msg("missing field `" + std::string(key) + "`");
  return detail::as_u32(*it);
}

}  // namespace

kelvo::Result<Tekkenizer> Tekkenizer::from_json_text(std::string_view text) {
  kelvo::JsonParseResult parsed = kelvo::parse_json_strict(text);
  if (!parsed.ok) return kelvo::Error::msg(parsed.error.message);
  const Json& doc = parsed.value;
  if (!doc.is_object()) return detail::invalid_type(doc, "a tekken tokenizer object");

  auto vocab = doc.find("vocab");
  if (vocab == doc.end()) return kelvo::Error::msg("missing field `vocab`");
  if (!vocab->is_array()) return detail::invalid_type(*vocab, "a sequence");
  auto specials = doc.find("special_tokens");
  if (specials == doc.end()) return kelvo::Error::msg("missing field `special_tokens`");
  if (!specials->is_array()) return detail::invalid_type(*specials, "a sequence");

  // Defaults for a file without config: every listed special token and every vocabulary entry
  // counts. The config values below override them one by one.
  uint32_t num_special = static_cast<uint32_t>(specials->size());
  uint64_t vocab_size = vocab->size() + specials->size();
  // A null config is treated like an absent one, but a null setting inside it is an error.
  if (const Json* config = detail::member(doc, "config")) {
    if (!config->is_object()) return detail::invalid_type(*config, "a map");
    if (config->contains("default_num_special_tokens")) {
      KELVO_ASSIGN_OR_RETURN(num_special, required_u32(*config, "default_num_special_tokens"));
    }
    if (config->contains("default_vocab_size")) {
      KELVO_ASSIGN_OR_RETURN(uint32_t v, required_u32(*config, "default_vocab_size"));
      vocab_size = v;
    }
  }
  // The first test must come first, because the unsigned subtraction in the second would wrap if
  // there were more special tokens than ids. A size of 10 with 3 special tokens needs at least 7
  // vocabulary entries; having 8 is fine and the last stays unused.
  if (vocab_size < num_special || vocab_size - num_special > vocab->size()) {
    return kelvo::Error::msg("tekken vocabulary size " + std::to_string(vocab_size) +
                             " does not fit " + std::to_string(num_special) + " special tokens and " +
                             std::to_string(vocab->size()) + " vocabulary entries");
  }

  Tekkenizer t;
  t.num_special_tokens_ = num_special;
  for (const Json& token : *specials) {
    if (!token.is_object()) return detail::invalid_type(token, "struct SpecialTokenInfo");
    KELVO_ASSIGN_OR_RETURN(uint32_t rank, required_u32(token, "rank"));
    auto str = token.find("token_str");
    if (str == token.end()) return kelvo::Error::msg("missing field `token_str`");
    if (!str->is_string()) return detail::invalid_type(*str, "a string");
    // Decode treats every id below num_special as special and all others as vocabulary, so a
    // higher rank would clash with an ordinary token. Gaps are allowed: a rank without a text gets
    // a placeholder when decoded.
    if (rank >= num_special) {
      return kelvo::Error::msg("special token " + kelvo::message_excerpt(str->get_ref<const std::string&>()) + " has rank " +
                               std::to_string(rank) + ", not below the " +
                               std::to_string(num_special) + " special tokens");
    }
    const std::string& text = str->get_ref<const std::string&>();
    // Emplace leaves an existing entry untouched, so it->second is the earlier rank and the
    // message can name both.
    if (auto [it, inserted] = t.special_ids_.emplace(text, rank); !inserted) {
      return kelvo::Error::msg("special token " + kelvo::message_excerpt(text) + " is given twice, at ranks " +
                               std::to_string(it->second) + " and " + std::to_string(rank));
    }
    // Together with the check above this keeps texts and ranks one to one, so a lookup in either
    // direction has a single answer.
    if (auto [it, inserted] = t.special_texts_.emplace(rank, text); !inserted) {
      return kelvo::Error::msg("special tokens " + kelvo::message_excerpt(it->second) + " and " +
                               kelvo::message_excerpt(text) + " share rank " + std::to_string(rank));
    }
  }

  // Only the first vocab_size - num_special entries are part of the model's vocabulary.
  const size_t inner = static_cast<size_t>(vocab_size - num_special);
  t.vocab_.reserve(inner);
  for (size_t i = 0; i < inner; ++i) {
    const Json& entry = (*vocab)[i];
    if (!entry.is_object()) return detail::invalid_type(entry, "struct TokenInfo");
    KELVO_ASSIGN_OR_RETURN(uint32_t rank, required_u32(entry, "rank"));
    // Decode finds an entry by position, so the rank must equal the index; a gap or a reordered
    // list would otherwise yield the wrong text. Entries past the part in use are not examined.
    if (rank != i) {
      return kelvo::Error::msg("vocabulary entry " + std::to_string(i) + " has rank " +
                               std::to_string(rank));
    }
    auto bytes = entry.find("token_bytes");
    if (bytes == entry.end()) return kelvo::Error::msg("missing field `token_bytes`");
    if (!bytes->is_string()) return detail::invalid_type(*bytes, "a string");
    // Token bytes are stored as base64 because a token may hold only part of a UTF-8 character;
    // they are kept raw and joined in decode.
    auto decoded = kelvo::base64_decode(bytes->get<std::string>());
    if (!decoded.ok()) {
      return kelvo::Error::msg("invalid token_bytes of vocabulary entry " + std::to_string(i) +
                               ": " + decoded.error().to_string());
    }
    t.vocab_.emplace_back(decoded->begin(), decoded->end());
  }
  return t;
}

kelvo::Result<Tekkenizer> Tekkenizer::from_file(const std::filesystem::path& path) {
  // Reading and parsing failures get different prefixes, so the message tells an unreadable or
  // oversized file from one with bad contents.
  auto text = detail::read_model_text_file(path, config::kMaxTekkenBytes);
  if (!text.ok()) {
    return kelvo::Error::msg("failed reading tekken tokenizer " + detail::display_path(path) +
                             ": " + text.error().to_string());
  }
  auto t = from_json_text(*text);
  if (!t.ok()) {
    return kelvo::Error::msg("failed loading tekken tokenizer " + detail::display_path(path) +
                             ": " + t.error().to_string());
  }
  return t;
}

kelvo::Result<uint32_t> Tekkenizer::get_control_token(std::string_view text) const {
  // Matches the whole text exactly, and only among the special tokens.
  auto it = special_ids_.find(std::string(text));
  if (it == special_ids_.end()) return kelvo::Error::msg("unknown control token " + kelvo::message_excerpt(text));
  return it->second;
}

kelvo::Result<std::string> Tekkenizer::decode(std::span<const uint32_t> ids,
                                              SpecialTokenPolicy policy) const {
  const auto special_text = [this](uint32_t id) {
    auto it = special_texts_.find(id);
    // Special ranks may have gaps, so an id without a text is shown by number: 17 becomes
    // <SPECIAL_17>.
    return it != special_texts_.end() ? it->second : "<SPECIAL_" + std::to_string(id) + ">";
  };
  std::string bytes;
  for (uint32_t id : ids) {
    if (id < num_special_tokens_) {
      if (policy == SpecialTokenPolicy::Raise) {
        return kelvo::Error::msg("decoding special token " + special_text(id) + " (id " +
                                 std::to_string(id) + ") is not allowed");
      }
      // Under any policy other than Raise and Keep, special tokens are dropped without a trace in
      // the output.
      if (policy == SpecialTokenPolicy::Keep) bytes += special_text(id);
      continue;
    }
    // Cannot wrap, since smaller ids were handled above. With 1000 special tokens, id 1005 is
    // vocabulary entry 5.
    const uint64_t inner = id - num_special_tokens_;
    if (inner >= vocab_.size()) {
      return kelvo::Error::msg("token id " + std::to_string(id) +
                               " is out of range for a vocabulary of " + std::to_string(vocab_size()));
    }
    bytes += vocab_[inner];
  }
  // Convert only after all pieces are joined: é is the bytes C3 A9, and if two tokens carry one
  // each, repairing them separately would destroy the character.
  return kelvo::utf8_lossy(bytes);
}

}  // namespace mlx_voxtral_realtime::tekken
