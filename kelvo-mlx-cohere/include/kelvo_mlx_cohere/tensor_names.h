// The refined model's tensor names, kept in one place: the weight files name every tensor by its
// module prefix followed by ".weight", ".bias" (dense) or ".weight", ".scales", ".biases" (6-bit).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelvo_mlx_cohere::tensor_names {

// Subsampling: conv2d entries (weights channels-last [out, kh, kw, in/groups]).
inline constexpr std::array<int, 5> kPreEncodeConvIndices = {0, 2, 3, 5, 6};
inline std::string pre_encode_conv(int index) { return "encoder.pre_encode.conv." + std::to_string(index); }
inline constexpr std::string_view kPreEncodeOut = "encoder.pre_encode.out";
// Present only when the encoder and decoder widths differ.
inline constexpr std::string_view kEncoderDecoderProj = "encoder_decoder_proj";

// "encoder.layers.{i}"; within it:
inline constexpr std::string_view kEncoderLayers = "encoder.layers.";
inline std::string encoder_layer(size_t i) { return std::string(kEncoderLayers) + std::to_string(i); }
inline constexpr std::array<std::string_view, 2> kEncoderFeedForwards = {"feed_forward1", "feed_forward2"};
inline constexpr std::array<std::string_view, 2> kFeedForwardLinears = {"linear1", "linear2"};
inline constexpr std::string_view kSelfAttention = "self_attn";
inline constexpr std::array<std::string_view, 5> kSelfAttentionLinears = {"linear_q", "linear_k", "linear_v",
                                                                          "linear_pos", "linear_out"};
inline constexpr std::array<std::string_view, 2> kPositionBiases = {"pos_bias_u",
                                                                    "pos_bias_v"};  // [heads, dk]
inline constexpr std::string_view kConv = "conv";
// Dense tensors under "{layer}.conv.", in load order (conv1d weights [out, kernel, in/groups]).
inline constexpr std::array<std::string_view, 10> kConvTensors = {
    "pointwise_conv1.weight", "pointwise_conv1.bias", "depthwise_conv.weight",   "depthwise_conv.bias",
    "batch_norm.weight",      "batch_norm.bias",      "batch_norm.running_mean", "batch_norm.running_var",
    "pointwise_conv2.weight", "pointwise_conv2.bias"};
inline constexpr std::array<std::string_view, 5> kEncoderNorms = {
    "norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"};

// Decoder.
inline constexpr std::string_view kTokenEmbedding = "transf_decoder.embedding.token_embedding";
inline constexpr std::string_view kEmbeddingNorm = "transf_decoder.embedding.layer_norm";
inline constexpr std::string_view kFinalNorm = "transf_decoder.decoder.final_layer_norm";
inline constexpr std::string_view kHead = "log_softmax.mlp.layer0";
// "transf_decoder.decoder.layers.{i}"; within it:
inline constexpr std::string_view kDecoderLayers = "transf_decoder.decoder.layers.";
inline std::string decoder_layer(size_t i) { return std::string(kDecoderLayers) + std::to_string(i); }
inline constexpr std::array<std::string_view, 3> kDecoderNorms = {"layer_norm_1", "layer_norm_2",
                                                                  "layer_norm_3"};
inline constexpr std::string_view kSelfAttentionBlock = "first_sub_layer";
inline constexpr std::string_view kCrossAttentionBlock = "second_sub_layer";
inline constexpr std::array<std::string_view, 4> kAttentionLinears = {"query_net", "key_net", "value_net",
                                                                      "out_projection"};
inline constexpr std::string_view kFeedForwardBlock = "third_sub_layer";
inline constexpr std::array<std::string_view, 2> kDecoderFeedForwardLinears = {"dense_in", "dense_out"};

}  // namespace kelvo_mlx_cohere::tensor_names
