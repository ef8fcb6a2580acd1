/*
 * Reads JSON text into Json values under strict rules and writes them back as compact or indented
 * text. In StrictReader, parse_value picks a parser by the next character, and arrays and objects
 * call back into it for their contents. The first failure fills in the JsonError through fail, and
 * the false it returns unwinds the whole descent. The two writers recurse the same way and share
 * the code for scalars and strings, so they differ only in layout.
 */
#include "kelvo/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "kelvo/utf8.h"

namespace kelvo {

namespace {

// A strict recursive-descent reader. Positions follow serde_json: line and column of the last
// character read (column 0 before the first character of a line).
class StrictReader {
 public:
  // Keeps a view of the text, which must outlive the reader.
  StrictReader(std::string_view text, const JsonReadOptions& options) : s_(text), opt_(options) {}

  // Reads one value with optional whitespace around it. err has to be stored first, because fail
  // writes through it.
  bool run(Json* out, JsonError* err) {
    err_ = err;
    skip_ws();
    if (!parse_value(out, 0)) return false;
    skip_ws();
    if (pos_ < s_.size() && !opt_.allow_trailing) {
      // Consumes the first extra character so that the reported position is on it.
      advance();
      return fail(JsonErrorKind::kTrailing, "trailing characters");
    }
    return true;
  }

 private:
  // Returns false so that callers can write `return fail(...)`. The position is that of the last
  // character consumed, so callers advance over an offending character before they call this.
  bool fail(JsonErrorKind kind, std::string detail) {
    err_->kind = kind;
    err_->detail = detail;
    err_->line = line_;
    err_->column = col_;
    err_->message = detail + " at line " + std::to_string(line_) + " column " + std::to_string(col_);
    return false;
  }
  bool eof(const char* what) { return fail(JsonErrorKind::kEof, std::string("EOF while parsing ") + what); }

  bool at_end() const { return pos_ >= s_.size(); }
  // Needs at_end() to be false, as does advance.
  char peek() const { return s_[pos_]; }
  char advance() {
    char c = s_[pos_++];
    if (c == '\n') {
      ++line_;
      col_ = 0;
    } else {
      // Columns count bytes, not characters: a two-byte letter moves the column by 2.
      ++col_;
    }
    return c;
  }
  void skip_ws() {
    while (!at_end()) {
      char c = peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r')
        advance();
      else
        break;
    }
  }

  // depth is the number of containers around this value. Only '[' and '{' add to it, so a scalar
  // cannot hit the limit: with max_depth 2, [[1]] is read and [[[1]]] is refused.
  bool parse_value(Json* out, size_t depth) {
    if (at_end()) return eof("a value");
    char c = peek();
    switch (c) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string str;
        if (!parse_string(&str)) return false;
        *out = std::move(str);
        return true;
      }
      case 't':
        return parse_literal("true", Json(true), out);
      case 'f':
        return parse_literal("false", Json(false), out);
      case 'n':
        return parse_literal("null", Json(nullptr), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        advance();
        return fail(JsonErrorKind::kSyntax, "expected value");
    }
  }

  // Checks the word's own characters and stops; whatever follows it is judged by the caller.
  bool parse_literal(const char* word, Json value, Json* out) {
    for (const char* p = word; *p; ++p) {
      if (at_end()) return eof("a value");
      if (advance() != *p) return fail(JsonErrorKind::kSyntax, "expected ident");
    }
    *out = std::move(value);
    return true;
  }

  // Walks the number by JSON's grammar first, since from_chars alone would take forms that JSON
  // forbids, such as "1." or ".5". The same bytes are then converted in one call.
  bool parse_number(Json* out) {
    const size_t start = pos_;
    bool is_float = false;
    if (peek() == '-') advance();
    if (at_end()) return eof("a value");
    // A leading zero ends the integer part. In "01" the 1 stays unread, and the caller meets it
    // where it expects a separator or the end.
    if (peek() == '0') {
      advance();
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    } else {
      advance();
      return fail(JsonErrorKind::kSyntax, "invalid number");
    }
    if (!at_end() && peek() == '.') {
      is_float = true;
      advance();
      if (at_end()) return eof("a value");
      if (!(peek() >= '0' && peek() <= '9')) {
        advance();
        return fail(JsonErrorKind::kSyntax, "invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end()) return eof("a value");
      if (!(peek() >= '0' && peek() <= '9')) {
        advance();
        return fail(JsonErrorKind::kSyntax, "invalid number");
      }
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    const char* b = s_.data() + start;
    const char* e = s_.data() + pos_;
    // Integers keep their exact value: int64_t with a minus sign, uint64_t without. One that does
    // not fit falls through to double, so 18446744073709551616 becomes a float.
    if (!is_float) {
      if (*b == '-') {
        int64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          *out = v;
          return true;
        }
      } else {
        uint64_t v;
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) {
          *out = v;
          return true;
        }
      }
    }
    double d = 0.0;
    auto r = std::from_chars(b, e, d);
    if (r.ptr != e || (r.ec != std::errc() && r.ec != std::errc::result_out_of_range)) {
      return fail(JsonErrorKind::kSyntax, "invalid number");
    }
    if (r.ec == std::errc::result_out_of_range) {
      // Underflow reads as zero; overflow is refused.
      const std::string_view text(b, static_cast<size_t>(e - b));
      // from_chars gives the same code for too large and too small and leaves d unchanged, so the
      // result is set by hand: -1e-400 reads as -0.0, while 1e400 is refused.
      const size_t epos = text.find_first_of("eE");
      const bool negative_exponent = epos != std::string_view::npos && epos + 1 < text.size() && text[epos + 1] == '-';
      if (!negative_exponent) return fail(JsonErrorKind::kSyntax, "number out of range");
      d = *b == '-' ? -0.0 : 0.0;
    }
    *out = d;
    return true;
  }

  // Reads exactly four hex digits of either case, so "20AC" gives 0x20AC. A fifth digit stays in
  // the string as ordinary text.
  bool parse_hex4(uint32_t* v) {
    *v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return eof("a string");
      char c = advance();
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return fail(JsonErrorKind::kSyntax, "invalid escape");
      *v = (*v << 4) | static_cast<uint32_t>(d);
    }
    return true;
  }

  // Encodes one code point in one to four bytes: 0x20AC becomes E2 82 AC. The caller has already
  // joined or refused surrogates, which have no valid UTF-8 form.
  static void append_utf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Called with the opening quote as the next character. Decoded text is appended to out, which
  // should start empty because the UTF-8 check at the end covers all of it.
  bool parse_string(std::string* out) {
    advance();  // opening quote
    const size_t raw_start = pos_;
    while (true) {
      if (at_end()) return eof("a string");
      char c = advance();
      if (c == '"') break;
      if (static_cast<unsigned char>(c) < 0x20) {
        return fail(JsonErrorKind::kSyntax, "control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        // Copy the run of plain bytes up to the next quote, backslash or control character in
        // one append (a 100 ms Base64 audio append is 4 KB of them). No line feed can be in
        // the run, so only the column moves.
        size_t run_end = pos_;
        while (run_end < s_.size()) {
          // Bytes from 0x80 up join the run unchecked; their validity is settled after the closing
          // quote.
          const unsigned char d = static_cast<unsigned char>(s_[run_end]);
          if (d == '"' || d == '\\' || d < 0x20) break;
          ++run_end;
        }
        // c has been consumed already, so the run starts one byte before pos_. For abc followed by
        // a quote, the append takes 3 bytes and the column moves by the 2 not yet counted.
        out->append(s_.data() + pos_ - 1, run_end - pos_ + 1);
        col_ += run_end - pos_;
        pos_ = run_end;
        continue;
      }
      if (at_end()) return eof("a string");
      char e = advance();
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!parse_hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Looks at both characters before consuming either, so a missing second half is
            // reported at the end of the first escape.
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              advance();
              advance();
              uint32_t lo;
              if (!parse_hex4(&lo)) return false;
              if (lo < 0xDC00 || lo > 0xDFFF) return fail(JsonErrorKind::kSyntax, "lone leading surrogate in hex escape");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              return fail(JsonErrorKind::kSyntax, "lone leading surrogate in hex escape");
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return fail(JsonErrorKind::kSyntax, "lone leading surrogate in hex escape");
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail(JsonErrorKind::kSyntax, "invalid escape");
      }
    }
    (void)raw_start;
    // One check over the whole string covers every copied run. The error position is therefore the
    // closing quote, not the bad byte.
    if (!is_valid_utf8(*out)) return fail(JsonErrorKind::kSyntax, "invalid unicode code point");
    return true;
  }

  // Bounds the recursion, and with it the stack that deeply nested input can use. The bracket is
  // consumed first so that the error points at it.
  bool enter(size_t depth) {
    if (depth > opt_.max_depth) {
      advance();
      return fail(JsonErrorKind::kTooDeep, "recursion limit exceeded");
    }
    return true;
  }

  // depth already counts this array, so its items are parsed with the same number.
  bool parse_array(Json* out, size_t depth) {
    if (!enter(depth)) return false;
    advance();  // [
    *out = Json::array();
    skip_ws();
    if (at_end()) return eof("a list");
    if (peek() == ']') {
      advance();
      return true;
    }
    while (true) {
      Json item;
      if (!parse_value(&item, depth)) return false;
      out->push_back(std::move(item));
      skip_ws();
      if (at_end()) return eof("a list");
      char c = advance();
      if (c == ']') return true;
      if (c != ',') return fail(JsonErrorKind::kSyntax, "expected `,` or `]`");
      // Looks ahead for "[1,]", which would otherwise fail in parse_value with the vaguer
      // "expected value".
      skip_ws();
      if (!at_end() && peek() == ']') {
        advance();
        return fail(JsonErrorKind::kSyntax, "trailing comma");
      }
    }
  }

  bool parse_object(Json* out, size_t depth) {
    if (!enter(depth)) return false;
    advance();  // {
    *out = Json::object();
    std::unordered_set<std::string> seen;
    skip_ws();
    if (at_end()) return eof("an object");
    if (peek() == '}') {
      advance();
      return true;
    }
    while (true) {
      skip_ws();
      if (at_end()) return eof("an object");
      if (peek() != '"') {
        advance();
        // An empty object has returned above, so a '}' here can only follow a comma, as in
        // {"a":1,}.
        return fail(JsonErrorKind::kSyntax, peek_was_close() ? "trailing comma" : "key must be a string");
      }
      std::string key;
      if (!parse_string(&key)) return false;
      // The set takes a copy, because key is still needed for the message or for the member
      // itself.
      if (!seen.insert(key).second) {
        const std::string shown = key.size() <= kMaxQuotedBytes ? "`" + key + "`" : quote_excerpt(key);
        return fail(JsonErrorKind::kDuplicateKey, "duplicate field " + shown);
      }
      skip_ws();
      if (at_end()) return eof("an object");
      if (advance() != ':') return fail(JsonErrorKind::kSyntax, "expected `:`");
      skip_ws();
      Json value;
      if (!parse_value(&value, depth)) return false;
      // `seen` has refused duplicates, so the member is appended without ordered_map's linear
      // key search, which made an object of n members cost O(n^2): 40,000 members took 2.5 s.
      out->get_ref<Json::object_t&>().emplace_back(std::move(key), std::move(value));
      skip_ws();
      if (at_end()) return eof("an object");
      char c = advance();
      if (c == '}') return true;
      if (c != ',') return fail(JsonErrorKind::kSyntax, "expected `,` or `}`");
    }
  }

  // Tests the character just consumed, not the next one, so it is meaningful only right after
  // advance.
  bool peek_was_close() const { return pos_ > 0 && s_[pos_ - 1] == '}'; }

  std::string_view s_;
  JsonReadOptions opt_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t col_ = 0;
  JsonError* err_ = nullptr;
};

void write_compact(std::string& out, const Json& v);
void write_pretty(std::string& out, const Json& v, size_t indent);

// Handles what is neither object nor array; the two writers deal with those first. Binary data has
// no JSON form and becomes null.
void write_scalar(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    // Signed and unsigned are written apart so that values above the int64_t maximum keep their
    // digits.
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: out += format_json_f64(v.get<double>()); break;
    case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::binary: out += "null"; break;
    default: break;
  }
}

void write_compact(std::string& out, const Json& v) {
  if (v.is_object()) {
    out += '{';
    bool first = true;
    // Uses iterators because a range-for over an object would yield the values without their keys.
    // Members come out in the order the object stores them.
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      append_json_string(out, it.key());
      out += ':';
      write_compact(out, it.value());
    }
    out += '}';
  } else if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      write_compact(out, item);
    }
    out += ']';
  } else {
    write_scalar(out, v);
  }
}

// indent is the column of the closing bracket; contents go two further in. The opening bracket is
// not indented here, since the caller has already placed it, after a key for instance. Empty
// containers stay on one line.
void write_pretty(std::string& out, const Json& v, size_t indent) {
  const std::string inner(indent + 2, ' ');
  const std::string outer(indent, ' ');
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      append_json_string(out, it.key());
      out += ": ";
      write_pretty(out, it.value(), indent + 2);
    }
    out += "\n" + outer + "}";
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ",\n";
      first = false;
      out += inner;
      write_pretty(out, item, indent + 2);
    }
    out += "\n" + outer + "]";
  } else {
    write_scalar(out, v);
  }
}

}  // namespace

JsonParseResult parse_json_strict(std::string_view text, const JsonReadOptions& options) {
  JsonParseResult r{false, Json(), JsonError{JsonErrorKind::kSyntax, "", "", 0, 0}};
  StrictReader reader(text, options);
  r.ok = reader.run(&r.value, &r.error);
  // A failed parse may have filled part of the value; it is dropped so that callers cannot use it
  // by mistake.
  if (!r.ok) r.value = Json();
  return r;
}

// Keeps only the message, which already includes line and column. Callers that must tell the error
// kinds apart need parse_json_strict.
Result<Json> read_json_strict(std::string_view text, const JsonReadOptions& options) {
  auto r = parse_json_strict(text, options);
  if (!r.ok) return Error(r.error.message);
  return std::move(r.value);
}

// Writes the shortest digits that read back as the same double. to_chars gives them in scientific
// form, which is split into digits and exponent and laid out again: 1234.5 arrives as 1.2345e+03
// and leaves as "1234.5". Exponents from -5 to 15 are written in plain decimals, others with an
// exponent.
std::string format_json_f64(double value) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(value)) return "null";
  std::string out;
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0 is
  // written "-0.0".
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0.0) return out + "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      // For 0.00015 the digits are "15" and exp is -4: three zeros go in, giving "0.00015".
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    } else {
      const size_t int_len = static_cast<size_t>(exp) + 1;
      // Fewer digits than integer places: 1500 has digits "15" and int_len 4, so two zeros are
      // added. The final ".0" makes the number read back as a float, not an integer.
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out += digits.substr(0, int_len);
        out += '.';
        out += digits.substr(int_len);
      }
    }
  } else {
    // 1e16 has the single digit "1" and comes out as "1e+16", without a point.
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return out;
}

// Describes a value for use inside an error message. Long strings are cut by quote_excerpt, and
// containers are only named, so a large value cannot flood the message.
std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_float: return "floating point `" + format_json_f64(v.get<double>()) + "`";
    case Json::value_t::string: return "string " + quote_excerpt(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

void append_json_string(std::string& out, std::string_view text) {
  // Declared outside the if because text may point into it for the rest of the function.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// max_bytes limits the raw text taken, not the output: quotes, escapes and the length note come on
// top.
std::string quote_excerpt(std::string_view text, size_t max_bytes) {
  std::string out;
  if (text.size() <= max_bytes) {
    append_json_string(out, text);
    return out;
  }
  // text is longer than max_bytes here, so text[cut] is in range. With max_bytes 4 and three
  // letters followed by a two-byte one, text[4] is a continuation byte and cut drops to 3.
  size_t cut = max_bytes;
  // Back to the start of a character (at most 3 continuation bytes); invalid text is repaired
  // by the quoting anyway.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  append_json_string(out, text.substr(0, cut));
  out += "\u2026 (" + std::to_string(text.size()) + " bytes)";
  return out;
}

std::string write_json_compact(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

// The text ends at the last bracket or scalar, without a newline.
std::string write_json_pretty(const Json& value) {
  std::string out;
  write_pretty(out, value, 0);
  return out;
}

}  // namespace kelvo
