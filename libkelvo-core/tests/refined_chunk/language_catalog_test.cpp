// The language catalog: the built-in codes in order, byte-exact membership, and the English
// fallback of a document that does not parse or says nothing usable.
#include "libkelvo_core/refined_chunk/language_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kelvo/warning.h"

namespace libkelvo_core::refined_chunk {
namespace {

// Expected for each fallback document below, whether it fails to parse, lists no languages or
// carries another schema version, so callers can't tell these cases apart by the warning.
constexpr const char* kFallbackWarning = "invalid or missing transcription language capability; using English";

TEST(RefineLanguageCatalog, BuiltInCodesInOrder) {
  EXPECT_EQ(transcription_language_codes(),
            (std::vector<std::string>{"en", "fr", "es", "de", "zh", "ja", "it", "pt", "nl", "ar", "ko"}));
  for (const char* yes : {"en", "ja", "ko"}) EXPECT_TRUE(is_supported_language(yes)) << yes;
  // Nothing is normalised before the lookup: upper case, a region suffix and a space on either
  // side each make a built-in code unknown.
  for (const char* no : {"EN", "en-US", "", "pl", " en", "en "}) EXPECT_FALSE(is_supported_language(no)) << no;
  auto catalog = parse_transcription_language_catalog(builtin_transcription_language_document());
  ASSERT_TRUE(catalog.ok());
  EXPECT_EQ(catalog->schema_version, 1u);
}

// Each thread writes only its own slot of a vector sized beforehand, and all are joined before the
// slots are read, so the test itself needs no lock. It compares addresses, not contents: eight
// equal lists built separately would fail.
TEST(RefineLanguageCatalog, ConcurrentFirstUseSeesOneList) {
  std::vector<std::thread> threads;
  std::vector<const std::vector<std::string>*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &transcription_language_codes(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(RefineLanguageCatalog, ParseErrors) {
  struct Row {
    std::string doc;
    std::string error;
  };
  const std::vector<Row> rows = {
      {R"({"languages": []})", "missing field `schema_version`"},
      {R"({"schema_version": 1})", "missing field `languages`"},
      {R"({"schema_version": 1, "languages": [{"english_name": "x"}]})", "missing field `code`"},
      {R"({"schema_version": 1, "schema_version": 1, "languages": []})", "duplicate field `schema_version`"},
      {R"([1, 2])", "invalid type: sequence, expected struct TranscriptionLanguageCatalog"},
      {R"({"schema_version": 1, "languages": {}})", "invalid type: map, expected a sequence"},
      {R"({"schema_version": 1, "languages": ["en"]})",
       "invalid type: string \"en\", expected struct TranscriptionLanguageEntry"},
  };
  for (const auto& r : rows) {
    auto got = parse_transcription_language_catalog(r.doc);
    ASSERT_FALSE(got.ok()) << r.doc;
    EXPECT_EQ(got.error().to_string(), r.error) << r.doc;
  }
}

TEST(RefineLanguageCatalog, EnglishFallback) {
  const std::vector<std::string> docs = {
      "",
      "  \n",
      "{not json",
      R"({"schema_version": 1, "languages": []})",
      R"({"schema_version": 2, "languages": [{"code": "fr"}]})",
  };
  // A fresh capture for each document keeps one row's warning from satisfying the next. The last
  // row holds a well-formed "fr" entry, yet its schema version 2 alone is enough to give English.
  for (const auto& doc : docs) {
    kelvo::ScopedWarningCapture capture;
    EXPECT_EQ(transcription_language_codes_from(doc), (std::vector<std::string>{"en"})) << doc;
    EXPECT_TRUE(capture.saw(kFallbackWarning)) << doc;
  }
  kelvo::ScopedWarningCapture capture;
  // A usable document replaces the built-in list instead of filtering it: "pl" is not built in but
  // is accepted, document order is kept, and "fr" needs no native name to pass without a warning.
  EXPECT_EQ(transcription_language_codes_from(
                R"({"schema_version": 1, "languages": [{"code": "pl", "native_name": "Polski"}, {"code": "fr"}]})"),
            (std::vector<std::string>{"pl", "fr"}));
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace libkelvo_core::refined_chunk
