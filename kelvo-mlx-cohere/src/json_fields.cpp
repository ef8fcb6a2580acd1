/*
 * Decodes a JSON object into variables owned by the caller, by matching its members against a list
 * of field specs. The factories build each spec as a closure over its output variable and the
 * shared JsonDoc; read_object walks the object, puts the member's key on the document's path, runs
 * the closure and takes the key off again. Faults are worded while the path still points at the
 * value, so code that extends the path must restore it on success and failure alike. Outputs are
 * written as members are met, so a failed read can leave earlier ones changed.
 */
#include "json_fields.h"

#include <algorithm>
#include <limits>

namespace kelvo_mlx_cohere::detail {
namespace {

using kelvo::Json;

// A leaf reader: converts the value or reports the fault at its position.
template <typename T, typename Convert>
FieldSpec leaf(std::string_view key, T& out, JsonDoc& doc, bool required, Convert convert) {
  // The closure holds `out` and `doc` by reference, so both must outlive the spec. `out` is
  // assigned only once the conversion has succeeded.
  return FieldSpec{key, required, [&out, &doc, convert](const Json& v) -> kelvo::Status {
                     auto r = convert(v);
                     if (!r.ok()) return doc.at_here(r.error());
                     out = static_cast<T>(*r);
                     return kelvo::ok_status();
                   }};
}

kelvo::Result<bool> as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return kelvo::invalid_type(v, "a boolean");
}

kelvo::Result<std::string> as_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return kelvo::invalid_type(v, "a string");
}

}  // namespace

std::string key_path(const kelvo::JsonPath& path) {
  std::string out;
  for (const kelvo::PathStep& step : path) {
    if (step.is_index) {
      out += '[';
      out += std::to_string(step.index);
      out += ']';
      continue;
    }
    const bool plain = !step.key.empty() && step.key.size() <= 64 &&
                       std::all_of(step.key.begin(), step.key.end(), [](char c) {
                         return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
                       });
    // Only named keys get a dot, and none at the start: key `a`, index 2, key `b` gives `a[2].b`.
    if (!out.empty()) out += '.';
    out += plain ? step.key : kelvo::quote_excerpt(step.key);
  }
  return out;
}

kelvo::Status read_object(const Json& value, std::string_view expected, JsonDoc& doc,
                          std::initializer_list<FieldSpec> fields) {
  if (!value.is_object()) return doc.at_here(kelvo::invalid_type(value, expected));
  // Runs parallel to `fields`: entry i is set once the i-th spec has read its member.
  std::vector<bool> seen(fields.size(), false);
  for (auto it = value.begin(); it != value.end(); ++it) {
    size_t i = 0;
    for (const FieldSpec& f : fields) {
      if (f.key == it.key()) {
        doc.path().push_back(kelvo::PathStep::at_key(it.key()));
        kelvo::Status st = f.read(*it);
        // Popped before the status is looked at, so an early return also leaves the path at the
        // enclosing object.
        doc.path().pop_back();
        if (!st.ok()) return st;
        seen[i] = true;
        break;
      }
      ++i;
    }
  }
  // Runs after the members, so a bad value that is present is reported ahead of a missing key. The
  // path is back at the object here, and the fault is placed there.
  size_t i = 0;
  for (const FieldSpec& f : fields) {
    if (f.required && !seen[i]) {
      return doc.at_here(kelvo::Error::msg("missing field `" + std::string(f.key) + "`"));
    }
    ++i;
  }
  return kelvo::ok_status();
}

FieldSpec u64_field(std::string_view key, uint64_t& out, JsonDoc& doc, bool required) {
  return leaf(key, out, doc, required, kelvo::as_u64);
}

FieldSpec i32_field(std::string_view key, int32_t& out, JsonDoc& doc, bool required) {
  return leaf(key, out, doc, required, kelvo::as_i32);
}

FieldSpec f64_field(std::string_view key, double& out, JsonDoc& doc, bool required) {
  return leaf(key, out, doc, required, kelvo::as_f64);
}

FieldSpec f32_field(std::string_view key, float& out, JsonDoc& doc, bool required) {
  return leaf(key, out, doc, required, [](const Json& v) -> kelvo::Result<float> {
    // Tested before as_f64 so that the fault for a non-number names f32.
    if (!v.is_number()) return kelvo::invalid_type(v, "f32");
    KELVO_ASSIGN_OR_RETURN(const double d, kelvo::as_f64(v));
    // Past float's range the value rounds to an infinity, as an IEEE conversion would; a plain
    // cast there is undefined.
    constexpr double kMax = std::numeric_limits<float>::max();
    if (d > kMax) return std::numeric_limits<float>::infinity();
    if (d < -kMax) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
  });
}

FieldSpec bool_field(std::string_view key, bool& out, JsonDoc& doc, bool required) {
  return leaf(key, out, doc, required, as_bool);
}

FieldSpec text_field(std::string_view key, std::string& out, JsonDoc& doc, bool required) {
  return leaf(key, out, doc, required, as_text);
}

FieldSpec text_list_field(std::string_view key, std::vector<std::string>& out, JsonDoc& doc, bool required) {
  return FieldSpec{key, required, [&out, &doc](const Json& v) -> kelvo::Status {
                     if (!v.is_array()) return doc.at_here(kelvo::invalid_type(v, "a sequence"));
                     // Collected aside, so a bad element leaves `out` as it was; on success the
                     // list replaces the old contents instead of adding to them.
                     std::vector<std::string> items;
                     for (size_t i = 0; i < v.size(); ++i) {
                       if (!v[i].is_string()) {
                         // The index must be on the path while the fault is worded, which makes it
                         // read like `key[2]`.
                         doc.path().push_back(kelvo::PathStep::at_index(i));
                         kelvo::Error e = doc.at_here(kelvo::invalid_type(v[i], "a string"));
                         doc.path().pop_back();
                         return e;
                       }
                       items.push_back(v[i].get<std::string>());
                     }
                     out = std::move(items);
                     return kelvo::ok_status();
                   }};
}

}  // namespace kelvo_mlx_cohere::detail
