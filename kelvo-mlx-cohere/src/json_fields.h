// Reading JSON objects into records by a table of fields, the way the checkpoint files are
// specified: keys in any order, unknown keys ignored, a listed key without a default required,
// the first missing key in the table's order named. Faults carry the key path and the position
// of the value in the text ("quantization.bits: invalid type: floating point `6.0`, expected
// i32 at line 3 column 12").
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/json_decode.h"
#include "kelvo/result.h"

namespace kelvo_mlx_cohere::detail {

// "encoder.d_model", "supported_languages[2]"; a key that is not a plain name is quoted, at most
// kelvo::kMaxQuotedBytes of it.
std::string key_path(const kelvo::JsonPath& path);

// The text being read and the path to the value in hand.
class JsonDoc {
 public:
  explicit JsonDoc(std::string_view text) : text_(text) {}

  // `e`'s message after the key path of the value in hand and positioned at it:
  // "encoder.d_model: invalid type: string \"x\", expected u64 at line 4 column 18".
  kelvo::Error at_here(const kelvo::Error& e) const {
    const std::string where = key_path(path_);
    return kelvo::Error::msg((where.empty() ? "" : where + ": ") + e.message() +
                             kelvo::position_suffix(text_, path_));
  }
  kelvo::JsonPath& path() { return path_; }

 private:
  std::string_view text_;
  kelvo::JsonPath path_;
};

struct FieldSpec {
  std::string_view key;
  bool required = true;
  // Reads the member's value; its faults are already positioned.
  std::function<kelvo::Status(const kelvo::Json&)> read;
};

// Reads `value` as an object with `fields`; `expected` names the record in a type fault
// ("struct EncoderConfig").
kelvo::Status read_object(const kelvo::Json& value, std::string_view expected, JsonDoc& doc,
                          std::initializer_list<FieldSpec> fields);

// Leaf fields. `required` false keeps the record's default when the key is absent.
FieldSpec u64_field(std::string_view key, uint64_t& out, JsonDoc& doc, bool required = true);
FieldSpec i32_field(std::string_view key, int32_t& out, JsonDoc& doc, bool required = true);
FieldSpec f64_field(std::string_view key, double& out, JsonDoc& doc, bool required = true);
FieldSpec f32_field(std::string_view key, float& out, JsonDoc& doc, bool required = true);
FieldSpec bool_field(std::string_view key, bool& out, JsonDoc& doc, bool required = true);
FieldSpec text_field(std::string_view key, std::string& out, JsonDoc& doc, bool required = true);
FieldSpec text_list_field(std::string_view key, std::vector<std::string>& out, JsonDoc& doc,
                          bool required = true);

}  // namespace kelvo_mlx_cohere::detail
