// Decoding of prepared chunks by the refined model: one chunk at a time (background decoding,
// the stop's serial path) or the non-silent chunks of a group in one batch (the stop's
// parallel path). A silent chunk never reaches the model.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/result.h"
#include "kelvo_mlx_cohere/runtime/backend.h"
#include "libkelvo_core/refined_chunk/chunk_prepare.h"
#include "libkelvo_core/refined_chunk/recording_chunks.h"

namespace libkelvo_core::refined_chunk {

using kelvo_mlx_cohere::runtime::CohereBackend;

// The options of a chunk's reading: `language`, a cap of `max_tokens`, punctuation, no tail
// pad.
kelvo_mlx_cohere::runtime::TranscribeOptions chunk_reading_options(std::string_view language,
                                                                   uint64_t max_tokens);

// Sends `prepared` to the runtime in `language` with a cap of `max_tokens` and returns its
// decoded chunk (decoded_from_reading). Errors: "unsupported Cohere language <language>" (not a
// catalog code), "Cohere chunk decode failed" over the runtime's error, and those of
// decoded_from_reading. A silent chunk gives its empty text without a model call or a check.
kelvo::Result<DecodedChunk> decode_prepared(CohereBackend& runtime, PreparedChunk prepared,
                                            std::string_view language, uint64_t max_tokens);

// prepare_chunk_with_voice_and_cap, then decode_prepared; a preparation error is returned as is.
kelvo::Result<DecodedChunk> decode_job_with_voice_and_cap(CohereBackend& runtime,
                                                          std::span<const int16_t> pcm, const ChunkJob& job,
                                                          VoiceVerdict verdict, bool tail_cap_on,
                                                          uint64_t tail_cap, float rms_floor,
                                                          std::string_view language, uint64_t max_tokens);

// The samples of the non-silent chunks of a group, in order: the input of one batch call.
std::vector<std::span<const int16_t>> batch_inputs(std::span<const PreparedChunk> group);

// Matches a batch's readings to the group: a silent chunk takes no reading and gives its empty
// text; each other chunk takes the next reading under decoded_from_reading's rules. Fails with
// "Cohere batch returned too few chunks" when the readings run out.
kelvo::Result<std::vector<DecodedChunk>> pair_batch_results(
    std::span<const PreparedChunk> group, std::span<const std::optional<std::string>> readings);

}  // namespace libkelvo_core::refined_chunk
