// A tiny refined model in the real file formats, for tests of every layer and for
// tools/make-tiny-refined-model (the real weights cannot be had in tests).
//
// The directory holds config.json (every field), tokenizer.model (trained here with
// SentencePiece's own trainer on a small fixed corpus, the 24 protocol tokens as user-defined
// symbols), tokenizer_config.json (their ids read back from the trained model) and
// model.safetensors with every tensor of the Conformer encoder and the transformer decoder: the
// linears and the token embedding 6-bit affine (U32 words, F16 scales and biases; dense F16 on
// request), everything else dense F16. By default the data start is not 4096-aligned.
//
// The successor-chain variant makes greedy decoding say a fixed sentence whatever the audio:
// out_projection and dense_out are zero, so the residual stream is the token embedding plus the
// position row; the embedding row of each chain token is 15.75 x the one-hot of its own slot,
// which dominates the position row (|value| <= 1/sqrt(width)); the head row of succ(t) is the
// one-hot of t's slot. The chain runs from <|nodiarize|> (the prompt's last id) through the
// pieces of the sentence to <|endoftext|>. The self-looping variant returns from the last piece
// to the first and never ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/result.h"

namespace kelvo_testsupport {

// Fixed by the runtime.
inline constexpr int kRefinedMelFeatures = 128;
inline constexpr int kRefinedSubsamplingChannels = 256;

// The sentence the chain variant says.
inline constexpr std::string_view kChainSentence = "the tiny model says hello";

// Deliberately broken variants, each refused somewhere on the way to a loaded model:
//   missing-tensor             a decoder query weight is absent
//   packed-columns             a 6-bit dense_out of input width 1024 has 190 packed columns, not 192
//   i32-linear                 a decoder key weight is I32
//   short-bias                 a decoder value bias is one element short
//   odd-width                  the decoder width is odd (127; its linears are written dense)
//   heads-not-dividing         3 decoder heads for a width of 128
//   widths-without-projection  encoder and decoder widths differ and encoder_decoder_proj is absent
//   4bit-config                config.json says 4 bits
//   no-vi                      tokenizer_config.json has no <|vi|>
inline constexpr std::string_view kRefinedBrokenVariants[] = {"missing-tensor",
                                                              "packed-columns",
                                                              "i32-linear",
                                                              "short-bias",
                                                              "odd-width",
                                                              "heads-not-dividing",
                                                              "widths-without-projection",
                                                              "4bit-config",
                                                              "no-vi"};

struct TinyRefinedModelOptions {
  bool chain = false;
  bool self_loop = false;  // implies chain
  bool dense = false;      // linears and the token embedding dense F16
  bool aligned = false;    // data start on a 4096-byte boundary
  uint64_t seed = 1;
  std::string broken;             // one of kRefinedBrokenVariants, or empty
  std::string not_special_token;  // this protocol token's entry is written without "special"

  // Dimensions (6-bit linears need input widths that are multiples of 64).
  int encoder_width = 64;
  int encoder_layers = 2;
  int encoder_heads = 4;
  int ff_expansion = 4;
  int conv_kernel = 9;
  int decoder_width = 128;
  int decoder_layers = 2;
  int decoder_heads = 4;
  int decoder_inner = 1024;
  int max_sequence_length = 1536;
  int vocab_size = 0;  // 0: the trained tokenizer's size; larger adds embedding and head rows
};

struct TinyRefinedModelInfo {
  std::filesystem::path dir;
  std::filesystem::path weights_path;  // model.safetensors
  uint32_t vocab_size = 0;
  uint64_t data_start = 0;
  size_t tensor_count = 0;
  // Chain variants: <|nodiarize|>, the sentence's pieces, <|endoftext|> (absent when looping),
  // and the text the trained processor decodes the pieces to.
  std::vector<uint32_t> chain_ids;
  std::string expected_text;
  // The tensor a broken variant removed or damaged.
  std::string broken_tensor;
};

// Faults of a whole model folder, each of which a load must refuse with an error of its own (or,
// for the weights that are not finite or zero, the first transcription): hostile sizes in
// config.json, tensors whose shape differs from the configuration, file kinds and sizes no
// reader may take, damaged safetensors layouts, configurations that disagree with the weights,
// and tokenizer files that disagree with each other.
inline constexpr std::string_view kRefinedFolderFaults[] = {
    "max-sequence-length-2^57+1",  // transf_decoder.config_dict.max_sequence_length
    "max-sequence-length-2^31",
    "n-fft-2^64-2",                // preprocessor.n_fft
    "n-fft-2^31",
    "features-2^31",               // preprocessor.features
    "decoder-norm-empty",          // the embedding norm's weight has 0 values
    "decoder-norm-1",              // decoder layer 0's first norm weight has 1 value
    "decoder-norm-64",             // the final norm's bias has 64 of 128 values
    "encoder-norm-1",              // encoder layer 0's output norm bias has 1 value
    "embedding-wider",             // a dense token embedding 256 wide for a 128-wide decoder
    "linear-input-width",          // decoder layer 0's cross-attention key reads 64 values
    "linear-output-width",         // encoder layer 0's query gives 32 values
    "tokenizer-model-directory",
    "config-dev-zero",             // config.json a symbolic link to /dev/zero
    "config-fifo",
    "config-directory",
    "config-symlink-loop",
    "tokenizer-config-dev-zero",
    "tokenizer-config-fifo",
    "tokenizer-config-3gib",       // a sparse 3 GiB tokenizer_config.json
    "weights-missing",             // no model.safetensors
    "weights-7-bytes",             // model.safetensors cut to 7 bytes
    "weights-fifo",                // model.safetensors a FIFO
    "weights-3gib-tail",           // model.safetensors followed by a sparse 3 GiB tail
    "overlapping-ranges",          // a norm's weight given its bias's bytes
    "misaligned-range",            // the embedding norm's bias moved to an odd data offset
    "header-length-short",         // the header length one short: every tensor one byte early
    "encoder-fewer-layers",        // encoder.n_layers 1 for 2 layers of weights
    "decoder-fewer-layers",        // transf_decoder.config_dict.num_layers 1 for 2
    "inner-size-other",            // transf_decoder.config_dict.inner_size 512 for 1024-wide weights
    "conv-kernel-other",           // encoder.conv_kernel_size 7 for 9-wide depthwise kernels
    "vocab-size-other",            // vocab_size and head.num_classes 100 for the trained vocabulary
    "bits-260",                    // quantization.bits 260 (4 in a byte)
    "bits-262",                    // quantization.bits 262 (6 in a byte)
    "special-id-outside",          // <|en|> given the id kRefinedOutsideId
    "nan-weights",                 // the last encoder layer's output norm weight is NaN
    "max-sequence-length-10",      // a decoder of 10 positions: one token after the prompt
    "long-piece",                  // tokenizer.model's piece kRefinedLongPieceId is 120,000 "q"s
    "empty-piece",                 // tokenizer.model's piece kRefinedLongPieceId is empty
    "end-of-text-moved",           // tokenizer_config.json gives <|endoftext|> the last piece's id
    "pieces-all-control",          // every piece of tokenizer.model but <unk> is a control piece
    "pieces-all-special",          // tokenizer_config.json lists every piece as special
    "final-norm-nan",              // the decoder's final norm weight is NaN
    "embedding-scales-inf",        // the token embedding's 6-bit scales are +infinity
    "head-zeros",                  // the output head's weight, scales, biases and bias are 0
};

// The piece "long-piece" makes 120,000 bytes long: SentencePiece's trie build recurses once per
// byte and overflows the loading thread's stack from about 110 KB.
inline constexpr uint32_t kRefinedLongPieceId = 40;
inline constexpr size_t kRefinedLongPieceBytes = 120000;

// The token id "special-id-outside" gives <|en|>.
inline constexpr uint32_t kRefinedOutsideId = 999999;

// Writes the model into `dir` (created when missing).
kelvo::Result<TinyRefinedModelInfo> write_tiny_refined_model(const std::filesystem::path& dir,
                                                             const TinyRefinedModelOptions& options = {});

// Breaks the folder of a tiny model written with the default dimensions by one of
// kRefinedFolderFaults (make-tiny-refined-model --broken takes these names too).
kelvo::Status apply_refined_folder_fault(const TinyRefinedModelInfo& info, std::string_view fault);

// A serialized tokenizer.model taken apart: its pieces (every field 1 of the ModelProto, in order)
// and every other field (trainer, normalizer and denormalizer specs), each as protobuf bytes.
// Concatenated again, rest + pieces is the same model.
struct TokenizerModelParts {
  std::string pieces;
  std::string rest;
};
kelvo::Result<TokenizerModelParts> split_tokenizer_model(std::string_view serialized);

// Rewrites piece `id` of a tokenizer.model to `text`, every other byte of the file kept.
kelvo::Status set_tokenizer_piece(const std::filesystem::path& tokenizer_model, uint32_t id, const std::string& text);

// The tokenizer_config.json text for the protocol tokens of an existing tokenizer.model, with
// `drop` absent and `not_special` written without "special" (tests that vary the file).
kelvo::Result<std::string> tiny_tokenizer_config(const std::filesystem::path& tokenizer_model,
                                                 std::string_view drop = {},
                                                 std::string_view not_special = {});

}  // namespace kelvo_testsupport
