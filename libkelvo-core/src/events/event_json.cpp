/*
 * Turns event records into compact JSON text appended to a caller's string, and reads an event's
 * type name and final flag. write_event_json visits the event variant and picks the matching
 * write_record_json overload, which emits members through an ObjectWriter. Chunk events are a
 * variant inside that variant, so they need a second visit. The braces come from ObjectWriter's
 * constructor and destructor, so the text is complete only once the writer has gone out of scope.
 * Exceptions thrown on the way become a Status in write_event_json.
 */
#include <exception>
#include <type_traits>

#include "libkelvo_core/events/event.h"

namespace libkelvo_core::events {

namespace {

// Writes one compact JSON object, member by member, in the order of the calls.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Closes the object at scope end, also while an exception unwinds. A nested writer on the same
  // string must therefore be destroyed before its parent writes again.
  ~ObjectWriter() { out_.push_back('}'); }

  void text(const char* key, const std::string& value) {
    start(key);
    kelvo::append_json_string(out_, value);
  }
  void u64(const char* key, uint64_t value) {
    start(key);
    out_ += std::to_string(value);
  }
  void boolean(const char* key, bool value) {
    start(key);
    out_ += value ? "true" : "false";
  }
  void f64(const char* key, double value) {
    start(key);
    out_ += kelvo::format_json_f64(value);
  }
  void json(const char* key, const kelvo::Json& value) {
    start(key);
    out_ += kelvo::write_json_compact(value);
  }
  void null(const char* key) {
    start(key);
    out_ += "null";
  }
  // Each span's writer lives for one loop pass, so its closing brace lands before the next comma.
  // Spans 0 to 40 and 60 to 90 give [{"start_ms":0,"end_ms":40},{"start_ms":60,"end_ms":90}]; an
  // empty list gives [].
  void spans(const char* key, const std::vector<ActivitySpanEvent>& spans) {
    start(key);
    out_.push_back('[');
    for (size_t i = 0; i < spans.size(); ++i) {
      if (i) out_.push_back(',');
      ObjectWriter span(out_);
      span.u64("start_ms", spans[i].start_ms);
      span.u64("end_ms", spans[i].end_ms);
    }
    out_.push_back(']');
  }
  // Absent optional values leave their key out.
  void opt_u64(const char* key, const std::optional<uint64_t>& v) {
    // Tests for presence, not for the value, so a held 0 is still written.
    if (v) u64(key, *v);
  }
  void opt_u32(const char* key, const std::optional<uint32_t>& v) {
    if (v) u64(key, *v);
  }
  void opt_text(const char* key, const std::optional<std::string>& v) {
    if (v) text(key, *v);
  }
  void opt_json(const char* key, const std::optional<kelvo::Json>& v) {
    if (v) json(key, *v);
  }
  // Writes the key and colon, then hands out the buffer for a value built elsewhere. The caller
  // must append exactly one JSON value before this writer emits another member or closes, or the
  // text is not valid JSON.
  std::string& raw_after(const char* key) {
    start(key);
    return out_;
  }

 private:
  // Puts the comma before every member but the first, so an omitted optional leaves no stray
  // comma: "type" starts as "type": and a following "delta" as ,"delta":. Each member method must
  // call this exactly once.
  void start(const char* key) {
    if (!first_) out_.push_back(',');
    first_ = false;
    out_.push_back('"');
    out_ += key;  // keys are fixed ASCII names
    out_ += "\":";
  }
  // Borrowed, so the string must outlive the writer, whose destructor still appends to it.
  std::string& out_;
  bool first_ = true;
};

}  // namespace

void write_record_json(const SessionUpdatedEvent& r, std::string& out) {
  ObjectWriter w(out);
  w.text("type", r.type);
  w.u64("protocol_version", r.protocol_version);
  w.json("session", r.session);
}

void write_record_json(const TranscriptionDeltaEvent& r, std::string& out) {
  ObjectWriter w(out);
  w.text("type", r.type);
  w.text("delta", r.delta);
  w.u64("commit_index", r.commit_index);
  w.boolean("final", r.final);
  w.u64("n_decodable_tokens", r.n_decodable_tokens);
  w.opt_u64("solid_end", r.solid_end);
  w.text("preview_hypothesis_suffix", r.preview_hypothesis_suffix);
  w.opt_u64("tentative_end", r.tentative_end);
  w.opt_u32("reread_seq", r.reread_seq);
}

// Keeps the member order of the layout in TranscriptionSnapshotEvent::try_from. That checker
// refuses unknown keys, so a key added here must be added there as well for the output to be read
// back.
void write_record_json(const TranscriptionSnapshotEvent& r, std::string& out) {
  ObjectWriter w(out);
  w.text("type", r.type);
  w.text("replaces", r.replaces);
  w.text("revised_transcript", r.revised_transcript);
  w.u64("commit_index", r.commit_index);
  w.boolean("final", r.final);
  w.u64("n_decodable_tokens", r.n_decodable_tokens);
  w.opt_u64("solid_end", r.solid_end);
  w.text("preview_hypothesis_suffix", r.preview_hypothesis_suffix);
  w.opt_u64("tentative_end", r.tentative_end);
  w.opt_u32("reread_seq", r.reread_seq);
  w.opt_text("pause_event_id", r.pause_event_id);
  w.opt_u64("trigger_at_rec_ms", r.trigger_at_rec_ms);
  w.opt_u64("emit_at_rec_ms", r.emit_at_rec_ms);
  w.opt_u64("emit_host_ms", r.emit_host_ms);
}

void write_record_json(const TranscriptionProvisionalEvent& r, std::string& out) {
  ObjectWriter w(out);
  w.text("type", r.type);
  w.text("provisional_transcript", r.provisional_transcript);
  w.text("replaces_segment", r.replaces_segment);
  w.u64("commit_index", r.commit_index);
  w.boolean("final", r.final);
  w.boolean("provisional", r.provisional);
  w.boolean("authoritative", r.authoritative);
  w.text("revision", r.revision);
  w.opt_u64("solid_end", r.solid_end);
  w.text("preview_hypothesis_suffix", r.preview_hypothesis_suffix);
}

void write_record_json(const ActivityPartialEvent& r, std::string& out) {
  ObjectWriter w(out);
  w.text("type", r.type);
  w.u64("window_start_ms", r.window_start_ms);
  w.spans("spans", r.spans);
}

void write_record_json(const ActivityDoneEvent& r, std::string& out) {
  ObjectWriter w(out);
  w.text("type", r.type);
  w.spans("spans", r.spans);
  w.f64("rtf", r.rtf);
  w.boolean("complete", r.complete);
}

void write_record_json(const TranscriptionDoneEvent& r, std::string& out) {
  ObjectWriter w(out);
  w.text("type", r.type);
  w.text("transcript", r.transcript);
  w.text("replaces_segment", r.replaces_segment);
  w.u64("commit_index", r.commit_index);
  w.boolean("final", r.final);
  w.opt_u64("solid_end", r.solid_end);
  w.text("preview_hypothesis_suffix", r.preview_hypothesis_suffix);
  w.opt_json("engine_meta", r.engine_meta);
}

void write_record_json(const ResponseDoneEvent& r, std::string& out) {
  ObjectWriter w(out);
  w.text("type", r.type);
  w.json("response", r.response);
}

void write_record_json(const ErrorEvent& r, std::string& out) {
  ObjectWriter w(out);
  w.text("type", r.type);
  std::string& body_out = w.raw_after("error");
  // Declared after `w` and so destroyed before it: the body's brace closes first, then the
  // event's, as in {"type":"error","error":{"code":"c","message":"m"}}.
  ObjectWriter body(body_out);
  body.text("code", r.error.code);
  body.text("message", r.error.message);
}

void write_record_json(const WarningEvent& r, std::string& out) {
  ObjectWriter w(out);
  w.text("type", r.type);
  w.text("message", r.message);
}

void write_record_json(const refined_chunk::ChunkEvent& event, std::string& out) {
  using namespace refined_chunk;
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        ObjectWriter w(out);
        // Chunk records give their type as a constant of the struct, unlike the other records,
        // which carry it in a `type` member.
        w.text("type", T::kType);
        if constexpr (std::is_same_v<T, ChunkFinalized>) {
          w.u64("chunk_idx", r.chunk_idx);
          w.f64("audio_start_s", r.audio_start_s);
          w.f64("audio_end_s", r.audio_end_s);
          w.text("text", r.text);
          w.boolean("forced_cut", r.forced_cut);
          w.boolean("seam_open", r.seam_open);
          // The one optional value written as null rather than left out.
          if (r.seam_from_byte) {
            w.u64("seam_from_byte", *r.seam_from_byte);
          } else {
            w.null("seam_from_byte");
          }
        } else if constexpr (std::is_same_v<T, ChunkSeamRevision>) {
          w.u64("revises_chunk_idx", r.revises_chunk_idx);
          w.u64("frozen_tail_word_count", r.frozen_tail_word_count);
          w.text("revised_tail_text", r.revised_tail_text);
          w.u64("replace_from_byte", r.replace_from_byte);
          w.text("replacement_text", r.replacement_text);
        } else if constexpr (std::is_same_v<T, ChunksInvalidated>) {
          w.text("reason", r.reason);
        } else {
          // Makes the last branch explicit: a new alternative in ChunkEvent stops the build here
          // instead of being written as a merge.
          static_assert(std::is_same_v<T, ChunksMerged>);
          w.u64("chunk_idx", r.chunk_idx);
          w.text("merged_text", r.merged_text);
          w.u64("replace_from_byte", r.replace_from_byte);
          w.text("replacement_text", r.replacement_text);
        }
      },
      event);
}

// Appends to `out` without clearing it, which lets encode_event_frame write behind the start of a
// frame. After an error `out` may hold part of the record, so the caller must discard it.
kelvo::Status write_event_json(const Event& event, std::string& out) {
  try {
    std::visit([&](const auto& record) { write_record_json(record, out); }, event);
  } catch (const std::exception& e) {
    return kelvo::Error::msg(e.what());
  }
  return kelvo::ok_status();
}

// Drops the status, so a failure shows only in the text, which then holds whatever was written
// before it. Callers that must tell the difference use write_event_json.
std::string event_json(const Event& event) {
  std::string out;
  (void)write_event_json(event, out);
  return out;
}

std::string event_type_name(const Event& event) {
  return std::visit(
      [](const auto& record) -> std::string {
        using T = std::decay_t<decltype(record)>;
        // The inner variant has no `type` member of its own, so the name is taken from the chunk
        // alternative it holds.
        if constexpr (std::is_same_v<T, refined_chunk::ChunkEvent>) {
          return std::visit([](const auto& chunk) -> std::string {
            return std::decay_t<decltype(chunk)>::kType;
          }, record);
        } else {
          return record.type;
        }
      },
      event);
}

// True only for an object whose `final` is the boolean true. A missing key, the number 1 or the
// string "true" all give false, and the type is tested before the read because reading a
// non-boolean as bool would throw.
bool ResponseDoneEvent::is_final() const {
  if (!response.is_object()) return false;
  auto it = response.find("final");
  return it != response.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace libkelvo_core::events
