// A draft model of the real size with random weights, for benchmarks: config.json, tekken.json
// (its "</s>" has an all-zero embedding row, whose logit is never the largest, so greedy runs are
// never cut short by an end token; a model generated before that row was zeroed keeps a random
// one, which wins a step about once in 131,072) and consolidated.safetensors with 4-bit affine
// matrices of group 64 and BF16 scales and biases.
//
// Encoder: 128 mel bins, stem 128 -> 1280 -> 1280 (kernel 3), 32 layers of width 1280 with 32
// query and 32 key/value heads of 64 (query width 2048), feed-forward 5120, downsample 4,
// adapter 5120 -> 3072 -> 3072. Decoder: 26 layers of width 3072, 32 query and 8 key/value
// heads of 128, feed-forward 9216, vocabulary 131072 (head tied to the embeddings), delay
// conditioning of width 32.
//
// With a pad share the model also carries the pad channel of the test support
// (mlx_voxtral_realtime_testsupport/pad_channel.h): greedy decoding emits the streaming pad on about
// that share of the generated tokens of the default pad reference (20 s of speech-like audio with
// pauses between the backend's pads), on its quietest tokens, through silences in long runs and
// between words in short ones; the other ids still follow the audio. Such a model goes into
// <cache>/draft_real_size_padNNN/ (NNN: the share in hundredths) as two shards: a hard link to
// <cache>/draft_real_size_pad_shared.safetensors, every tensor but the one the share changes (the
// adapter's first projection), written once for all shares, and a shard of that tensor.
//
// Written once into <cache>/draft_real_size/ (cache: $XDG_CACHE_HOME/kelvo/bench, else
// ~/.cache/kelvo/bench, or the directory given) through a temporary directory renamed into
// place, so an interrupted run leaves no half model behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kelvo_bench {

std::filesystem::path default_bench_cache_dir();

// Bytes the model's files take (an estimate within a few MB).
uint64_t real_size_draft_model_bytes();

// The model directory, generated first when missing. Nothing (and `why` filled) when the disk
// lacks the room or writing fails.
std::optional<std::filesystem::path> ensure_real_size_draft_model(const std::filesystem::path& cache_dir,
                                                                  std::string* why,
                                                                  std::optional<double> pad_share = std::nullopt);

// Bytes of weights one decoder pass of the real-size model reads: every layer's 4-bit matrices with
// their scales and biases and its two norms, the final norm and the tied head (the whole embedding
// matrix). The delay conditioning is computed once per session, so it is left out.
uint64_t real_size_draft_decoder_pass_bytes();

// Multiply-adds x 2 of the real-size model's streaming encoder over stem frames [first, last)
// (two stem frames per 20 ms): the stem's two convolutions, every layer's products and its
// attention over the sliding window of 240 positions (the frame at position p attends
// min(p + 1, 240) keys), and the adapter once per 4 frames.
double real_size_draft_encoder_flops(uint64_t first, uint64_t last);

}  // namespace kelvo_bench
