/*
 * Turns words into audio that can be read back exactly, and describes where the speech lies. A
 * recording gives each distinct word its own sample value and appends a constant block per word;
 * its reader finds runs of equal samples and maps them back. The block positions kept along the
 * way let voice_mask draw the speech frames, which evidence_from_mask turns into voice evidence.
 */
#include "libkelvo_core/refined_chunk/testing/word_tones.h"

#include <cstdlib>
#include <stdexcept>

#include "libkelvo_core/session/testing/fake_draft_backend.h"

namespace libkelvo_core::refined_chunk::testing {

// say computes block positions with one constant while make_coded_audio lays out the samples, so
// the two sizes must agree.
static_assert(kToneTokenSamples == session::testing::kTokenSamples);

std::string WordToneReader::read(std::span<const int16_t> samples) const {
  std::string out;
  for (size_t i = 0; i < samples.size();) {
    const int16_t value = samples[i];
    size_t j = i + 1;
    while (j < samples.size() && samples[j] == value) ++j;
    const size_t run = j - i;
    const bool starts_chunk = i == 0;
    i = j;
    if (value == 0) continue;
    auto it = words_by_code_.find(static_cast<int16_t>(std::abs(value)));
    if (it == words_by_code_.end()) continue;
    const std::string& word = it->second;
    std::string heard = word;
    // A short run yields a matching share of the letters. With blocks of 2560 samples, 1280
    // samples of "harbor" give 3 letters: "bor" at the start of the span, where the word's
    // beginning was cut off, and "har" elsewhere.
    if (run < block_samples_) {
      const size_t n = word.size() * run / block_samples_;
      heard = starts_chunk ? word.substr(word.size() - n) : word.substr(0, n);
    }
    if (heard.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out += heard;
  }
  return out;
}

int16_t WordToneRecording::code_of(const std::string& word) const {
  auto it = codes_.find(word);
  if (it == codes_.end()) throw std::invalid_argument("word not in the recording: " + word);
  return it->second;
}

void WordToneRecording::say(const std::vector<std::string>& words) {
  std::vector<int16_t> codes;
  for (const std::string& w : words) {
    // A repeated word keeps its code; the third distinct word gets kFirstWordCode + 2.
    auto [it, added] = codes_.try_emplace(w, static_cast<int16_t>(kFirstWordCode + codes_.size()));
    codes.push_back(it->second);
  }
  const std::vector<int16_t> audio = session::testing::make_coded_audio(codes, tokens_per_word_, gap_tokens_);
  const uint64_t base = pcm_.size();
  const uint64_t step = (tokens_per_word_ + gap_tokens_) * kToneTokenSamples;
  for (size_t k = 0; k < words.size(); ++k) {
    // The end leaves out the gap. With 2 word tokens and 1 gap token of 1280 samples, the second
    // word spans base + 3840 to base + 6400.
    blocks_.push_back(WordBlock{words[k], base + k * step, base + k * step + tokens_per_word_ * kToneTokenSamples});
  }
  pcm_.insert(pcm_.end(), audio.begin(), audio.end());
}

void WordToneRecording::pause_tokens(size_t tokens) { pcm_.insert(pcm_.end(), tokens * kToneTokenSamples, 0); }

void WordToneRecording::pad_to(size_t n_samples) {
  if (pcm_.size() < n_samples) pcm_.resize(n_samples, 0);
}

void WordToneRecording::hum_tokens(size_t tokens, int16_t level) {
  // Adds no word block, so voice_mask does not mark a hum as speech.
  pcm_.insert(pcm_.end(), tokens * kToneTokenSamples, level);
}

WordToneReader WordToneRecording::reader() const {
  std::map<int16_t, std::string> words;
  for (const auto& [word, code] : codes_) words.emplace(code, word);
  return WordToneReader(std::move(words), tokens_per_word_ * kToneTokenSamples);
}

std::string WordToneRecording::voice_mask(size_t bridge_frames) const {
  const size_t n_frames = (pcm_.size() + kFrameSamples - 1) / kFrameSamples;
  std::string mask(n_frames, '_');
  for (const WordBlock& b : blocks_) {
    // A frame that a word only partly covers still counts as speech.
    for (uint64_t f = b.start / kFrameSamples; f * kFrameSamples < b.end && f < n_frames; ++f) mask[f] = 'S';
  }
  size_t last_speech = std::string::npos;
  for (size_t f = 0; f < n_frames; ++f) {
    if (mask[f] != 'S') continue;
    // With bridge_frames 2, speech at frames 3 and 6 is joined, but at 3 and 7 it is not.
    if (last_speech != std::string::npos && f - last_speech - 1 <= bridge_frames) {
      for (size_t g = last_speech + 1; g < f; ++g) mask[g] = 'S';
    }
    last_speech = f;
  }
  return mask;
}

std::vector<kelvo_vad::VoiceEvidence> evidence_from_mask(std::string_view mask, uint64_t start_sample) {
  std::vector<kelvo_vad::VoiceEvidence> frames;
  frames.reserve(mask.size());
  for (size_t i = 0; i < mask.size(); ++i) {
    const bool speech = mask[i] == 'S';
    const uint64_t start = start_sample + i * kFrameSamples;
    frames.push_back(kelvo_vad::VoiceEvidence{start, start + kFrameSamples, speech ? 0.9f : 0.1f, speech});
  }
  return frames;
}

}  // namespace libkelvo_core::refined_chunk::testing
