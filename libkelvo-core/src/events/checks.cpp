// Record checks: JSON values in, typed records out, refusing anything that does not match
// the record exactly. Messages follow the shape of a strict record reader: "invalid type: …,
// expected …", "unknown field `k`, expected …", "missing field `k`", "invalid length …".
#include <functional>
#include <limits>
#include <vector>

#include "libkelvo_core/events/records.h"

namespace libkelvo_core::events {

using kelvo::Error;
using kelvo::Json;
using kelvo::Result;
using kelvo::Status;

namespace {


Error invalid_type(const Json& v, const std::string& expected) {
  return Error::msg("invalid type: " + kelvo::describe_json_value(v) + ", expected " + expected);
}

// Moves the text out of `v` rather than copying it, so `v` must not be read again after success.
// On a type mismatch nothing has moved yet, and the message still describes the original value.
Result<std::string> read_text(Json& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::move(v.get_ref<std::string&>());
}

Result<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

// An integer that is not negative and fits `max`; a number held as a float is refused even
// when whole. Producers may build integers from signed C++ values, so a non-negative signed
// JSON integer is accepted.
Result<uint64_t> read_uint(const Json& v, uint64_t max, const char* type_name) {
  // The unsigned case must come first, because the integer test below also holds for unsigned
  // numbers. Read as int64_t, 9223372036854775808 would turn negative and be refused even for a
  // 64-bit member.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > max) return Error::msg("invalid value: integer `" + std::to_string(u) + "`, expected " + type_name);
    return u;
  }
  if (v.is_number_integer()) {
    int64_t i = v.get<int64_t>();
    // The sign is tested before the cast: -1 cast to uint64_t is 18446744073709551615, which would
    // pass when `max` is the 64-bit limit.
    if (i < 0 || static_cast<uint64_t>(i) > max)
      return Error::msg("invalid value: integer `" + std::to_string(i) + "`, expected " + type_name);
    return static_cast<uint64_t>(i);
  }
  return invalid_type(v, type_name);
}

// One row of a record's layout: it ties a key to the code that fills the member. `name` is held as
// a bare pointer, so it must outlive the layout; string literals do.
template <typename R>
struct Field {
  const char* name;
  bool optional;  // a missing key or null gives an absent value
  std::function<Status(R&, Json&)> read;
  // May be null when `optional` is false, since read_field and check_record call it only for
  // optional rows. An optional row must set it, because calling an empty std::function throws.
  std::function<void(R&)> clear;  // optional keys: make the value absent
};

template <typename R>
Field<R> text_field(const char* name, std::string R::*m) {
  return {name, false, [m](R& r, Json& v) -> Status {
            KELVO_ASSIGN_OR_RETURN(r.*m, read_text(v));
            return kelvo::ok_status();
          }, nullptr};
}

template <typename R>
Field<R> bool_field(const char* name, bool R::*m) {
  return {name, false, [m](R& r, Json& v) -> Status {
            KELVO_ASSIGN_OR_RETURN(r.*m, read_bool(v));
            return kelvo::ok_status();
          }, nullptr};
}

// The limit comes from U, the member's own type, so the narrowing cast cannot lose bits. For a
// uint32_t member 4294967295 is stored, while 4294967296 is refused with "expected u32".
// `type_name` serves only the message and must be kept in step with the member's type by hand.
template <typename R, typename U>
Field<R> uint_field(const char* name, U R::*m, const char* type_name) {
  return {name, false, [m, type_name](R& r, Json& v) -> Status {
            KELVO_ASSIGN_OR_RETURN(uint64_t u, read_uint(v, std::numeric_limits<U>::max(), type_name));
            r.*m = static_cast<U>(u);
            return kelvo::ok_status();
          }, nullptr};
}

// The reader never sees null, because read_field turns null into an absent value first. Zero is an
// ordinary present value.
template <typename R, typename U>
Field<R> opt_uint_field(const char* name, std::optional<U> R::*m, const char* type_name) {
  return {name, true, [m, type_name](R& r, Json& v) -> Status {
            KELVO_ASSIGN_OR_RETURN(uint64_t u, read_uint(v, std::numeric_limits<U>::max(), type_name));
            r.*m = static_cast<U>(u);
            return kelvo::ok_status();
          }, [m](R& r) { (r.*m).reset(); }};
}

// An empty string counts as present; only null or a missing key leaves the member absent.
template <typename R>
Field<R> opt_text_field(const char* name, std::optional<std::string> R::*m) {
  return {name, true, [m](R& r, Json& v) -> Status {
            KELVO_ASSIGN_OR_RETURN(r.*m, read_text(v));
            return kelvo::ok_status();
          }, [m](R& r) { (r.*m).reset(); }};
}

// Takes whatever JSON value it is given, null included, as the row is not optional. The key itself
// must still be there.
template <typename R>
Field<R> json_field(const char* name, Json R::*m) {
  return {name, false, [m](R& r, Json& v) -> Status {
            r.*m = std::move(v);
            return kelvo::ok_status();
          }, nullptr};
}

// JSON null makes the member absent; it does not become an optional that holds a null value.
template <typename R>
Field<R> opt_json_field(const char* name, std::optional<Json> R::*m) {
  return {name, true, [m](R& r, Json& v) -> Status {
            r.*m = std::move(v);
            return kelvo::ok_status();
          }, [m](R& r) { (r.*m).reset(); }};
}

template <typename R>
struct RecordLayout {
  const char* struct_name;  // "SessionUpdatedEvent"
  const char* event_name;   // required `type`, or nullptr (ErrorBody)
  // The order matters: an array record is matched to these rows by position, and error messages
  // list keys and report missing ones in this order. Moving a row changes which array inputs are
  // accepted.
  std::vector<Field<R>> fields;
};

// Two keys read "`code` or `message`"; any other count reads as a list, such as "one of `type`,
// `protocol_version`, `session`".
template <typename R>
std::string expected_keys(const RecordLayout<R>& layout) {
  const auto& f = layout.fields;
  if (f.size() == 2) return std::string("`") + f[0].name + "` or `" + f[1].name + "`";
  std::string out = "one of ";
  for (size_t i = 0; i < f.size(); ++i) {
    if (i) out += ", ";
    out += std::string("`") + f[i].name + "`";
  }
  return out;
}

// Handles null for optional rows in one place, for both the object and the array form. For a
// required row null goes on to the reader, which refuses it unless the row takes any JSON.
template <typename R>
Status read_field(const Field<R>& field, R& r, Json& v) {
  if (field.optional && v.is_null()) {
    field.clear(r);
    return kelvo::ok_status();
  }
  return field.read(r, v);
}

// Accepts a record as an object matched by key or as an array matched by position. It owns `value`
// because the row readers move strings and JSON out of it. The first error ends the check and the
// partly filled record is dropped.
template <typename R>
Result<R> check_record(Json value, const RecordLayout<R>& layout) {
  R r{};
  const size_t n = layout.fields.size();
  if (value.is_object()) {
    std::vector<bool> seen(n, false);
    for (auto& [key, member] : value.items()) {
      size_t i = 0;
      while (i < n && key != layout.fields[i].name) ++i;
      // Reaching n means no row has this key. Unknown keys are refused before missing ones are
      // looked for, so an object with both problems reports the unknown key.
      if (i == n) return Error::msg("unknown field `" + key + "`, expected " + expected_keys(layout));
      KELVO_TRY(read_field(layout.fields[i], r, member));
      seen[i] = true;
    }
    // Rows are visited in layout order, so the first absent required key is the one named. Absent
    // optional rows are cleared explicitly, the same result as for null.
    for (size_t i = 0; i < n; ++i) {
      if (seen[i]) continue;
      if (!layout.fields[i].optional) return Error::msg(std::string("missing field `") + layout.fields[i].name + "`");
      layout.fields[i].clear(r);
    }
  } else if (value.is_array()) {
    // Every position must be filled, optional ones too, where null stands for an absent value.
    // With three rows and two elements, the pass for i = 2 fails with "invalid length 2, expected
    // struct … with 3 elements".
    for (size_t i = 0; i < n; ++i) {
      if (i >= value.size())
        return Error::msg("invalid length " + std::to_string(i) + ", expected struct " + layout.struct_name +
                          " with " + std::to_string(n) + " elements");
      KELVO_TRY(read_field(layout.fields[i], r, value[i]));
    }
    // Tested after the first n elements were read, so a bad value among them is reported ahead of
    // the excess length.
    if (value.size() > n)
      return Error::msg("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
  } else {
    return invalid_type(value, std::string("struct ") + layout.struct_name);
  }
  // Compiled only for records that have a `type` member, so a null `event_name` is never compared
  // or printed. It needs the filled record and therefore runs last; a wrong type name shows up
  // only when all fields were acceptable.
  if constexpr (requires { r.type; }) {
    if (r.type != layout.event_name) return Error::msg(std::string("expected event type ") + layout.event_name);
  }
  return r;
}

// The event layouts here put this row first, so in array form element 0 is the event type.
template <typename R>
Field<R> type_field() {
  return text_field<R>("type", &R::type);
}

}  // namespace

Result<ErrorBody> ErrorBody::try_from(Json value) {
  // Built on the first call and then shared read-only by later calls; the language makes that
  // first construction safe across threads. The other layouts work the same way.
  static const RecordLayout<ErrorBody> layout{"ErrorBody", nullptr,
                                          {text_field("code", &ErrorBody::code),
                                           text_field("message", &ErrorBody::message)}};
  return check_record(std::move(value), layout);
}

Result<SessionUpdatedEvent> SessionUpdatedEvent::try_from(Json value) {
  using R = SessionUpdatedEvent;
  static const RecordLayout<R> layout{"SessionUpdatedEvent", "session.updated",
                                  {type_field<R>(), uint_field("protocol_version", &R::protocol_version, "u32"),
                                   json_field("session", &R::session)}};
  return check_record(std::move(value), layout);
}

Result<TranscriptionSnapshotEvent> TranscriptionSnapshotEvent::try_from(Json value) {
  using R = TranscriptionSnapshotEvent;
  // The array form needs all 14 positions. The rows follow the order in which write_record_json
  // emits this record, but the writer drops absent keys, so its output is read back through the
  // object form.
  static const RecordLayout<R> layout{
      "TranscriptionSnapshotEvent",
      "transcription.snapshot",
      {type_field<R>(), text_field("replaces", &R::replaces),
       text_field("revised_transcript", &R::revised_transcript),
       uint_field("commit_index", &R::commit_index, "u64"), bool_field("final", &R::final),
       uint_field("n_decodable_tokens", &R::n_decodable_tokens, "u64"),
       opt_uint_field("solid_end", &R::solid_end, "u64"),
       text_field("preview_hypothesis_suffix", &R::preview_hypothesis_suffix),
       opt_uint_field("tentative_end", &R::tentative_end, "u64"),
       opt_uint_field("reread_seq", &R::reread_seq, "u32"),
       opt_text_field("pause_event_id", &R::pause_event_id),
       opt_uint_field("trigger_at_rec_ms", &R::trigger_at_rec_ms, "u64"),
       opt_uint_field("emit_at_rec_ms", &R::emit_at_rec_ms, "u64"),
       opt_uint_field("emit_host_ms", &R::emit_host_ms, "u64")}};
  return check_record(std::move(value), layout);
}

Result<TranscriptionProvisionalEvent> TranscriptionProvisionalEvent::try_from(Json value) {
  using R = TranscriptionProvisionalEvent;
  // The boolean rows check only the type: an event with `provisional` false or `authoritative`
  // true passes.
  static const RecordLayout<R> layout{
      "TranscriptionProvisionalEvent",
      "transcription.provisional",
      {type_field<R>(), text_field("provisional_transcript", &R::provisional_transcript),
       text_field("replaces_segment", &R::replaces_segment),
       uint_field("commit_index", &R::commit_index, "u64"), bool_field("final", &R::final),
       bool_field("provisional", &R::provisional), bool_field("authoritative", &R::authoritative),
       text_field("revision", &R::revision), opt_uint_field("solid_end", &R::solid_end, "u64"),
       text_field("preview_hypothesis_suffix", &R::preview_hypothesis_suffix)}};
  return check_record(std::move(value), layout);
}

Result<TranscriptionDoneEvent> TranscriptionDoneEvent::try_from(Json value) {
  using R = TranscriptionDoneEvent;
  static const RecordLayout<R> layout{
      "TranscriptionDoneEvent",
      "transcription.done",
      {type_field<R>(), text_field("transcript", &R::transcript),
       text_field("replaces_segment", &R::replaces_segment),
       uint_field("commit_index", &R::commit_index, "u64"), bool_field("final", &R::final),
       opt_uint_field("solid_end", &R::solid_end, "u64"),
       text_field("preview_hypothesis_suffix", &R::preview_hypothesis_suffix),
       opt_json_field("engine_meta", &R::engine_meta)}};
  return check_record(std::move(value), layout);
}

Result<ResponseDoneEvent> ResponseDoneEvent::try_from(Json value) {
  using R = ResponseDoneEvent;
  // `response` may be any JSON value, not just an object, which is why ResponseDoneEvent::is_final
  // tests its shape itself.
  static const RecordLayout<R> layout{"ResponseDoneEvent", "response.done",
                                  {type_field<R>(), json_field("response", &R::response)}};
  return check_record(std::move(value), layout);
}

Result<ErrorEvent> ErrorEvent::try_from(Json value) {
  using R = ErrorEvent;
  static const RecordLayout<R> layout{
      "ErrorEvent",
      "error",
      {type_field<R>(), Field<R>{"error", false, [](R& r, Json& v) -> Status {
                                   if (!v.is_object() && !v.is_array()) return invalid_type(v, "struct ErrorBody");
                                   // The body goes through its own layout, so it too may be an
                                   // object or a two-element array of code and message. Its errors
                                   // come back unchanged, without a mention of the outer `error`
                                   // key.
                                   KELVO_ASSIGN_OR_RETURN(r.error, ErrorBody::try_from(std::move(v)));
                                   return kelvo::ok_status();
                                 }, nullptr}}};
  return check_record(std::move(value), layout);
}

Result<WarningEvent> WarningEvent::try_from(Json value) {
  using R = WarningEvent;
  static const RecordLayout<R> layout{"WarningEvent", "warning",
                                  {type_field<R>(), text_field("message", &R::message)}};
  return check_record(std::move(value), layout);
}

}  // namespace libkelvo_core::events
