/*
 * Reads a model's JSON configuration and its tekken.json into plain values, and derives the delay
 * and audio padding of a realtime run. Configuration text is parsed strictly and walked against
 * static key tables that check types and ranges; only then does the summary pick its fields, each
 * from an ordered list of alternative key paths. The picking step reports no faults itself, so it
 * depends on that check having passed. Quantization settings are taken from the finished summary.
 * For tekken.json, ambiguous special tokens are refused first, then the tokens the prompt needs
 * are looked up.
 */
#include "mlx_voxtral_realtime/config.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string_view>

#include "json_decode.h"
#include "kelvo/utf8.h"
#include "mlx_voxtral_realtime/streaming.h"

namespace mlx_voxtral_realtime::config {
namespace {

using detail::member;
using kelvo::Json;

// ---- NumberField helpers

std::optional<uint64_t> float_to_u64(double v) {
  if (!(v >= 0.0)) return std::nullopt;  // negative or NaN
  // The bound is 2^64, which a double holds exactly, while the largest uint64_t is not
  // representable. Casting anything from there up, infinity included, would be undefined, so it
  // saturates. Below it the cast drops the fraction: 3.9 gives 3.
  if (v >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

// Decimal and exponent forms, infinities and NaN; no whitespace, no hexadecimal.
template <typename F>
std::optional<F> parse_float_text(const std::string& text) {
  // strtod converts nothing in an empty text and leaves `end` at its start, which is also its end,
  // so without this test "" would pass as 0.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // The C parsers skip leading white space and read hexadecimal such as "0x10"; this filter
    // keeps both out. The letters in the list are there for "inf", "infinity" and "nan", and
    // misspelt mixtures of them fail at the end-pointer test below.
    const bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' || c == 'e' ||
                    c == 'E' || std::string_view("infinityINFINITYnaNAN").find(c) != std::string_view::npos;
    if (!ok) return std::nullopt;
  }
  errno = 0;
  char* end = nullptr;
  F v;
  // A float is parsed directly rather than through double, so the text is rounded once. Too large
  // a number comes back as infinity, not as a failure, so callers that need a finite value must
  // test for it.
  if constexpr (std::is_same_v<F, float>) {
    v = std::strtof(text.c_str(), &end);
  } else {
    v = std::strtod(text.c_str(), &end);
  }
  // The whole text must be consumed: for "1.5.2" the parser stops at the second point, and the
  // text is refused.
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// ---- Typed validation of the configuration document

struct DocSpec;
// One key a document may hold and the check its value gets. `doc` must be set for the kind Doc,
// where validate_doc dereferences it without a test; the other kinds leave it null.
struct KeySpec {
  std::string_view key;
  // Number: a count or width, a non-negative integer. Rope: a rotary base. EncoderWindow and
  // DecoderWindow: an attention window in positions.
  enum Kind { Number, Rope, EncoderWindow, DecoderWindow, Doc, Text } kind;
  const DocSpec* doc = nullptr;
};
// The known keys of one JSON object. `name` is what a type fault says was expected. Keys that are
// not listed are ignored, so a newly read key has to be added here as well, or its value reaches
// the summary unchecked.
struct DocSpec {
  std::string_view name;
  std::vector<KeySpec> keys;
};

// A const object needs `extern` to be declared without being defined. The tables refer to each
// other by address only, so neither their order of definition nor their order of construction
// matters for building them.
extern const DocSpec kRopeParametersDoc, kAudioConfigDoc, kAudioEncodingArgsDoc, kEncoderArgsDoc,
    kDownsampleArgsDoc, kWhisperModelArgsDoc, kMultimodalDoc, kQuantizationDoc, kDecoderDoc,
    kTextConfigDoc, kModelConfigDoc;

const DocSpec kRopeParametersDoc{"struct RopeParametersDoc", {{"rope_theta", KeySpec::Rope}}};
// The rotary base may stand directly in the object or inside rope_parameters. Both are checked,
// and the summary takes the direct one first.
const DocSpec kAudioConfigDoc{"struct AudioConfigDoc",
                              {{"num_mel_bins", KeySpec::Number},
                               {"sliding_window", KeySpec::EncoderWindow},
                               {"rope_theta", KeySpec::Rope},
                               {"rope_parameters", KeySpec::Doc, &kRopeParametersDoc}}};
const DocSpec kAudioEncodingArgsDoc{"struct AudioEncodingArgsDoc", {{"num_mel_bins", KeySpec::Number}}};
// Shared by the top-level encoder_args and the one nested under multimodal.whisper_model_args, so
// both are held to the same rules.
const DocSpec kEncoderArgsDoc{"struct EncoderArgsDoc",
                              {{"audio_encoding_args", KeySpec::Doc, &kAudioEncodingArgsDoc},
                               {"downsample_factor", KeySpec::Number},
                               {"rope_theta", KeySpec::Rope},
                               {"sliding_window", KeySpec::EncoderWindow}}};
const DocSpec kDownsampleArgsDoc{"struct DownsampleArgsDoc", {{"downsample_factor", KeySpec::Number}}};
const DocSpec kWhisperModelArgsDoc{"struct WhisperModelArgsDoc",
                                   {{"encoder_args", KeySpec::Doc, &kEncoderArgsDoc},
                                    {"downsample_args", KeySpec::Doc, &kDownsampleArgsDoc}}};
const DocSpec kMultimodalDoc{"struct MultimodalDoc",
                             {{"whisper_model_args", KeySpec::Doc, &kWhisperModelArgsDoc}}};
// Used for `quantization` and `quantization_config` alike. The Text kind is what lets the summary
// fetch `mode` as a string without testing its type again.
const DocSpec kQuantizationDoc{"struct QuantizationDoc",
                               {{"bits", KeySpec::Number},
                                {"group_size", KeySpec::Number},
                                {"mode", KeySpec::Text}}};
const DocSpec kDecoderDoc{"struct DecoderDoc",
                          {{"dim", KeySpec::Number},
                           {"n_layers", KeySpec::Number},
                           {"n_heads", KeySpec::Number},
                           {"n_kv_heads", KeySpec::Number},
                           {"head_dim", KeySpec::Number},
                           {"hidden_dim", KeySpec::Number},
                           {"vocab_size", KeySpec::Number},
                           {"rope_theta", KeySpec::Rope},
                           {"sliding_window", KeySpec::DecoderWindow}}};
const DocSpec kTextConfigDoc{"struct TextConfigDoc",
                             {{"hidden_size", KeySpec::Number},
                              {"num_hidden_layers", KeySpec::Number},
                              {"num_attention_heads", KeySpec::Number},
                              {"num_key_value_heads", KeySpec::Number},
                              {"head_dim", KeySpec::Number},
                              {"intermediate_size", KeySpec::Number},
                              {"vocab_size", KeySpec::Number},
                              {"sliding_window", KeySpec::DecoderWindow},
                              {"rope_parameters", KeySpec::Doc, &kRopeParametersDoc}}};
// The root accepts several layouts at once: flat keys, a `decoder` object and a `text_config`
// object. Names count only where they are listed: a top-level num_hidden_layers, for example, is
// neither checked nor read.
const DocSpec kModelConfigDoc{"struct ModelConfigDoc",
                              {{"dim", KeySpec::Number},
                               {"hidden_size", KeySpec::Number},
                               {"n_layers", KeySpec::Number},
                               {"n_heads", KeySpec::Number},
                               {"n_kv_heads", KeySpec::Number},
                               {"head_dim", KeySpec::Number},
                               {"hidden_dim", KeySpec::Number},
                               {"vocab_size", KeySpec::Number},
                               {"rope_theta", KeySpec::Rope},
                               {"sliding_window", KeySpec::DecoderWindow},
                               {"downsample_factor", KeySpec::Number},
                               {"default_num_delay_tokens", KeySpec::Number},
                               {"decoder", KeySpec::Doc, &kDecoderDoc},
                               {"text_config", KeySpec::Doc, &kTextConfigDoc},
                               {"encoder_args", KeySpec::Doc, &kEncoderArgsDoc},
                               {"multimodal", KeySpec::Doc, &kMultimodalDoc},
                               {"audio_config", KeySpec::Doc, &kAudioConfigDoc},
                               {"quantization", KeySpec::Doc, &kQuantizationDoc},
                               {"quantization_config", KeySpec::Doc, &kQuantizationDoc}}};

// "multimodal.whisper_model_args.encoder_args.sliding_window".
std::string dotted(const detail::JsonPath& path) {
  std::string out;
  for (const detail::PathStep& step : path) {
    if (!out.empty()) out += '.';
    out += step.is_index ? std::to_string(step.index) : kelvo::message_excerpt(step.key);
  }
  return out;
}

kelvo::Error invalid_value(const Json& value, const std::string& expected) {
  return kelvo::Error::msg("invalid value: " + kelvo::describe_json_value(value) + ", expected " + expected);
}

// The value of a numeric key, or the fault that names what it should have been. Every value of a
// key the reader knows must be valid, whether or not it is the candidate a field takes: a value
// that is there but unusable is a broken file, not a missing key.
kelvo::Status check_number(const Json& value, KeySpec::Kind kind) {
  // Null has to be caught before the conversion: NumberField::from_json reports it as a success
  // without a value, and `field` would then be dereferenced while empty.
  if (value.is_null()) {
    return invalid_value(value, kind == KeySpec::Rope ? "a positive finite rotary base" : "a non-negative integer");
  }
  KELVO_ASSIGN_OR_RETURN(std::optional<NumberField> field, NumberField::from_json(value));
  if (kind == KeySpec::Rope) {
    // Finite and positive are tested after the conversion to float, so a text that does not fit is
    // refused too: "1e39" becomes infinity and "1e-50" becomes zero.
    const std::optional<float> theta = field->as_f32();
    if (!theta || !std::isfinite(*theta) || !(*theta > 0.0f)) return invalid_value(value, "a positive finite rotary base");
    return kelvo::ok_status();
  }
  const std::optional<uint64_t> n = field->as_u64();
  if (kind == KeySpec::Number) {
    if (!n) return invalid_value(value, "a non-negative integer");
    return kelvo::ok_status();
  }
  // A window sizes the attention the streamed rows see: a whole number of positions, at least
  // the runtime's own window (for the encoder a narrower one makes the streamed rows differ from
  // the whole input's), within the runtime's 32-bit positions.
  const uint64_t low = kind == KeySpec::EncoderWindow ? kEncoderStreamingWindow : kDecoderMinWindow;
  const std::string expected = "a whole number of positions from " + std::to_string(low) + " to " +
                               std::to_string(kMaxSlidingWindow);
  // as_u64 has already cut off any fraction, so wholeness must be judged on the stored form. JSON
  // integers are whole by nature; floats and numeric texts are compared with their truncated
  // value. The text "750.5" gives n = 750, but trunc(750.5) differs from 750.5, so it is refused,
  // while "750.0" counts as whole.
  const auto* as_double = std::get_if<double>(&field->value());
  const auto* as_text = std::get_if<std::string>(&field->value());
  const std::optional<double> text_value = as_text != nullptr ? parse_float_text<double>(*as_text) : std::nullopt;
  const bool whole = as_double != nullptr ? std::trunc(*as_double) == *as_double
                     : text_value        ? std::trunc(*text_value) == *text_value
                                         : true;
  // `n` is tested first because the range comparisons dereference it; it is empty for negative
  // values, NaN and texts that are no number.
  if (!n || !whole || *n < low || *n > kMaxSlidingWindow) return invalid_value(value, expected);
  return kelvo::ok_status();
}

// Checks the types and values of every named key in document order, so the first fault in the
// text is the one reported; the fault names the key by its path and carries the position of
// the offending value in `text`.
kelvo::Status validate_doc(const Json& value, const DocSpec& schema, std::string_view text,
                           detail::JsonPath& path) {
  // Reads `path` at the moment of the fault, so the key must already be on it by then. At the root
  // the path is empty and the message gets no prefix.
  const auto fault = [&](const kelvo::Error& e) {
    const std::string where = path.empty() ? "" : dotted(path) + ": ";
    return kelvo::Error::msg(where + e.message() + detail::position_suffix(text, path));
  };
  // Null is no object either, so a known sub-document written as null is refused rather than
  // treated as absent.
  if (!value.is_object()) return fault(detail::invalid_type(value, schema.name));
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (const KeySpec& k : schema.keys) {
      if (k.key != it.key()) continue;
      // Pushed before the check so that a fault names this key and its position. A failing return
      // leaves it on the path, which does no harm because the whole validation ends there.
      path.push_back(detail::PathStep::at_key(it.key()));
      switch (k.kind) {
        case KeySpec::Number:
        case KeySpec::Rope:
        case KeySpec::EncoderWindow:
        case KeySpec::DecoderWindow:
          if (auto st = check_number(*it, k.kind); !st.ok()) return fault(st.error());
          break;
        case KeySpec::Text:
          if (!it->is_string()) return fault(detail::invalid_type(*it, "a string"));
          break;
        case KeySpec::Doc:
          // The nested call has already added path and position to its fault, so the error is
          // passed on as it is; sending it through `fault` would add them twice.
          KELVO_TRY(validate_doc(*it, *k.doc, text, path));
          break;
      }
      // Restores the caller's path, so that the next key is named beside this one and not beneath
      // it.
      path.pop_back();
    }
  }
  return kelvo::ok_status();
}

// Follows a path of object keys; nullptr when any step is absent or null.
const Json* at(const Json* root, std::initializer_list<std::string_view> path) {
  // The root itself may be null, which lets callers look beneath an encoder object that the file
  // does not have. A step through something that is not an object also ends in nullptr.
  const Json* cur = root;
  for (std::string_view key : path) {
    if (cur == nullptr || !cur->is_object()) return nullptr;
    cur = member(*cur, key);
  }
  return cur;
}

// Folds an absent key, a null and an unusable type into one "no value".
std::optional<NumberField> number_at(const Json* value) {
  if (value == nullptr) return std::nullopt;
  auto n = NumberField::from_json(*value);
  return n.ok() ? *n : std::nullopt;
}

// The list order is the priority: the first candidate that yields a number wins, and a zero counts
// as found. With dim 1024 and hidden_size 2048 both at the root, the list {dim, hidden_size} gives
// 1024. When no candidate yields one, the field stays empty and nothing is reported.
std::optional<uint64_t> first_u64(std::initializer_list<const Json*> candidates) {
  for (const Json* c : candidates) {
    if (auto n = number_at(c)) {
      if (auto v = n->as_u64()) return v;
    }
  }
  return std::nullopt;
}

std::optional<float> first_f32(std::initializer_list<const Json*> candidates) {
  for (const Json* c : candidates) {
    if (auto n = number_at(c)) {
      if (auto v = n->as_f32()) return v;
    }
  }
  return std::nullopt;
}

std::string file_name_of(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  const std::string& s = name.native();
  // A path ending in a slash has an empty file name. POSIX names may hold arbitrary bytes, so a
  // name that is not UTF-8 is replaced as well.
  if (s.empty() || s == "." || s == ".." || !kelvo::is_valid_utf8(s)) return "unknown";
  return s;
}

constexpr std::string_view kDelayError =
    "invalid transcription delay ms={}; expected multiples of 80 in [80..1200], or 2400";

kelvo::Error delay_error(uint32_t delay) {
  std::string msg(kDelayError);
  // The message template must keep its "{}": without it `find` returns npos and `replace` throws
  // std::out_of_range.
  msg.replace(msg.find("{}"), 2, std::to_string(delay));
  return kelvo::Error::msg(std::move(msg));
}

}  // namespace

// ---- NumberField

kelvo::Result<std::optional<NumberField>> NumberField::from_json(const Json& value) {
  switch (value.type()) {
    // Null is a success with no value, unlike the error that booleans, arrays and objects get in
    // the default case.
    case Json::value_t::null: return std::optional<NumberField>();
    case Json::value_t::number_unsigned: return std::optional(NumberField(value.get<uint64_t>()));
    // A signed value that is not negative is stored as unsigned, so the int64_t form holds
    // negative numbers only and equal counts share one form.
    case Json::value_t::number_integer: {
      const int64_t v = value.get<int64_t>();
      if (v >= 0) return std::optional(NumberField(static_cast<uint64_t>(v)));
      return std::optional(NumberField(v));
    }
    case Json::value_t::number_float: return std::optional(NumberField(value.get<double>()));
    case Json::value_t::string: return std::optional(NumberField(value.get<std::string>()));
    default:
      return kelvo::Error::msg("data did not match any variant of untagged enum NumberField");
  }
}

std::optional<uint64_t> NumberField::as_u64() const {
  if (auto* u = std::get_if<uint64_t>(&value_)) return *u;
  if (auto* i = std::get_if<int64_t>(&value_)) {
    return *i >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(*i)) : std::nullopt;
  }
  if (auto* d = std::get_if<double>(&value_)) return float_to_u64(*d);
  const std::string& text = std::get<std::string>(value_);
  // Plain digits are accumulated as an integer because a double is exact only up to 2^53; larger
  // counts would lose their last digits on the way. One leading '+' is allowed.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos) {
    uint64_t v = 0;
    bool overflow = false;
    for (char c : digits) {
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Tests before multiplying whether v * 10 + d still fits. With v = 1844674407370955161, the
      // digit 5 passes and gives the largest 64-bit value, while the digit 6 lowers the quotient
      // to 1844674407370955160 and counts as overflow.
      if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        overflow = true;
        break;
      }
      v = v * 10 + d;
    }
    if (!overflow) return v;
  }
  // Reached by texts with a sign, point or exponent, and by digits that overflowed. "1e3" gives
  // 1000, "-1" gives nothing, and an overflowing digit string saturates at the largest 64-bit
  // value.
  auto f = parse_float_text<double>(text);
  if (!f) return std::nullopt;
  return float_to_u64(*f);
}

// Makes no range test: infinity and NaN, which a text can spell out, come through. check_number is
// what refuses them for a rotary base.
std::optional<float> NumberField::as_f32() const {
  if (auto* u = std::get_if<uint64_t>(&value_)) return static_cast<float>(*u);
  if (auto* i = std::get_if<int64_t>(&value_)) return static_cast<float>(*i);
  if (auto* d = std::get_if<double>(&value_)) return static_cast<float>(*d);
  return parse_float_text<float>(std::get<std::string>(value_));
}

// ---- Summary

kelvo::Result<ModelConfigSummary> parse_model_config_summary(std::string_view text,
                                                             const std::filesystem::path& path) {
  auto fail = [&](const std::string& description) {
    return kelvo::Error::msg("failed parsing model config " + detail::display_path(path) + ": " +
                             description);
  };
  kelvo::JsonParseResult parsed = kelvo::parse_json_strict(text);
  if (!parsed.ok) return fail(parsed.error.message);
  const Json& doc = parsed.value;
  detail::JsonPath doc_path;
  // Must run before any field is picked. It faults alternatives that would lose to an earlier
  // candidate as well, and it guarantees the types that the code below takes for granted.
  if (auto st = validate_doc(doc, kModelConfigDoc, text, doc_path); !st.ok()) {
    return fail(st.error().message());
  }

  const Json* root = &doc;
  const Json* multimodal_encoder = at(root, {"multimodal", "whisper_model_args", "encoder_args"});
  const Json* top_encoder = at(root, {"encoder_args"});
  // With only one encoder object present, `encoder` is that one. With both, it is the top-level
  // one, yet mel bins, window and rotary base still ask the multimodal one first, while the
  // encoder's own downsample_factor is then read from the top-level object alone.
  const Json* encoder = top_encoder != nullptr ? top_encoder : multimodal_encoder;

  ModelConfigSummary s;
  // For the sizes that follow, the flat root key comes first, then `decoder`, then `text_config`
  // under its own names. Each field is resolved by itself, so one summary can mix values from
  // several layouts.
  s.dim = first_u64({at(root, {"dim"}), at(root, {"hidden_size"}), at(root, {"decoder", "dim"}),
                     at(root, {"text_config", "hidden_size"})});
  s.n_layers = first_u64({at(root, {"n_layers"}), at(root, {"decoder", "n_layers"}),
                          at(root, {"text_config", "num_hidden_layers"})});
  s.n_heads = first_u64({at(root, {"n_heads"}), at(root, {"decoder", "n_heads"}),
                         at(root, {"text_config", "num_attention_heads"})});
  s.n_kv_heads = first_u64({at(root, {"n_kv_heads"}), at(root, {"decoder", "n_kv_heads"}),
                            at(root, {"text_config", "num_key_value_heads"})});
  s.head_dim = first_u64({at(root, {"head_dim"}), at(root, {"decoder", "head_dim"}),
                          at(root, {"text_config", "head_dim"})});
  s.hidden_dim = first_u64({at(root, {"hidden_dim"}), at(root, {"decoder", "hidden_dim"}),
                            at(root, {"text_config", "intermediate_size"})});
  s.vocab_size = first_u64({at(root, {"vocab_size"}), at(root, {"decoder", "vocab_size"}),
                            at(root, {"text_config", "vocab_size"})});
  s.mel_bins = first_u64({at(multimodal_encoder, {"audio_encoding_args", "num_mel_bins"}),
                          at(encoder, {"audio_encoding_args", "num_mel_bins"}),
                          at(root, {"audio_config", "num_mel_bins"})});
  s.downsample_factor = first_u64(
      {at(root, {"multimodal", "whisper_model_args", "downsample_args", "downsample_factor"}),
       at(encoder, {"downsample_factor"}), at(root, {"downsample_factor"})});
  s.encoder_sliding_window =
      first_u64({at(multimodal_encoder, {"sliding_window"}), at(encoder, {"sliding_window"}),
                 at(root, {"audio_config", "sliding_window"})});
  // Here the nested objects come before the root, the reverse of the sizes above: with 8192 at the
  // root and 4096 in `decoder`, the result is 4096.
  s.decoder_sliding_window =
      first_u64({at(root, {"decoder", "sliding_window"}), at(root, {"text_config", "sliding_window"}),
                 at(root, {"sliding_window"})});
  s.default_num_delay_tokens = first_u64({at(root, {"default_num_delay_tokens"})});
  s.quantization_bits =
      first_u64({at(root, {"quantization", "bits"}), at(root, {"quantization_config", "bits"})});
  s.quantization_group_size = first_u64(
      {at(root, {"quantization", "group_size"}), at(root, {"quantization_config", "group_size"})});
  s.file_name = file_name_of(path);
  // The first mode present wins, whichever object supplied bits and group size. `get` would throw
  // on another type; validation has already ensured a string.
  for (const Json* mode : {at(root, {"quantization", "mode"}), at(root, {"quantization_config", "mode"})}) {
    if (mode != nullptr) {
      s.quantization_mode = mode->get<std::string>();
      break;
    }
  }
  s.rope_theta = first_f32({at(root, {"rope_theta"}), at(root, {"decoder", "rope_theta"}),
                            at(root, {"text_config", "rope_parameters", "rope_theta"})});
  s.encoder_rope_theta =
      first_f32({at(multimodal_encoder, {"rope_theta"}), at(encoder, {"rope_theta"}),
                 at(root, {"audio_config", "rope_theta"}),
                 at(root, {"audio_config", "rope_parameters", "rope_theta"})});
  return s;
}

kelvo::Result<ModelConfigSummary> read_model_config_summary(const std::filesystem::path& path) {
  // The size limit goes to the file reader. Only read failures are worded here, since the parse
  // function names the file in its own errors.
  auto text = detail::read_model_text_file(path, kMaxModelConfigBytes);
  if (!text.ok()) {
    return kelvo::Error::msg("failed reading model config " + detail::display_path(path) + ": " +
                             text.error().to_string());
  }
  return parse_model_config_summary(*text, path);
}

// ---- QuantizationConfig

namespace {

// These are the code points with Unicode's White_Space property. Zero-width characters such as
// U+200B are not among them and stay in the text.
bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Decodes the code point starting at s[i] (valid UTF-8 assumed); returns its length.
size_t decode_at(std::string_view s, size_t i, uint32_t* cp) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  // The lead byte gives the length, and the mask keeps its payload bits; each following byte adds
  // six more. For E3 80 80, n is 3, the mask is 0x0F and v starts at 3, then becomes 0xC0 and
  // finally 0x3000, the ideographic space.
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  uint32_t v = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n && i + k < s.size(); ++k) v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  *cp = v;
  return n;
}

std::string_view trim_unicode_ws(std::string_view s) {
  // Leading.
  size_t start = 0;
  while (start < s.size()) {
    uint32_t cp;
    const size_t n = decode_at(s, start, &cp);
    if (!is_unicode_space(cp)) break;
    start += n;
  }
  // Trailing: walk forward remembering the end of the last non-space character.
  size_t end = start;
  // Going forward avoids having to find character starts from the back. In " a b " the end moves
  // past 'a' and then past 'b', so the inner space stays. A text of spaces only leaves `end` at
  // `start` and gives an empty view. The view points into the caller's text.
  for (size_t i = start; i < s.size();) {
    uint32_t cp;
    const size_t n = decode_at(s, i, &cp);
    i += n;
    if (!is_unicode_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace

std::optional<QuantizationConfig> QuantizationConfig::from_model_summary(
    const ModelConfigSummary* summary) {
  if (summary == nullptr || !summary->quantization_bits || !summary->quantization_group_size) {
    return std::nullopt;
  }
  const uint8_t bits = static_cast<uint8_t>(*summary->quantization_bits & 0xFF);
  // A group size of zero, or a bit width whose low byte is zero, counts as not quantized at all.
  if (*summary->quantization_group_size == 0 || bits == 0) return std::nullopt;
  QuantizationConfig q;
  q.bits = bits;
  q.group_size = *summary->quantization_group_size;
  // Affine is the answer for a missing or blank mode. A mode that is given but not recognised
  // becomes Unknown instead of an error, so callers have to handle that value: " MXFP8 " gives
  // Mxfp8, "foo" gives Unknown.
  q.mode = QuantizationMode::Affine;
  if (summary->quantization_mode) {
    std::string mode(trim_unicode_ws(*summary->quantization_mode));
    if (!mode.empty()) {
      // Only ASCII letters are folded; the bytes of longer UTF-8 characters lie outside 'A' to 'Z'
      // and stay intact.
      for (char& c : mode) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      q.mode = mode == "affine" ? QuantizationMode::Affine
               : mode == "mxfp8" ? QuantizationMode::Mxfp8
                                 : QuantizationMode::Unknown;
    }
  }
  return q;
}

std::optional<QuantizationConfig> QuantizationConfig::from_model_summary(
    const std::optional<ModelConfigSummary>& summary) {
  return from_model_summary(summary ? &*summary : nullptr);
}

// ---- tekken.json prompt facts

namespace {

using detail::JsonPath;
using detail::PathStep;

// A fault at `path` in `text`, positioned.
kelvo::Error at(std::string_view text, const JsonPath& path, const kelvo::Error& e) {
  // An overload beside the path walker of the same name, told apart by its arguments. It adds the
  // position only, whereas validate_doc also puts the dotted key in front.
  return kelvo::Error::msg(e.message() + detail::position_suffix(text, path));
}

kelvo::Result<std::optional<TekkenAudioConfig>> parse_tekken_audio(const Json& value, std::string_view text) {
  const JsonPath here{PathStep::at_key("audio")};
  if (!value.is_object()) return at(text, here, detail::invalid_type(value, "struct TekkenAudioConfig"));
  TekkenAudioConfig audio;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // A null field counts as not given, in contrast to the model configuration, where null for a
    // known key is a fault.
    if (it->is_null()) continue;
    JsonPath path = here;
    path.push_back(PathStep::at_key(it.key()));
    if (it.key() == "transcription_delay_ms") {
      // Only the type is checked here. Whether the delay is usable is decided in
      // resolve_transcription_delay_ms, which passes over a bad value instead of refusing the
      // file.
      if (!it->is_number()) return at(text, path, detail::invalid_type(*it, "f32"));
      audio.transcription_delay_ms = it->get<float>();
    } else if (it.key() == "streaming_n_left_pad_tokens") {
      auto v = detail::as_u32(*it);
      if (!v.ok()) return at(text, path, v.error());
      audio.streaming_n_left_pad_tokens = *v;
    }
  }
  return std::optional(audio);
}

// What the parse keeps of the file. `audio` is empty when the key is missing or null.
struct TekkenFile {
  std::map<std::string, uint32_t> special_ranks;  // token_str -> rank
  std::optional<TekkenAudioConfig> audio;
};

kelvo::Result<TekkenFile> parse_tekken_file(std::string_view text) {
  kelvo::JsonParseResult parsed = kelvo::parse_json_strict(text);
  if (!parsed.ok) return kelvo::Error::msg(parsed.error.message);
  const Json& doc = parsed.value;
  if (!doc.is_object()) return at(text, {}, detail::invalid_type(doc, "struct TekkenFile"));
  TekkenFile file;
  // The reverse of special_ranks, needed only during the parse to notice two texts on one rank.
  std::map<uint32_t, std::string> rank_texts;
  bool have_specials = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (it.key() == "special_tokens") {
      const JsonPath list{PathStep::at_key("special_tokens")};
      if (!it->is_array()) return at(text, list, detail::invalid_type(*it, "a sequence"));
      // An empty list also satisfies the field; such a file fails later, when the loader looks for
      // its tokens.
      have_specials = true;
      for (size_t i = 0; i < it->size(); ++i) {
        const Json& token = (*it)[i];
        JsonPath path = list;
        path.push_back(PathStep::at_index(i));
        if (!token.is_object()) return at(text, path, detail::invalid_type(token, "struct TekkenSpecialToken"));
        auto rank = token.find("rank");
        if (rank == token.end()) return at(text, path, kelvo::Error::msg("missing field `rank`"));
        auto str = token.find("token_str");
        if (str == token.end()) return at(text, path, kelvo::Error::msg("missing field `token_str`"));
        // Copied before `path` itself moves on to token_str, so that rank faults point at the
        // rank, and type, duplicate and shared-rank faults at the text.
        JsonPath rank_path = path;
        rank_path.push_back(PathStep::at_key("rank"));
        auto r = detail::as_u32(*rank);
        if (!r.ok()) return at(text, rank_path, r.error());
        path.push_back(PathStep::at_key("token_str"));
        if (!str->is_string()) return at(text, path, detail::invalid_type(*str, "a string"));
        // One text, one id: a control token given twice (an end token at two ranks, say) has no
        // single id to stop at, and two texts on one rank make one id mean both.
        const std::string& token_str = str->get_ref<const std::string&>();
        // emplace leaves an existing entry untouched, so it->second is the earlier rank. A repeat
        // at the same rank is refused as well.
        if (auto [it, inserted] = file.special_ranks.emplace(token_str, *r); !inserted) {
          return at(text, path, kelvo::Error::msg("special token " + kelvo::message_excerpt(token_str) +
                                                  " is given twice, at ranks " + std::to_string(it->second) +
                                                  " and " + std::to_string(*r)));
        }
        // Reached only with a new text, so a rank already taken belongs to a different one.
        if (auto [it, inserted] = rank_texts.emplace(*r, token_str); !inserted) {
          return at(text, path, kelvo::Error::msg("special tokens " + kelvo::message_excerpt(it->second) + " and " +
                                                  kelvo::message_excerpt(token_str) + " share rank " +
                                                  std::to_string(*r)));
        }
      }
    } else if (it.key() == "audio" && !it->is_null()) {
      KELVO_ASSIGN_OR_RETURN(file.audio, parse_tekken_audio(*it, text));
    }
  }
  // Tested after the loop because the keys may come in any order.
  if (!have_specials) return at(text, {}, kelvo::Error::msg("missing field `special_tokens`"));
  return file;
}

}  // namespace

kelvo::Result<TekkenPromptInfo> load_tekken_prompt_info(const std::filesystem::path& path) {
  auto text = detail::read_model_text_file(path, kMaxTekkenBytes);
  if (!text.ok()) {
    return kelvo::Error::msg("failed reading tekken file " + detail::display_path(path) + ": " +
                             text.error().to_string());
  }
  auto file = parse_tekken_file(*text);
  if (!file.ok()) {
    return kelvo::Error::msg("failed parsing tekken JSON " + detail::display_path(path) + ": " +
                             file.error().message());
  }
  const std::string shown = detail::display_path(path);
  // The rank serves directly as the token id, with no offset, because special tokens occupy the
  // lowest ids.
  auto bos = file->special_ranks.find("<s>");
  if (bos == file->special_ranks.end()) return kelvo::Error::msg(shown + ": tekken special token <s> not found");
  auto pad = file->special_ranks.find("[STREAMING_PAD]");
  if (pad == file->special_ranks.end()) {
    return kelvo::Error::msg(shown + ": tekken special token [STREAMING_PAD] not found");
  }
  // Without its end token the decoder runs past the end of the speech to its budget.
  auto eos = file->special_ranks.find("</s>");
  if (eos == file->special_ranks.end()) {
    return kelvo::Error::msg(shown + ": tekken special token </s> not found: the decoder would not know where to stop");
  }
  // The padding sizes the prompt and the padded audio of every one-shot decode.
  if (file->audio && file->audio->streaming_n_left_pad_tokens &&
      *file->audio->streaming_n_left_pad_tokens > kMaxStreamingLeftPadTokens) {
    return kelvo::Error::msg(detail::display_path(path) + ": audio.streaming_n_left_pad_tokens " +
                             std::to_string(*file->audio->streaming_n_left_pad_tokens) + " is more than the " +
                             std::to_string(kMaxStreamingLeftPadTokens) + " padding tokens the model can use");
  }
  TekkenPromptInfo info;
  info.bos_token_id = bos->second;
  info.streaming_pad_token_id = pad->second;
  info.eos_token_id = eos->second;
  // Passed on as read: a missing pad count stays empty, and the delay has not yet been checked
  // against the supported values.
  info.audio = file->audio;
  return info;
}

bool is_valid_transcription_delay_ms(uint32_t delay_ms) {
  // Steps of 80 ms match one audio token of 1280 samples at 16 kHz, so the accepted delays are 1
  // to 15 tokens, or 30 for 2400 ms.
  return delay_ms == 2400 || (delay_ms >= 80 && delay_ms <= 1200 && delay_ms % 80 == 0);
}

kelvo::Result<uint32_t> resolve_transcription_delay_ms(
    std::optional<uint32_t> override_ms, const std::optional<TekkenAudioConfig>& audio,
    uint32_t default_ms) {
  // An explicit override is final: an unsupported one is an error and never gives way to the file
  // or the default.
  if (override_ms) {
    if (is_valid_transcription_delay_ms(*override_ms)) return *override_ms;
    return delay_error(*override_ms);
  }
  if (audio && audio->transcription_delay_ms) {
    const float x = *audio->transcription_delay_ms;
    const float r = std::round(x);  // halves away from zero
    // Tolerates small float noise: 479.9995 rounds to 480 and lies within 0.001, so it is taken;
    // 480.5 is too far from 481 and the default applies. Infinity and NaN fail the first test.
    if (std::isfinite(x) && std::fabs(x - r) <= 0.001f) {
      // Clamped before the cast, which would be undefined outside the range of uint32_t. The upper
      // literal rounds to 2^32 as a float, so whatever is below it fits. Both clamped results are
      // unsupported delays and lead to the default.
      const uint32_t v = r <= 0.0f ? 0u
                         : r >= 4294967295.0f ? 4294967295u
                                              : static_cast<uint32_t>(r);
      if (is_valid_transcription_delay_ms(v)) return v;
    }
  }
  // An unsupported value in the file gets here silently; an unsupported default is reported.
  if (is_valid_transcription_delay_ms(default_ms)) return default_ms;
  return delay_error(default_ms);
}

std::vector<int16_t> pad_audio_for_realtime(std::span<const int16_t> samples,
                                            size_t left_pad_tokens, size_t right_pad_tokens) {
  constexpr size_t T = streaming::kSamplesPerToken;
  // The outer modulo turns a full token of fill into none. 3000 samples leave 440 over and need
  // 840 zeros, making 3840 or three tokens; 1280 samples, or none, need nothing.
  const size_t align = (T - samples.size() % T) % T;
  std::vector<int16_t> out;
  // Reserves the exact final size, so the steps below do not reallocate. With two left and one
  // right pad token, 3000 samples give 2560 + 3000 + 840 + 1280 = 7680, six whole tokens.
  out.reserve(left_pad_tokens * T + samples.size() + align + right_pad_tokens * T);
  out.assign(left_pad_tokens * T, 0);
  out.insert(out.end(), samples.begin(), samples.end());
  out.insert(out.end(), align + right_pad_tokens * T, 0);
  return out;
}

}  // namespace mlx_voxtral_realtime::config
