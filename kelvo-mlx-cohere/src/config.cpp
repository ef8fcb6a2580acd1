/*
 * Reads a checkpoint's config.json into a ModelConfig and refuses values the runtime cannot use.
 * load reads the file and checks its encoding, then passes the text to parse. parse builds the
 * JSON tree, lets read_model fill the nested records through one reader per record, and only then
 * tests the values, first the fixed sample rate and quantization, then the limits in check_sizes.
 * One JsonDoc over the same text goes down through the readers for their error reports. The first
 * stage that fails ends the parse, so a caller gets a config only after all the tests have passed.
 */
#include "kelvo_mlx_cohere/config.h"

#include "json_fields.h"
#include "kelvo/json_decode.h"
#include "kelvo/utf8.h"
#include "kelvo/file_io.h"
#include "kelvo/json.h"
#include "kelvo_mlx_cohere/tokenizer.h"
#include "model_files.h"

namespace kelvo_mlx_cohere::config {
namespace {

// The shortest usable decoder holds the prompt and one token per encoder frame of a chunk.
// Changing one constant alone stops the build here. The message in check_sizes spells out the 9
// tokens and 35 s as text, so it has to be updated by hand along with them.
static_assert(kMinSequenceLength == tokenizer::kPromptLength + kChunkEncoderFrames);

using detail::FieldSpec;
using detail::JsonDoc;
using kelvo::Json;

// A nested record as a field.
template <typename Reader>
FieldSpec record_field(std::string_view key, Reader read) {
  // The reader usually captures doc and its target record by reference, so both must outlive the
  // read_object call that receives this spec.
  return FieldSpec{key, true, read};
}

// The table only ties keys to members. Limits on the width, the kernel and the feed-forward
// product come later in check_sizes, once the values they are compared with have been read too.
kelvo::Status read_encoder(const Json& v, JsonDoc& doc, EncoderConfig& c) {
  return detail::read_object(
      v, "struct EncoderConfig", doc,
      {detail::u64_field("d_model", c.d_model, doc), detail::u64_field("n_layers", c.n_layers, doc),
       detail::u64_field("n_heads", c.n_heads, doc),
       detail::u64_field("ff_expansion_factor", c.ff_expansion_factor, doc),
       detail::u64_field("conv_kernel_size", c.conv_kernel_size, doc),
       detail::u64_field("subsampling_factor", c.subsampling_factor, doc),
       detail::u64_field("subsampling_conv_channels", c.subsampling_conv_channels, doc),
       detail::u64_field("feat_in", c.feat_in, doc),
       detail::u64_field("pos_emb_max_len", c.pos_emb_max_len, doc)});
}

// Neither the head count nor the layer count is judged in this file. TransformerDecoder::load
// refuses heads that do not divide hidden_size, and a num_layers that differs from what the
// weights hold.
kelvo::Status read_decoder(const Json& v, JsonDoc& doc, DecoderConfig& c) {
  return detail::read_object(v, "struct DecoderConfig", doc,
                             {detail::u64_field("hidden_size", c.hidden_size, doc),
                              detail::u64_field("inner_size", c.inner_size, doc),
                              detail::u64_field("num_attention_heads", c.num_attention_heads, doc),
                              detail::u64_field("num_layers", c.num_layers, doc),
                              detail::u64_field("max_sequence_length", c.max_sequence_length, doc),
                              detail::text_field("hidden_act", c.hidden_act, doc)});
}

// The decoder's settings sit one level deeper than the encoder's, which is why check_sizes names
// them as transf_decoder.config_dict.
kelvo::Status read_transf_decoder(const Json& v, JsonDoc& doc, TransfDecoderConfig& c) {
  return detail::read_object(
      v, "struct TransfDecoderConfig", doc,
      {record_field("config_dict", [&](const Json& j) { return read_decoder(j, doc, c.config_dict); })});
}

kelvo::Status read_head(const Json& v, JsonDoc& doc, HeadConfig& c) {
  return detail::read_object(v, "struct HeadConfig", doc,
                             {detail::u64_field("hidden_size", c.hidden_size, doc),
                              detail::u64_field("num_classes", c.num_classes, doc),
                              detail::bool_field("log_softmax", c.log_softmax, doc)});
}

// window and normalize are taken as plain text. The front end gives them meaning: a window name it
// does not know becomes Hann, and a normalize other than per_feature means no normalisation.
kelvo::Status read_preprocessor(const Json& v, JsonDoc& doc, PreprocessorConfig& c) {
  return detail::read_object(
      v, "struct PreprocessorConfig", doc,
      {detail::u64_field("sample_rate", c.sample_rate, doc), detail::u64_field("features", c.features, doc),
       detail::u64_field("n_fft", c.n_fft, doc), detail::f64_field("window_size", c.window_size, doc),
       detail::f64_field("window_stride", c.window_stride, doc), detail::text_field("window", c.window, doc),
       detail::text_field("normalize", c.normalize, doc), detail::f64_field("dither", c.dither, doc),
       detail::bool_field("log", c.log, doc), detail::u64_field("pad_to", c.pad_to, doc, false),
       detail::f32_field("pad_value", c.pad_value, doc, false),
       detail::f32_field("preemph", c.preemph, doc, false),
       detail::f32_field("log_zero_guard_value", c.log_zero_guard_value, doc, false)});
}

kelvo::Status read_mode(const Json& v, JsonDoc& doc, QuantizationMode& mode) {
  // The type is tested first because get_ref needs the value to hold a string.
  if (!v.is_string()) return doc.at_here(kelvo::invalid_type(v, "enum QuantizationMode"));
  if (v.get_ref<const std::string&>() != "affine") {
    return doc.at_here(
        kelvo::Error::msg("unknown variant " + kelvo::quote_excerpt(v.get_ref<const std::string&>()) +
                          ", expected `affine`"));
  }
  // Written only on success, so a refused variant leaves the caller's mode as it was.
  mode = QuantizationMode::Affine;
  return kelvo::ok_status();
}

kelvo::Status read_quantization(const Json& v, JsonDoc& doc, QuantizationConfig& c) {
  return detail::read_object(
      v, "struct QuantizationConfig", doc,
      {detail::i32_field("bits", c.bits, doc), detail::i32_field("group_size", c.group_size, doc),
       record_field("mode", [&](const Json& j) { return read_mode(j, doc, c.mode); })});
}

// The sample rate occurs both here and in the preprocessor record. parse checks this one, and
// AudioFrontend::from_weights checks the other.
kelvo::Status read_model(const Json& v, JsonDoc& doc, ModelConfig& c) {
  return detail::read_object(
      v, "struct ModelConfig", doc,
      {record_field("encoder", [&](const Json& j) { return read_encoder(j, doc, c.encoder); }),
       record_field("transf_decoder",
                    [&](const Json& j) { return read_transf_decoder(j, doc, c.transf_decoder); }),
       record_field("head", [&](const Json& j) { return read_head(j, doc, c.head); }),
       record_field("preprocessor", [&](const Json& j) { return read_preprocessor(j, doc, c.preprocessor); }),
       record_field("quantization", [&](const Json& j) { return read_quantization(j, doc, c.quantization); }),
       detail::u64_field("vocab_size", c.vocab_size, doc),
       detail::f64_field("max_audio_clip_s", c.max_audio_clip_s, doc),
       detail::u64_field("sample_rate", c.sample_rate, doc),
       detail::text_list_field("supported_languages", c.supported_languages, doc)});
}

// A size above what the runtime can use, named by its key.
kelvo::Error above(std::string_view key, uint64_t value, uint64_t limit, std::string_view what) {
  // A vocab_size of 70000 against a limit of 65536 would read "vocab_size 70000 is above the 65536
  // tokens the runtime can use", so what has to continue the sentence after the number.
  return kelvo::Error::msg(std::string(key) + " " + std::to_string(value) + " is above the " +
                           std::to_string(limit) + " " + std::string(what));
}

// Needs a fully read config, since several tests compare fields of different records. These are
// mostly upper limits: a zero width or n_fft passes here and is refused where it is used, by
// AudioFrontend::from_weights or TransformerDecoder::load.
kelvo::Status check_sizes(const ModelConfig& c) {
  const PreprocessorConfig& p = c.preprocessor;
  const DecoderConfig& d = c.transf_decoder.config_dict;
  if (p.n_fft > kMaxFftLength) return above("preprocessor.n_fft", p.n_fft, kMaxFftLength, "the front end can use");
  if (p.features != kMelFeatures) {
    return kelvo::Error::msg("preprocessor.features " + std::to_string(p.features) + " is not the " +
                             std::to_string(kMelFeatures) + " mel features the encoder reads");
  }
  // Together with the test above, this also holds feat_in to kMelFeatures.
  if (c.encoder.feat_in != p.features) {
    return kelvo::Error::msg("encoder.feat_in " + std::to_string(c.encoder.feat_in) + " is not preprocessor.features " +
                             std::to_string(p.features));
  }
  // Written as a negated comparison so that NaN is refused as well. A negative value passes, and
  // the front end treats it as no noise.
  if (!(p.dither <= 1.0)) return kelvo::Error::msg("preprocessor.dither is above 1, noise louder than any audio");
  if (c.encoder.d_model > kMaxModelWidth) {
    return above("encoder.d_model", c.encoder.d_model, kMaxModelWidth, "widths the runtime can use");
  }
  if (d.hidden_size > kMaxModelWidth) {
    return above("transf_decoder.config_dict.hidden_size", d.hidden_size, kMaxModelWidth,
                 "widths the runtime can use");
  }
  uint64_t ff = 0;
  // The product is tested for wrapping as well as for size. Without that, a factor of 2^63 with an
  // even width would wrap to 0 and look acceptable.
  if (__builtin_mul_overflow(c.encoder.ff_expansion_factor, c.encoder.d_model, &ff) || ff > kMaxFeedForwardWidth) {
    return kelvo::Error::msg("encoder.ff_expansion_factor " + std::to_string(c.encoder.ff_expansion_factor) +
                             " gives a feed-forward width above the " + std::to_string(kMaxFeedForwardWidth) +
                             " the runtime can use");
  }
  if (c.encoder.conv_kernel_size > kMaxConvKernel) {
    return above("encoder.conv_kernel_size", c.encoder.conv_kernel_size, kMaxConvKernel,
                 "frames a kernel can span");
  }
  if (d.inner_size > kMaxFeedForwardWidth) {
    return above("transf_decoder.config_dict.inner_size", d.inner_size, kMaxFeedForwardWidth,
                 "widths the runtime can use");
  }
  if (c.vocab_size > kMaxVocabulary) {
    return above("vocab_size", c.vocab_size, kMaxVocabulary, "tokens the runtime can use");
  }
  if (d.max_sequence_length > kMaxSequenceLength) {
    return above("transf_decoder.config_dict.max_sequence_length", d.max_sequence_length, kMaxSequenceLength,
                 "positions the decoder can use");
  }
  // step_batch refuses positions at or past max_sequence_length, so a shorter table would stop
  // decoding before a full chunk is written out.
  if (d.max_sequence_length < kMinSequenceLength) {
    return kelvo::Error::msg("transf_decoder.config_dict.max_sequence_length " + std::to_string(d.max_sequence_length) +
                             " is below the " + std::to_string(kMinSequenceLength) +
                             " positions a 35 s chunk needs: the 9-token prompt and a token per encoder frame");
  }
  return kelvo::ok_status();
}

}  // namespace

kelvo::Result<ModelConfig> ModelConfig::parse(std::string_view text) {
  constexpr const char* kInvalid = "invalid Cohere config.json";
  kelvo::JsonParseResult parsed = kelvo::parse_json_strict(text);
  if (!parsed.ok) return kelvo::Error::msg(parsed.error.message).context(kInvalid);
  ModelConfig config;
  JsonDoc doc(text);
  // Must come before the tests below, which would otherwise judge unfilled fields.
  if (kelvo::Status st = read_model(parsed.value, doc, config); !st.ok()) {
    return std::move(st).error().context(kInvalid);
  }
  // The front end turns seconds into samples with a constant 16000, so another rate would give
  // wrong window and stride lengths.
  if (config.sample_rate != 16000) {
    return kelvo::Error::msg("config.json sample_rate is " + std::to_string(config.sample_rate))
        .context("Cohere checkpoint must use 16kHz audio");
  }
  // Both numbers must match, so 6 bits with groups of 32 is refused. The mode needs no test here
  // because read_mode accepts affine alone.
  if (config.quantization.bits != 6 || config.quantization.group_size != 64) {
    return kelvo::Error::msg("config.json quantization.bits is " + std::to_string(config.quantization.bits) +
                             " and quantization.group_size " + std::to_string(config.quantization.group_size))
        .context("checkpoint must use MLX affine 6-bit group-64 weights");
  }
  if (kelvo::Status st = check_sizes(config); !st.ok()) return std::move(st).error().context(kInvalid);
  return config;
}

kelvo::Result<ModelConfig> ModelConfig::load(const std::filesystem::path& model_dir) {
  const std::filesystem::path path = model_dir / "config.json";
  // Prepared up front because a failed read and bad UTF-8 share it. Errors from parse carry their
  // own context and do not name the path.
  const std::string shown = "cannot read " + kelvo::display_path(path);
  auto text = kelvo::read_regular_file(path, detail::kMaxConfigBytes);
  if (!text.ok()) return std::move(text).error().context(shown);
  // Checked before parsing, so a wrongly encoded file is reported as unreadable and not as a JSON
  // syntax error.
  if (!kelvo::is_valid_utf8(*text)) return kelvo::Error::msg("stream did not contain valid UTF-8").context(shown);
  return parse(*text);
}

}  // namespace kelvo_mlx_cohere::config
