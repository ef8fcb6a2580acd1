/*
 * Turns a model directory's tokenizer.model and tokenizer_config.json into a decoder from token
 * ids to text and a builder of prompt id sequences. Tokenizer::load reads the pieces, lets
 * SentencePiece load the same bytes, parses the JSON and compares the two files before it
 * constructs a Tokenizer. Ids start as JSON key texts, pass through parse_token_id and end in
 * SpecialTokens, where special_ids filters decode and the named ids fill build_prompt.
 * check_vocabulary stands apart from load because it needs the model's vocabulary size, which load
 * does not have.
 */
#include "kelvo_mlx_cohere/tokenizer.h"

#include <sentencepiece_processor.h>

#include <climits>
#include <exception>

#include "json_fields.h"
#include "kelvo/file_io.h"
#include "kelvo/json.h"
#include "kelvo/json_decode.h"
#include "kelvo_mlx_cohere/tokenizer_model.h"
#include "model_files.h"

namespace kelvo_mlx_cohere::tokenizer {
namespace {

using kelvo::Json;

// One value of `added_tokens_decoder`. The id is the entry's key, so it travels beside this struct
// as text until SpecialTokens::parse converts it.
struct TokenEntry {
  std::string content;
  bool special = false;
};

// Reads `added_tokens_decoder` into (key text, entry) pairs in file order.
kelvo::Status read_config(const Json& root, detail::JsonDoc& doc,
                          std::vector<std::pair<std::string, TokenEntry>>& entries) {
  // Keys are passed on unconverted: a key that is not a number is reported by SpecialTokens::parse
  // under its own context. A vector of pairs keeps entries that share one content, which a map by
  // content would merge too early.
  return detail::read_object(
      root, "struct TokenizerConfig", doc,
      {detail::FieldSpec{"added_tokens_decoder", true, [&](const Json& decoder) -> kelvo::Status {
                           if (!decoder.is_object())
                             return doc.at_here(kelvo::invalid_type(decoder, "a map"));
                           for (auto it = decoder.begin(); it != decoder.end(); ++it) {
                             TokenEntry entry;
                             // The key stays on doc's path while its entry is read. The pop comes
                             // before the status test, so success and failure both leave the path
                             // as they found it.
                             doc.path().push_back(kelvo::PathStep::at_key(it.key()));
                             kelvo::Status st = detail::read_object(
                                 *it, "struct TokenEntry", doc,
                                 {detail::text_field("content", entry.content, doc),
                                  detail::bool_field("special", entry.special, doc, false)});
                             doc.path().pop_back();
                             if (!st.ok()) return st;
                             entries.emplace_back(it.key(), std::move(entry));
                           }
                           return kelvo::ok_status();
                         }}});
}

// Wraps a bare code in the token spelling used as content in the config: "en" becomes "<|en|>".
std::string protocol_token(std::string_view code) { return "<|" + std::string(code) + "|>"; }

}  // namespace

// Accepts decimal digits after at most one '+': "7", "+7" and "007" all give 7, while "-1" and
// "++7" fail on an invalid digit. Two different keys can therefore name one id.
kelvo::Result<uint32_t> parse_token_id(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // This tests `text`, not `digits`, so that "" and a lone "+" get different messages.
  if (text.empty()) return kelvo::Error::msg("cannot parse integer from empty string");
  if (digits.empty()) return kelvo::Error::msg("invalid digit found in string");
  uint64_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return kelvo::Error::msg("invalid digit found in string");
    // `value` is at most UINT32_MAX before this step, so the product plus a digit stays far below
    // the 64-bit limit however long the text is. "4294967296" is one past the range and sets
    // too_large; "4294967296x" is still reported as an invalid digit.
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) {
      too_large = true;
      value = UINT32_MAX;  // keep scanning: a later bad character is the fault named
    }
  }
  if (too_large) return kelvo::Error::msg("number too large to fit in target type");
  return static_cast<uint32_t>(value);
}

// Works in three passes: strict JSON, then the entries as text, then ids and lookups by content.
// Each protocol token must have an entry, and the first one missing ends the parse, so a
// SpecialTokens returned from here has all its language and control ids set.
kelvo::Result<SpecialTokens> SpecialTokens::parse(std::string_view bytes) {
  constexpr const char* kInvalid = "invalid tokenizer_config.json";
  kelvo::JsonParseResult parsed = kelvo::parse_json_strict(bytes);
  if (!parsed.ok) return kelvo::Error::msg(parsed.error.message).context(kInvalid);
  std::vector<std::pair<std::string, TokenEntry>> entries;
  detail::JsonDoc doc(bytes);
  if (kelvo::Status st = read_config(parsed.value, doc, entries); !st.ok()) {
    return std::move(st).error().context(kInvalid);
  }

  SpecialTokens tokens;
  // Two entries with one content: the later one in the file wins.
  std::unordered_map<std::string, uint32_t> by_content;
  for (auto& [key, entry] : entries) {
    auto id = parse_token_id(key);
    if (!id.ok()) {
      return std::move(id)
          .error()
          .context("tokenizer_config.json added_tokens_decoder key " + kelvo::quote_excerpt(key))
          .context("invalid tokenizer token ID");
    }
    // Assignment through [] overwrites, where emplace would keep the first. With one content under
    // "5" and then "9", lookups give 9, while added_tokens keeps both pairs for check_pieces.
    by_content[entry.content] = *id;
    if (entry.special) tokens.special_ids.insert(*id);
    // The content is moved out here, so by_content must have taken its copy before this line.
    tokens.added_tokens.emplace_back(*id, std::move(entry.content));
  }
  auto missing = [](const std::string& token) {
    return kelvo::Error::msg("tokenizer_config.json added_tokens_decoder has no entry with this content")
        .context("missing tokenizer protocol token " + token);
  };
  // The lookup uses the wrapped token, but the map is keyed by the bare code, which is what
  // build_prompt receives.
  for (std::string_view code : kLanguageCodes) {
    const std::string token = protocol_token(code);
    auto it = by_content.find(token);
    if (it == by_content.end()) return missing(token);
    tokens.languages.emplace(std::string(code), it->second);
  }
  // The order must match kControlTokens, since position i here receives the id of token i there.
  // The assertion compares only the counts, so a reordering has to be made in both places, and in
  // check_vocabulary's list too.
  uint32_t* const fields[] = {&tokens.no_speech_id,
                              &tokens.end_of_text_id,
                              &tokens.start_of_transcript_id,
                              &tokens.punctuation_id,
                              &tokens.no_punctuation_id,
                              &tokens.start_of_context_id,
                              &tokens.no_inverse_normalisation_id,
                              &tokens.no_timestamp_id,
                              &tokens.no_diarisation_id,
                              &tokens.undefined_emotion_id};
  static_assert(std::size(fields) == kControlTokens.size());
  for (size_t i = 0; i < kControlTokens.size(); ++i) {
    auto it = by_content.find(std::string(kControlTokens[i]));
    if (it == by_content.end()) return missing(std::string(kControlTokens[i]));
    *fields[i] = it->second;
  }
  return tokens;
}

// Only a failed read names the full path; errors from parse name tokenizer_config.json themselves.
kelvo::Result<SpecialTokens> SpecialTokens::load(const std::filesystem::path& model_dir) {
  const std::filesystem::path path = model_dir / "tokenizer_config.json";
  auto bytes = kelvo::read_regular_file(path, detail::kMaxTokenizerBytes);
  if (!bytes.ok()) return std::move(bytes).error().context("cannot read " + kelvo::display_path(path));
  return parse(*bytes);
}

// Ids count from 0, so with a vocabulary of 100 the id 99 passes and 100 is refused. Language and
// control tokens are checked here, not the remaining added tokens.
kelvo::Status SpecialTokens::check_vocabulary(uint64_t vocabulary) const {
  auto check = [&](std::string_view token, uint32_t id) -> kelvo::Status {
    if (id < vocabulary) return kelvo::ok_status();
    return kelvo::Error::msg("tokenizer_config.json gives " + std::string(token) + " the id " + std::to_string(id) +
                             ", outside the model's vocabulary of " + std::to_string(vocabulary));
  };
  // at() throws on an absent code; parse stored each of kLanguageCodes, so it finds them in an
  // object that parse returned.
  for (std::string_view code : kLanguageCodes) KELVO_TRY(check(protocol_token(code), languages.at(std::string(code))));
  // Same order as kControlTokens, so that an error pairs the right token with its id.
  const uint32_t ids[] = {no_speech_id,           end_of_text_id,   start_of_transcript_id,     punctuation_id,
                          no_punctuation_id,      start_of_context_id, no_inverse_normalisation_id,
                          no_timestamp_id,        no_diarisation_id,   undefined_emotion_id};
  static_assert(std::size(ids) == kControlTokens.size());
  for (size_t i = 0; i < kControlTokens.size(); ++i) KELVO_TRY(check(kControlTokens[i], ids[i]));
  return kelvo::ok_status();
}

// A token's id is its index in the piece list, so each added token must have the same text as the
// piece at that index. Otherwise the config and SentencePiece would mean different tokens by one
// id.
kelvo::Status SpecialTokens::check_pieces(const std::vector<ModelPiece>& pieces) const {
  for (const auto& [id, content] : added_tokens) {
    const std::string given = "tokenizer_config.json gives " + kelvo::quote_excerpt(content) + " the id " +
                              std::to_string(id);
    // This bound has to be tested before pieces[id] is read below.
    if (id >= pieces.size()) {
      return kelvo::Error::msg(given + ", but tokenizer.model holds only " + std::to_string(pieces.size()) +
                               " pieces");
    }
    if (pieces[id].text == content) continue;
    // Searched only after a mismatch, to tell the reader where the content really sits. It stays
    // empty when no piece has that text.
    std::string where;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (pieces[i].text == content) {
        where = " (" + kelvo::quote_excerpt(content) + " is piece " + std::to_string(i) + ")";
        break;
      }
    }
    return kelvo::Error::msg(given + ", but piece " + std::to_string(id) + " of tokenizer.model is " +
                             kelvo::quote_excerpt(pieces[id].text) + where);
  }
  // One piece that decodes to text and is not special is enough. Without one, decode could yield
  // no text for any id, as it drops the special ids. An empty piece list ends in the error below.
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (decodes_to_text(pieces[i].type) && special_ids.count(static_cast<uint32_t>(i)) == 0) {
      return kelvo::ok_status();
    }
  }
  return kelvo::Error::msg("no piece of tokenizer.model decodes to text: each of its " + std::to_string(pieces.size()) +
                           " pieces is control, unknown or unused, or special in tokenizer_config.json");
}

// `language` is a bare code such as "en", not "<|en|>", and an unknown one is an error rather than
// a default. The result has nine ids in a fixed order: the language id fills two adjacent places,
// and `punctuation` changes only the sixth.
kelvo::Result<std::vector<uint32_t>> SpecialTokens::build_prompt(std::string_view language,
                                                                 bool punctuation) const {
  auto it = languages.find(std::string(language));
  if (it == languages.end()) {
    return kelvo::Error::msg("unsupported Cohere language " + std::string(language));
  }
  return std::vector<uint32_t>{start_of_context_id,
                               start_of_transcript_id,
                               undefined_emotion_id,
                               it->second,
                               it->second,
                               punctuation ? punctuation_id : no_punctuation_id,
                               no_inverse_normalisation_id,
                               no_timestamp_id,
                               no_diarisation_id};
}

Tokenizer::Tokenizer(SpecialTokens special_tokens,
                     std::unique_ptr<sentencepiece::SentencePieceProcessor> processor)
    : special_tokens_(std::move(special_tokens)), processor_(std::move(processor)) {}

// Defaulted in this file because destroying the unique_ptr needs the complete
// SentencePieceProcessor, whose header is included above. A moved-from Tokenizer has a null
// processor_, so decode must not be called on it.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

// The file is read once and the same bytes serve the piece check and SentencePiece, so both see
// one content even if the file changes meanwhile. tokenizer.model comes first: when both files are
// bad, its fault is the one reported.
kelvo::Result<Tokenizer> Tokenizer::load(const std::filesystem::path& model_dir) {
  auto processor = std::make_unique<sentencepiece::SentencePieceProcessor>();
  const std::filesystem::path path = model_dir / "tokenizer.model";
  // Read here, not by SentencePiece's own file reader, which blocks on a FIFO and throws on a
  // directory.
  auto bytes = kelvo::read_regular_file(path, detail::kMaxTokenizerBytes);
  if (!bytes.ok()) {
    return std::move(bytes).error().context("cannot read " + kelvo::display_path(path)).context(
        "cannot load tokenizer.model");
  }
  // The pieces are bounded before SentencePiece builds its trie of them (tokenizer_model.h).
  auto pieces = read_model_pieces(*bytes);
  if (!pieces.ok()) {
    return std::move(pieces).error().context(kelvo::display_path(path)).context("cannot load tokenizer.model");
  }
  // SentencePiece's own checks return a status, but its trie builder throws: both are errors.
  try {
    if (const auto status = processor->LoadFromSerializedProto(*bytes); !status.ok()) {
      return kelvo::Error::msg(status.ToString()).context("cannot load tokenizer.model");
    }
  } catch (const std::exception& e) {
    return kelvo::Error::msg(e.what()).context("cannot load tokenizer.model");
  }
  KELVO_ASSIGN_OR_RETURN(SpecialTokens tokens, SpecialTokens::load(model_dir));
  // Runs before the Tokenizer is built, so a loaded one has ids that agree with its pieces.
  KELVO_TRY(tokens.check_pieces(*pieces));
  return Tokenizer(std::move(tokens), std::move(processor));
}

// Special ids are dropped silently, not treated as errors. The rest go to SentencePiece in one
// call, because neighbouring byte pieces can form a single character and would be garbled if
// decoded one at a time.
kelvo::Result<std::string> Tokenizer::decode(const std::vector<uint32_t>& ids) const {
  std::vector<int> kept;
  kept.reserve(ids.size());
  for (uint32_t id : ids) {
    if (special_tokens_.special_ids.count(id) != 0) continue;
    // An id past int's range is one SentencePiece cannot hold; it reports it as out of range.
    kept.push_back(id > static_cast<uint32_t>(INT_MAX) ? -1 : static_cast<int>(id));
  }
  std::string text;
  if (const auto status = processor_->Decode(kept, &text); !status.ok()) {
    return kelvo::Error::msg(status.ToString()).context("SentencePiece decode failed");
  }
  return text;
}

}  // namespace kelvo_mlx_cohere::tokenizer
