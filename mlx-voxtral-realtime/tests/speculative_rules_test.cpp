// Speculative pad decoding: the pad-id rules, the id histogram and the trace line.
#include "mlx_voxtral_realtime/darsk_backend/speculative_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <unordered_map>

#include "test_dir.h"

namespace mlx_voxtral_realtime::darsk_backend {
namespace {

using config::QuantizationConfig;
using config::QuantizationMode;

// Checks how a pad id is chosen, how generated ids are counted, and how a verify step is traced.
// An override or a 4-bit affine configuration settles the id at once; otherwise it comes from the
// histogram, which needs enough observations and a dominant id. Counting feeds that histogram, and
// tracing writes one JSON line per step to a file named by the environment. kMxfp8 serves wherever
// the histogram has to decide, kQ4 where the configuration does.
const std::optional<QuantizationConfig> kMxfp8 = QuantizationConfig{32, 8, QuantizationMode::Mxfp8};
const std::optional<QuantizationConfig> kQ4 = QuantizationConfig{64, 4, QuantizationMode::Affine};

TEST(DraftDecoderPadId, RulesInOrder) {
  // Both histograms sum to 100, so a count is also a percentage: 40 just reaches the required
  // share and 39 just misses it.
  const std::map<int32_t, uint64_t> forty_of_100 = {{7, 40}, {9, 35}, {3, 25}};
  const std::map<int32_t, uint64_t> thirty_nine_of_100 = {{7, 39}, {9, 35}, {3, 26}};
  const std::map<int32_t, uint64_t> one_id_63 = {{5, 63}};
  const std::map<int32_t, uint64_t> empty;
  struct Case {
    const char* name;
    std::optional<int32_t> override_id;
    std::optional<QuantizationConfig> quantization;
    const std::map<int32_t, uint64_t>* counts;
    uint64_t observed;
    std::optional<int32_t> expected;
  };
  // Each row isolates one rule. With 63 observations a single id holds the whole histogram and is
  // still refused, so the minimum of 64 applies apart from the share. A group size of 0
  // disqualifies the 4-bit rule, and the histogram then picks 7.
  const std::vector<Case> cases = {
      {"override beats everything", -3, kQ4, &forty_of_100, 100, -3},
      {"4-bit affine", std::nullopt, kQ4, &thirty_nine_of_100, 100, 32},
      {"4-bit affine group 0 is not", std::nullopt, QuantizationConfig{0, 4, QuantizationMode::Affine},
       &forty_of_100, 100, 7},
      {"63 observations", std::nullopt, kMxfp8, &one_id_63, 63, std::nullopt},
      {"64 observations", std::nullopt, kMxfp8, &one_id_63, 64, 5},
      {"empty histogram", std::nullopt, kMxfp8, &empty, 100, std::nullopt},
      {"40 of 100", std::nullopt, kMxfp8, &forty_of_100, 100, 7},
      {"39 of 100", std::nullopt, kMxfp8, &thirty_nine_of_100, 100, std::nullopt},
      {"no configuration", std::nullopt, std::nullopt, &forty_of_100, 100, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(choose_spec_pad_token_id(c.override_id, c.quantization, *c.counts, c.observed), c.expected)
        << c.name;
  }
}

TEST(DraftDecoderPadId, TiesTakeTheSmallestIdWhateverTheOrder) {
  std::unordered_map<int32_t, uint64_t> counts;
  for (int32_t id : {900, 17, 4000, 3, 250}) counts[id] = 20;  // 5 ids, 20 each: all tied
  // Ids 3 and 17 now tie at 40, and the total passed below is 100, so both reach the share.
  // Iteration order of an unordered_map is unspecified, so the smaller id must win by comparison,
  // not by being met first.
  counts[3] = 40;
  counts[17] = 40;
  EXPECT_EQ(choose_spec_pad_token_id(std::nullopt, kMxfp8, counts, 100), 3);
}

TEST(DraftDecoderPadId, ObservationCountsIdsAndSaturates) {
  std::unordered_map<int32_t, uint64_t> counts;
  uint64_t observed = 0;
  const std::vector<int32_t> ids = {5, 5, 9};
  // With the flag false neither the map nor the total changes, even though ids are given.
  observe_generated_ids(counts, observed, false, ids);
  EXPECT_TRUE(counts.empty());
  EXPECT_EQ(observed, 0u);
  observe_generated_ids(counts, observed, true, std::span<const int32_t>());
  EXPECT_EQ(observed, 0u);
  observe_generated_ids(counts, observed, true, ids);
  EXPECT_EQ(counts[5], 2u);
  EXPECT_EQ(counts[9], 1u);
  EXPECT_EQ(observed, 3u);
  // Three more ids would wrap the total round to 1; it has to stop at UINT64_MAX while the counts
  // per id go on, 2 + 2 = 4 for id 5.
  observed = UINT64_MAX - 1;
  observe_generated_ids(counts, observed, true, ids);
  EXPECT_EQ(observed, UINT64_MAX);
  EXPECT_EQ(counts[5], 4u);
}

TEST(DraftDecoderTrace, LineText) {
  SpeculativeTrace t{12, -1, 4, 2, {32, 32, 7, 9}, 40};
  EXPECT_EQ(speculative_trace_line(t),
            "{\"verify\":{\"pos\":12,\"pending\":-1,\"draft\":4,\"accepted\":2,"
            "\"out\":[32, 32, 7, 9],\"caches\":40}}\n");
  // Without ids the list is written as an empty pair of brackets, so the line stays valid JSON.
  t.next_ids.clear();
  EXPECT_EQ(speculative_trace_line(t),
            "{\"verify\":{\"pos\":12,\"pending\":-1,\"draft\":4,\"accepted\":2,\"out\":[],\"caches\":40}}\n");
}

// A file that cannot be opened reads as an empty string, so absence has to be tested separately
// with exists.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DraftDecoderTrace, AppendsToTheTrimmedPathOnlyWhenSwitchedOn) {
  draft_test::TempDir dir;
  const auto file = dir / "hist.jsonl";
  const SpeculativeTrace t{1, 2, 3, 1, {4, 5, 6}, 0};
  ::setenv("KELVO_DARSK_TOKEN_HISTOGRAM_FILE", ("  " + file.string() + "\t").c_str(), 1);
  ::unsetenv("KELVO_DARSK_SPEC_TRACE");
  // The path alone is not enough: with the trace switch unset no file is even created.
  append_speculative_trace(t);
  EXPECT_FALSE(std::filesystem::exists(file));
  ::setenv("KELVO_DARSK_SPEC_TRACE", " On ", 1);
  // The switch is looked up again on this call, and its value counts despite the blanks and the
  // capital letter. The second call must add a line, not truncate the first.
  append_speculative_trace(t);
  append_speculative_trace(t);
  EXPECT_EQ(read_all(file), speculative_trace_line(t) + speculative_trace_line(t));

  ::setenv("KELVO_DARSK_TOKEN_HISTOGRAM_FILE", (dir / "missing-dir" / "x").c_str(), 1);
  append_speculative_trace(t);  // unwritable: ignored
  ::setenv("KELVO_DARSK_TOKEN_HISTOGRAM_FILE", "   ", 1);
  // A path of blanks trims to nothing, and the call must not fall back to the file used earlier.
  append_speculative_trace(t);
  ::unsetenv("KELVO_DARSK_TOKEN_HISTOGRAM_FILE");
  ::unsetenv("KELVO_DARSK_SPEC_TRACE");
  EXPECT_EQ(read_all(file), speculative_trace_line(t) + speculative_trace_line(t));
}

}  // namespace
}  // namespace mlx_voxtral_realtime::darsk_backend
