/*
 * Supplies the list of language codes that chunk decoding accepts, read from a JSON document built
 * into the program. parse_transcription_language_catalog checks a document and reports the first
 * problem as an error. transcription_language_codes_from turns such an error into a warning and an
 * English-only list, so its callers get a usable list in either case. The built-in list is parsed
 * once and then shared by the lookups of is_supported_language.
 */
#include "libkelvo_core/refined_chunk/language_catalog.h"

#include <algorithm>
#include <mutex>

#include "kelvo/json.h"
#include "kelvo/warning.h"
#include "libkelvo_core/refined_chunk/unicode.h"

namespace libkelvo_core::refined_chunk {

namespace {

// Order is kept in the resulting code list. The parser reads only schema_version, languages and
// each code; the two name fields pass through unread. A schema_version other than 1 would reduce
// the list to English.
constexpr std::string_view kDocument = R"json({
  "schema_version": 1,
  "languages": [
    { "code": "en", "english_name": "English", "native_name": "English" },
    { "code": "fr", "english_name": "French", "native_name": "Français" },
    { "code": "es", "english_name": "Spanish", "native_name": "Español" },
    { "code": "de", "english_name": "German", "native_name": "Deutsch" },
    { "code": "zh", "english_name": "Chinese", "native_name": "中文" },
    { "code": "ja", "english_name": "Japanese", "native_name": "日本語" },
    { "code": "it", "english_name": "Italian", "native_name": "Italiano" },
    { "code": "pt", "english_name": "Portuguese", "native_name": "Português" },
    { "code": "nl", "english_name": "Dutch", "native_name": "Nederlands" },
    { "code": "ar", "english_name": "Arabic", "native_name": "العربية" },
    { "code": "ko", "english_name": "Korean", "native_name": "한국어" }
  ]
}
)json";

kelvo::Error invalid_type(const kelvo::Json& value, std::string_view expected) {
  return kelvo::Error::msg("invalid type: " + kelvo::describe_json_value(value) + ", expected " +
                           std::string(expected));
}

// Returns a pointer into `object`, valid as long as that value lives unchanged, or nullptr for a
// missing key. A key present with a JSON null gives a non-null pointer and fails the type check of
// the caller instead, so the two cases get different messages.
const kelvo::Json* field(const kelvo::Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

kelvo::Result<TranscriptionLanguageEntry> parse_entry(const kelvo::Json& value) {
  if (!value.is_object()) return invalid_type(value, "struct TranscriptionLanguageEntry");
  const kelvo::Json* code = field(value, "code");
  if (!code) return kelvo::Error::msg("missing field `code`");
  if (!code->is_string()) return invalid_type(*code, "a string");
  return TranscriptionLanguageEntry{code->get<std::string>()};
}

}  // namespace

std::string_view builtin_transcription_language_document() { return kDocument; }

kelvo::Result<TranscriptionLanguageCatalog> parse_transcription_language_catalog(std::string_view document) {
  kelvo::JsonParseResult parsed = kelvo::parse_json_strict(document);
  if (!parsed.ok) {
    // A repeated key is reported the way a missing one is: by its name alone.
    if (parsed.error.kind == kelvo::JsonErrorKind::kDuplicateKey) return kelvo::Error::msg(parsed.error.detail);
    return kelvo::Error::msg(parsed.error.message);
  }
  const kelvo::Json& root = parsed.value;
  if (!root.is_object()) return invalid_type(root, "struct TranscriptionLanguageCatalog");
  const kelvo::Json* version = field(root, "schema_version");
  if (!version) return kelvo::Error::msg("missing field `schema_version`");
  // The unsigned test comes first so that the read is valid, and turns away negative and
  // fractional numbers. The upper bound makes the later cast lossless: 4294967296 is refused.
  if (!version->is_number_unsigned() || version->get<uint64_t>() > UINT32_MAX) return invalid_type(*version, "u32");
  const kelvo::Json* languages = field(root, "languages");
  if (!languages) return kelvo::Error::msg("missing field `languages`");
  if (!languages->is_array()) return invalid_type(*languages, "a sequence");
  TranscriptionLanguageCatalog catalog;
  catalog.schema_version = static_cast<uint32_t>(version->get<uint64_t>());
  for (const kelvo::Json& value : *languages) {
    auto entry = parse_entry(value);
    // One bad entry rejects the whole document, so a caller does not see a partly filled catalog.
    if (!entry.ok()) return std::move(entry).error();
    catalog.languages.push_back(std::move(entry).value());
  }
  return catalog;
}

std::vector<std::string> transcription_language_codes_from(std::string_view document) {
  // A blank document skips the parser and goes straight to the fallback.
  if (!trim_white_space(document).empty()) {
    auto catalog = parse_transcription_language_catalog(document);
    // ok() has to be tested first, since the catalog may be read only on success. An empty
    // language list or another schema version is treated like a parse error.
    if (catalog.ok() && !catalog->languages.empty() && catalog->schema_version == 1) {
      std::vector<std::string> codes;
      for (auto& entry : catalog->languages) codes.push_back(std::move(entry.code));
      return codes;
    }
  }
  kelvo::warn("invalid or missing transcription language capability; using English");
  return {"en"};
}

const std::vector<std::string>& transcription_language_codes() {
  // A local static is initialised once, on first use, even with several threads. The returned
  // reference therefore stays valid, and a fallback warning would appear once rather than on each
  // lookup.
  static const std::vector<std::string> codes = transcription_language_codes_from(kDocument);
  return codes;
}

bool is_supported_language(std::string_view code) {
  const auto& codes = transcription_language_codes();
  // The match is exact and case-sensitive: "en" is found, "EN" and "en-US" are not.
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace libkelvo_core::refined_chunk
