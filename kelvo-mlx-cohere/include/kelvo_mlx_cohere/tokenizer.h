// The refined model's tokenizer files: tokenizer.model (SentencePiece) and
// tokenizer_config.json (the ids of the added control tokens), the decoder prompt of control
// tokens for a language, and ids back to text. SentencePiece loads the model and decodes ids,
// nothing else. After loading, a tokenizer is only read.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/tokenizer_model.h"

namespace sentencepiece {
class SentencePieceProcessor;
}

namespace kelvo_mlx_cohere::tokenizer {

// The codes of the language tokens ("<|en|>"), in the order they are looked up.
inline constexpr std::array<std::string_view, 14> kLanguageCodes = {"en", "fr", "de", "es", "it", "pt", "nl",
                                                                    "pl", "el", "ar", "ja", "zh", "vi", "ko"};

// The ten control tokens, in the order they are looked up.
inline constexpr std::array<std::string_view, 10> kControlTokens = {
    "<|nospeech|>",       "<|endoftext|>", "<|startoftranscript|>", "<|pnc|>",       "<|nopnc|>",
    "<|startofcontext|>", "<|noitn|>",     "<|notimestamp|>",       "<|nodiarize|>", "<|emo:undefined|>"};

// Number of ids `build_prompt` returns.
inline constexpr size_t kPromptLength = 9;

struct SpecialTokens {
  std::unordered_map<std::string, uint32_t> languages;  // always the 14 codes
  std::unordered_set<uint32_t> special_ids;             // entries with `special` true
  uint32_t no_speech_id = 0;
  uint32_t end_of_text_id = 0;
  uint32_t start_of_transcript_id = 0;
  uint32_t punctuation_id = 0;
  uint32_t no_punctuation_id = 0;
  uint32_t start_of_context_id = 0;
  uint32_t no_inverse_normalisation_id = 0;
  uint32_t no_timestamp_id = 0;
  uint32_t no_diarisation_id = 0;
  uint32_t undefined_emotion_id = 0;
  // Every entry of added_tokens_decoder as (id, content), in file order.
  std::vector<std::pair<uint32_t, std::string>> added_tokens;

  // Reads `model_dir`/tokenizer_config.json, a regular file of at most 16 MiB: "cannot read
  // {path}" around the OS error (or "is a FIFO, not a regular file", "file of {n} bytes is larger
  // than the 16777216 bytes allowed"), then the errors of `parse`.
  static kelvo::Result<SpecialTokens> load(const std::filesystem::path& model_dir);

  // The checks of `load` on bytes already read (also the fuzzing entry): "invalid
  // tokenizer_config.json" around the reader's description; "invalid tokenizer token ID:
  // tokenizer_config.json added_tokens_decoder key {key}" around the number parser's error (a
  // key is decimal 0..4294967295, one leading "+" allowed); "missing tokenizer protocol token
  // {token}" for the first absent language, then control, token.
  static kelvo::Result<SpecialTokens> parse(std::string_view bytes);

  // The 9 prompt ids: start-of-context, start-of-transcript, undefined-emotion, the language
  // twice, punctuation or no-punctuation, no-inverse-normalisation, no-timestamp,
  // no-diarisation. An unknown code (matched exactly) fails "unsupported Cohere language {code}".
  kelvo::Result<std::vector<uint32_t>> build_prompt(std::string_view language, bool punctuation) const;

  // Every protocol token's id (languages, then control tokens, in lookup order) must lie below
  // the model's `vocabulary`: "tokenizer_config.json gives {token} the id {id}, outside the
  // model's vocabulary of {vocabulary}".
  kelvo::Status check_vocabulary(uint64_t vocabulary) const;

  // tokenizer_config.json must agree with tokenizer.model's `pieces`: every added token names
  // the piece at its id ("tokenizer_config.json gives {content} the id {id}, but piece {id} of
  // tokenizer.model is {piece}", or "..., but tokenizer.model holds only {n} pieces"), so that the
  // end-of-text id the generation stops on is the model's own; and some piece must decode to
  // text ("no piece of tokenizer.model decodes to text: ..."), else every reading is empty.
  kelvo::Status check_pieces(const std::vector<ModelPiece>& pieces) const;
};

class Tokenizer {
 public:
  // Reads tokenizer.model, a regular file of at most 16 MiB, bounds its pieces
  // (`read_model_pieces`) and opens it with SentencePiece ("cannot load tokenizer.model" around
  // "cannot read {path}: ...", "{path}: piece {i} is {n} bytes long, ..." or SentencePiece's
  // error), then `SpecialTokens::load` and `SpecialTokens::check_pieces`.
  static kelvo::Result<Tokenizer> load(const std::filesystem::path& model_dir);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  const SpecialTokens& special_tokens() const { return special_tokens_; }

  // Drops every special id, keeping the order of the rest, and decodes with SentencePiece
  // ("SentencePiece decode failed" around its error). The text is returned as produced.
  kelvo::Result<std::string> decode(const std::vector<uint32_t>& ids) const;

 private:
  Tokenizer(SpecialTokens special_tokens, std::unique_ptr<sentencepiece::SentencePieceProcessor> processor);

  SpecialTokens special_tokens_;
  std::unique_ptr<sentencepiece::SentencePieceProcessor> processor_;
};

// A token id key of tokenizer_config.json: decimal, one leading "+" allowed, at most
// 4294967295. Errors word the fault as the standard number parser does ("invalid digit found
// in string", "cannot parse integer from empty string", "number too large to fit in target
// type").
kelvo::Result<uint32_t> parse_token_id(std::string_view text);

}  // namespace kelvo_mlx_cohere::tokenizer
