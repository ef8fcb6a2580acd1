// The transcription language catalog: the language codes the refined model is driven with,
// from a small JSON document built into the program and parsed once on first use.
//
// Thread safety: the first call parses exactly once (other threads wait); afterwards the list
// is immutable and read without locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/result.h"

namespace libkelvo_core::refined_chunk {

struct TranscriptionLanguageEntry {
  std::string code;
};

struct TranscriptionLanguageCatalog {
  uint32_t schema_version = 0;
  std::vector<TranscriptionLanguageEntry> languages;
};

// The built-in document, verbatim.
std::string_view builtin_transcription_language_document();

// Parses a catalog document. Keys other than "schema_version", "languages" and an entry's
// "code" are read past. Errors: "missing field `{}`", "duplicate field `{}`", or an invalid
// type expecting "struct TranscriptionLanguageCatalog", "struct TranscriptionLanguageEntry",
// "a sequence", "a string" or "u32".
kelvo::Result<TranscriptionLanguageCatalog> parse_transcription_language_catalog(std::string_view document);

// The codes of a document: its entries' codes in order when the document is non-blank, parses,
// has entries and schema version 1; otherwise the warning "invalid or missing transcription
// language capability; using English" and the single code "en".
std::vector<std::string> transcription_language_codes_from(std::string_view document);

// The built-in catalog's codes (the first call parses).
const std::vector<std::string>& transcription_language_codes();

// True when `code` equals a catalog code byte for byte ("EN" and "en-US" are not supported).
bool is_supported_language(std::string_view code);

}  // namespace libkelvo_core::refined_chunk
