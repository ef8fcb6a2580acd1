// Load-time checks of a draft model folder. A folder comes from a download, a copy or a failing
// disk: every number the runtime sizes a loop or an allocation with, and every byte range it
// reads, is checked here against the weights' headers before any tensor data is read, and a
// bad one is an error naming its file and key or tensor.
//
// Pure functions of the files they read; safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "kelvo/result.h"
#include "kelvo_mlx/safetensors.h"
#include "mlx_voxtral_realtime/config.h"
#include "mlx_voxtral_realtime/tekken.h"

namespace mlx_voxtral_realtime::darsk_backend {

// What the runtime takes from the weights once they agree with the configuration.
struct DraftModelShape {
  uint64_t decoder_layers = 0;
  uint64_t encoder_layers = 0;
  int32_t dim = 0;         // decoder width: columns of decoder.tok_embeddings
  int32_t vocab_size = 0;  // rows of decoder.tok_embeddings
  int32_t mel_bins = 0;    // input channels of the encoder's first convolution

  bool operator==(const DraftModelShape&) const = default;
};

// The data section of one safetensors file as the runtime reads it: every tensor's dtype is
// known and its range holds exactly its shape's bytes; the ranges neither overlap nor leave a
// gap, and the last one ends at the end of the file (a header length off by one leaves a byte
// over). Messages name the tensors and the numbers.
kelvo::Status check_safetensors_data_layout(const kelvo_mlx::SafetensorsCatalog& catalog);

// The catalog of one weights file (opened only when it is a regular file) with its layout
// checked. Errors read "failed reading draft model weights {path}: {cause}".
kelvo::Result<kelvo_mlx::SafetensorsCatalog> load_checked_weights_catalog(const std::filesystem::path& path);

// Every weights file of `weights_path` (a single file, or each shard an index names, which must
// lie in the index's folder), each checked as above, as one catalog of all their tensors (for
// shape checks only: the offsets of different shards are not comparable). The runtime's load
// runs this before MLX reads any tensor data.
kelvo::Result<kelvo_mlx::SafetensorsCatalog> load_draft_weights_catalog(const std::filesystem::path& weights_path);

// The weights as above, then the configuration against the tensors: the
// quantisation (bits exactly 4 or 8), the decoder's width, vocabulary, layer count and head
// geometry, each decoder layer's projections and norms, the encoder's 32 layers and its input
// bins. Keys the runtime does not use are not checked; an absent n_layers is left to the
// operations that need it.
kelvo::Result<DraftModelShape> check_draft_model(const std::filesystem::path& weights_path,
                                                 const std::optional<config::ModelConfigSummary>& summary);

// The prompt's special tokens and the end token must be ids of the model's vocabulary.
// `tokenizer_name` names the file in messages.
kelvo::Status check_draft_prompt_ids(const config::TekkenPromptInfo& prompt, const DraftModelShape& shape,
                                     std::string_view tokenizer_name);

// The decoder's tokenizer, read from the same tekken.json, agrees with the model and the prompt
// facts: it turns exactly the model's ids into text, and its end token is the prompt facts' one.
kelvo::Status check_draft_tokenizer(const tekken::Tekkenizer& tokenizer, const config::TekkenPromptInfo& prompt,
                                    const DraftModelShape& shape, std::string_view tokenizer_name);

}  // namespace mlx_voxtral_realtime::darsk_backend
