/*
 * Supports the typed reading of JSON: it loads files, converts values and words the errors.
 * Conversion errors describe the offending value through describe_json_value. position_suffix adds
 * a line and column by walking the raw text again along a path of keys and indices, using a small
 * scanner that relies on the text having parsed already.
 */
#include "json_decode.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "kelvo/utf8.h"

namespace mlx_voxtral_realtime::detail {

std::string describe_json_value(const kelvo::Json& value) {
  switch (value.type()) {
    case kelvo::Json::value_t::null: return "null";
    case kelvo::Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case kelvo::Json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case kelvo::Json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case kelvo::Json::value_t::number_float:
      return "floating point `" + kelvo::format_json_f64(value.get<double>()) + "`";
    case kelvo::Json::value_t::string: {
      std::string out = "string ";
      kelvo::append_json_string(out, value.get_ref<const std::string&>());
      return out;
    }
    case kelvo::Json::value_t::array: return "sequence";
    case kelvo::Json::value_t::object: return "map";
    default: return "value";
  }
}

kelvo::Error invalid_type(const kelvo::Json& value, std::string_view expected) {
  return kelvo::Error::msg("invalid type: " + describe_json_value(value) + ", expected " +
                           std::string(expected));
}

kelvo::Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd;
  do {
    // A signal can interrupt open before it finishes, so EINTR is retried rather than reported.
    // O_CLOEXEC keeps the descriptor from passing to a program started by exec.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return kelvo::Error::os_only(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Save errno first, because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return kelvo::Error::os_only(err);
    }
    // Zero means end of file. The size is not asked for beforehand and no limit applies, so the
    // string grows to whatever the file delivers.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

kelvo::Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  KELVO_ASSIGN_OR_RETURN(std::string bytes, read_file_bytes(path));
  if (!kelvo::is_valid_utf8(bytes)) return kelvo::Error::msg("stream did not contain valid UTF-8");
  return bytes;
}

std::string display_path(const std::filesystem::path& path) { return kelvo::utf8_lossy(path.native()); }

// An absent key and an explicit null both give nullptr; callers that must tell them apart need
// find or contains. The pointer refers into the object and lasts only as long as that element
// does.
const kelvo::Json* member(const kelvo::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

kelvo::Result<uint32_t> as_u32(const kelvo::Json& value) {
  if (value.is_number_unsigned()) {
    const uint64_t v = value.get<uint64_t>();
    // 4294967295 is the largest value accepted; 4294967296 is reported with its digits instead of
    // being truncated to 0.
    if (v <= UINT32_MAX) return static_cast<uint32_t>(v);
    return kelvo::Error::msg("invalid value: integer `" + std::to_string(v) + "`, expected u32");
  }
  // Negative integers such as -1 get a range error here, while a float, even 4.0, falls through to
  // the type error.
  if (value.is_number_integer()) {
    return kelvo::Error::msg("invalid value: integer `" + std::to_string(value.get<int64_t>()) +
                             "`, expected u32");
  }
  return invalid_type(value, "u32");
}

namespace {

// A forward-only scanner over text the strict reader has already accepted.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  // Skips whitespace first, and that skip stays in effect even when the character does not match.
  bool eat(char c) {
    ws();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Reads a string literal (escapes decoded only as far as key comparison needs).
  std::string string() {
    std::string out;
    // The caller must already stand on the opening quote; it is stepped over unchecked.
    ++pos_;  // opening quote
    while (pos_ < s_.size() && s_[pos_] != '"') {
      // Copies the backslash and then the character after it, so an escaped quote does not end the
      // literal.
      if (s_[pos_] == '\\') {
        out.push_back(s_[pos_]);
        ++pos_;
      }
      if (pos_ < s_.size()) out.push_back(s_[pos_++]);
    }
    ++pos_;  // closing quote
    return out;
  }
  // Leaves the position just past the value, which position_suffix depends on to find the value's
  // last character. Containers are skipped by recursion.
  void skip_value() {
    ws();
    if (pos_ >= s_.size()) return;
    const char c = s_[pos_];
    if (c == '"') {
      string();
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
      // An empty container has to be handled here, since the loop below expects at least one
      // element.
      if (eat(close)) return;
      do {
        if (c == '{') {
          ws();
          string();
          eat(':');
        }
        skip_value();
      } while (eat(','));
      eat(close);
    } else {
      while (pos_ < s_.size() && std::string_view(",]} \t\r\n").find(s_[pos_]) == std::string_view::npos) ++pos_;
    }
  }
  // Moves to the start of the member `key` of the object here; false when absent.
  bool find_key(const std::string& key) {
    if (!eat('{')) return false;
    if (eat('}')) return false;
    do {
      ws();
      const std::string k = string();
      eat(':');
      ws();
      // Stops on the first character of the value, ready for the next path step or for skip_value.
      if (k == key) return true;
      skip_value();
    } while (eat(','));
    return false;
  }
  bool find_index(size_t index) {
    if (!eat('[')) return false;
    if (eat(']')) return false;
    for (size_t i = 0;; ++i) {
      ws();
      if (i == index) return true;
      skip_value();
      if (!eat(',')) return false;
    }
  }
  size_t pos() const { return pos_; }

 private:
  // Only a view, so the text must outlive the scanner.
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string position_suffix(std::string_view text, const JsonPath& path) {
  Scanner sc(text);
  for (const PathStep& step : path) {
    // A path that does not lead anywhere gives an empty suffix, so the message simply carries no
    // position.
    if (!(step.is_index ? sc.find_index(step.index) : sc.find_key(step.key))) return "";
  }
  sc.skip_value();
  // The scanner stands one past the value, so step back to its last character; the test for 0
  // keeps empty text from wrapping around. For {"dim":-1} and the path dim, the value ends at
  // offset 8, which is column 9.
  const size_t last = sc.pos() == 0 ? 0 : sc.pos() - 1;
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i <= last && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      // Columns count bytes from 1, so a two-byte UTF-8 character advances the column by two.
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace mlx_voxtral_realtime::detail
