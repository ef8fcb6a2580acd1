// Word-tone speech at an even pace with a forced cut through one word: the chunk before the cut
// reads the first characters of the split word, the chunk after it reads the overlap second
// before the cut, whose last word is the split word read whole.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "libkelvo_core/refined_chunk/chunk_planner.h"
#include "libkelvo_core/refined_chunk/testing/word_tones.h"

namespace libkelvo_core::refined_chunk::testing {

// A word block lasts one token; every word has 6 characters.
inline constexpr uint64_t kCutWordBlock = 1280;
inline constexpr size_t kCutWordChars = 6;

struct ForcedCutSpeech {
  std::vector<std::string> spoken;
  std::vector<int16_t> pcm;
  std::map<int16_t, std::string> words_by_code;
  uint64_t cut = 0;
  uint64_t pace = 0;        // samples from one word's start to the next one's
  uint64_t speech_end = 0;  // the end of the last word

  WordToneReader reader() const { return WordToneReader(words_by_code, kCutWordBlock); }
  // Says the next word at sample `at` (after the last one), growing the recording to the end of
  // its pace.
  void say_at(uint64_t at);
};

// Distinct made-up words of 6 characters, so that only real repetitions match across a seam.
inline std::string cut_word(size_t i) {
  static const char* kSyllables[] = {"ba", "ke", "di", "lo", "mu", "ra", "se", "ti"};
  return std::string(kSyllables[i % 8]) + kSyllables[(i / 8) % 8] + kSyllables[(i / 64) % 8];
}

// Speech up to `cut` and `words_after` words past the split one; the cut leaves `fragment`
// characters (1 to 5) of the split word before it, and the overlap second before the cut holds
// `overlap` words (2 or more), starting between two words. The words keep one pace: the
// earliest that fits the overlap.
inline ForcedCutSpeech forced_cut_speech(size_t fragment, size_t overlap, uint64_t cut, size_t words_after) {
  ForcedCutSpeech s;
  s.cut = cut;
  // Samples of the split word before the cut: the middle of the range that reads `fragment`
  // characters.
  const uint64_t f = (2 * fragment + 1) * kCutWordBlock / (2 * kCutWordChars);
  // The word before the overlap ends by its start; the first word of the overlap starts after it.
  const uint64_t lo = (kForcedOverlapSamples - f + kCutWordBlock + overlap - 1) / overlap;
  const uint64_t hi = (kForcedOverlapSamples - f) / (overlap - 1);
  const uint64_t pace = lo + (hi - lo) / 3;
  const uint64_t split_start = cut - f;
  const size_t before = (split_start - pace / 2) / pace;  // words before the split one, from pace/2
  const size_t n = before + 1 + words_after;
  const uint64_t first = split_start - before * pace;
  s.pace = pace;
  for (size_t i = 0; i < n; ++i) s.say_at(first + i * pace);
  return s;
}

// Fluent speech of `length` samples, about `pace` samples from one word's start to the next,
// whose first forced cut (at kForcedCutSamples) lies `cut_at` samples into one word and whose
// overlap second begins `overlap_at` samples into another (each 0 to kCutWordBlock: 0 is the
// word's start, kCutWordBlock its end). The words between those two are spread evenly over
// the overlap second.
inline ForcedCutSpeech fluent_cut_speech(uint64_t pace, uint64_t cut_at, uint64_t overlap_at,
                                         uint64_t length) {
  ForcedCutSpeech s;
  s.cut = kForcedCutSamples;
  s.pace = pace;
  const uint64_t split_start = kForcedCutSamples - cut_at;
  const uint64_t overlap_word_start = kForcedCutSamples - kForcedOverlapSamples - overlap_at;
  std::vector<uint64_t> starts;
  for (uint64_t at = overlap_word_start % pace; at < overlap_word_start; at += pace) starts.push_back(at);
  const uint64_t span = split_start - overlap_word_start;
  const uint64_t steps = std::max<uint64_t>((span + pace / 2) / pace, 1);
  for (uint64_t i = 0; i < steps; ++i) starts.push_back(overlap_word_start + i * span / steps);
  for (uint64_t at = split_start; at + kCutWordBlock <= length; at += pace) starts.push_back(at);
  for (uint64_t at : starts) s.say_at(at);
  s.pcm.resize(length, 0);
  return s;
}

inline void ForcedCutSpeech::say_at(uint64_t at) {
  const auto code = static_cast<int16_t>(kFirstWordCode + spoken.size());
  spoken.push_back(cut_word(spoken.size()));
  words_by_code[code] = spoken.back();
  pcm.resize(std::max<uint64_t>(pcm.size(), at + pace), 0);
  std::fill(pcm.begin() + static_cast<ptrdiff_t>(at),
            pcm.begin() + static_cast<ptrdiff_t>(at + kCutWordBlock), code);
  speech_end = at + kCutWordBlock;
}

// The spoken words joined with single spaces.
inline std::string spoken_text(const std::vector<std::string>& spoken) {
  std::string out;
  for (const std::string& w : spoken) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace libkelvo_core::refined_chunk::testing
