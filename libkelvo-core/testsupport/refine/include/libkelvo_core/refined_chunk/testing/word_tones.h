// Word-tone recordings for refined-pass tests: one recording drives both the draft fake and
// the refined reader.
//
// A recording is coded audio in the draft fake's format (make_coded_audio): each spoken word is
// a block of whole 1280-sample tokens holding one constant non-zero value, followed by silent
// tokens. The block's magnitude names the word: the draft fake reads it as "w<code>", the
// WordToneReader as the vocabulary word it was made for. Blocks whose magnitude names no word
// (a hum, a click) are loud for the RMS measures but are no speech for VAD masks or readers.
//
// Voice evidence comes from masks: one character per 512-sample frame, 'S' speech, anything
// else not ("__SSSS_").
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo_vad/silero_vad.h"

namespace libkelvo_core::refined_chunk::testing {

inline constexpr size_t kToneTokenSamples = 1280;
inline constexpr size_t kFrameSamples = 512;
inline constexpr int16_t kFirstWordCode = 1000;

// Where one spoken word lies in a recording.
struct WordBlock {
  std::string word;
  uint64_t start = 0;
  uint64_t end = 0;  // exclusive; the block alone, its trailing silence not included
};

// Reads a chunk of word-tone audio back as text.
class WordToneReader {
 public:
  WordToneReader(std::map<int16_t, std::string> words_by_code, size_t block_samples)
      : words_by_code_(std::move(words_by_code)), block_samples_(block_samples) {}

  // Each run of one constant non-zero value whose magnitude names a word gives that word. A run
  // shorter than a whole block gives the word's first characters in proportion to its length,
  // or its last characters when the run starts the chunk (the chunk began inside the word).
  // Words are joined with single spaces.
  std::string read(std::span<const int16_t> samples) const;

 private:
  std::map<int16_t, std::string> words_by_code_;
  size_t block_samples_;
};

class WordToneRecording {
 public:
  explicit WordToneRecording(size_t tokens_per_word = 2, size_t gap_tokens = 1)
      : tokens_per_word_(tokens_per_word), gap_tokens_(gap_tokens) {}

  // Appends the words, each a block followed by the gap.
  void say(const std::vector<std::string>& words);
  // Appends `tokens` silent tokens.
  void pause_tokens(size_t tokens);
  // Appends silence up to `n_samples` samples in all (nothing when the recording is longer).
  void pad_to(size_t n_samples);
  // Appends a non-speech sound of constant `level` (a magnitude that names no word) for
  // `tokens` tokens.
  void hum_tokens(size_t tokens, int16_t level);

  const std::vector<int16_t>& pcm() const { return pcm_; }
  const std::vector<WordBlock>& blocks() const { return blocks_; }
  // The draft fake's code of a word of this recording.
  int16_t code_of(const std::string& word) const;
  WordToneReader reader() const;

  // One character per 512-sample frame covering the recording: 'S' where the frame overlaps a
  // word block, '_' elsewhere; runs of at most `bridge_frames` '_' between two 'S' become 'S'
  // (a detector's hangover over short gaps).
  std::string voice_mask(size_t bridge_frames) const;

 private:
  size_t tokens_per_word_;
  size_t gap_tokens_;
  std::vector<int16_t> pcm_;
  std::vector<WordBlock> blocks_;
  std::map<std::string, int16_t> codes_;
};

// Voice evidence from a mask: frame i covers [start + 512 i, start + 512 (i + 1)), speech with
// probability 0.9 for 'S', else probability 0.1.
std::vector<kelvo_vad::VoiceEvidence> evidence_from_mask(std::string_view mask, uint64_t start_sample = 0);

}  // namespace libkelvo_core::refined_chunk::testing
