/*
 * Turns prepared audio chunks into decoded text, either singly through the backend or around a
 * batch run by the caller. decode_job_with_voice_and_cap prepares a planned job and passes it to
 * decode_prepared. For a batch, batch_inputs picks the samples to send and pair_batch_results
 * matches the readings to their chunks. Both skip silent chunks by the same test, so they must be
 * given the same group in the same order.
 */
#include "libkelvo_core/refined_chunk/chunk_decode.h"

#include <utility>

#include "libkelvo_core/refined_chunk/language_catalog.h"

namespace libkelvo_core::refined_chunk {

namespace rt = kelvo_mlx_cohere::runtime;

rt::TranscribeOptions chunk_reading_options(std::string_view language, uint64_t max_tokens) {
  rt::TranscribeOptions options;
  options.language = std::string(language);
  options.max_new_tokens = max_tokens;
  options.punctuation = true;
  options.tail_pad = false;
  return options;
}

kelvo::Result<DecodedChunk> decode_prepared(CohereBackend& runtime, PreparedChunk prepared,
                                            std::string_view language, uint64_t max_tokens) {
  // Silent chunks are answered before the language check, so they neither run the model nor fail
  // on an unsupported language.
  if (prepared.silent) return decoded_from_reading(prepared, std::nullopt);
  if (!is_supported_language(language)) {
    return kelvo::Error::msg("unsupported Cohere language " + std::string(language));
  }
  auto reading = runtime.transcribe_pcm16_with_options(prepared.samples, 16000, true, max_tokens,
                                                       chunk_reading_options(language, max_tokens));
  if (!reading.ok()) return std::move(reading).error().context("Cohere chunk decode failed");
  return decoded_from_reading(prepared, *reading);
}

kelvo::Result<DecodedChunk> decode_job_with_voice_and_cap(CohereBackend& runtime,
                                                          std::span<const int16_t> pcm, const ChunkJob& job,
                                                          VoiceVerdict verdict, bool tail_cap_on,
                                                          uint64_t tail_cap, float rms_floor,
                                                          std::string_view language, uint64_t max_tokens) {
  KELVO_ASSIGN_OR_RETURN(PreparedChunk prepared, prepare_chunk_with_voice_and_cap(
                                                     pcm, job, verdict, tail_cap_on, tail_cap, rms_floor));
  return decode_prepared(runtime, std::move(prepared), language, max_tokens);
}

std::vector<std::span<const int16_t>> batch_inputs(std::span<const PreparedChunk> group) {
  std::vector<std::span<const int16_t>> inputs;
  for (const PreparedChunk& p : group) {
    // The spans point into the sample buffers of `group`, which must stay alive and unchanged
    // until the batch has run.
    if (!p.silent) inputs.emplace_back(p.samples);
  }
  return inputs;
}

kelvo::Result<std::vector<DecodedChunk>> pair_batch_results(
    std::span<const PreparedChunk> group, std::span<const std::optional<std::string>> readings) {
  std::vector<DecodedChunk> out;
  out.reserve(group.size());
  // Counts readings, not chunks: for a loud, a silent and a loud chunk with readings A and B, the
  // output is A, an empty text, B.
  size_t next = 0;
  for (const PreparedChunk& p : group) {
    if (p.silent) {
      KELVO_ASSIGN_OR_RETURN(DecodedChunk d, decoded_from_reading(p, std::nullopt));
      out.push_back(std::move(d));
      continue;
    }
    if (next >= readings.size()) return kelvo::Error::msg("Cohere batch returned too few chunks");
    // A reading that is present but holds nullopt makes decoded_from_reading fail, and with it the
    // whole batch.
    KELVO_ASSIGN_OR_RETURN(DecodedChunk d, decoded_from_reading(p, readings[next++]));
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace libkelvo_core::refined_chunk
