/*
 * Reads files into strings and turns parsed JSON values into fixed-width numbers, giving an Error
 * whose text names what was found and what was expected. A value of the wrong kind and an integer
 * outside the target range get different messages. When a caller has the source text and the path
 * to a value, position_suffix walks a Scanner along that path and counts lines up to the value's
 * last byte. Nothing here keeps state between calls.
 */
#include "kelvo/json_decode.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "kelvo/utf8.h"

namespace kelvo {

Error invalid_type(const Json& value, std::string_view expected) {
  return Error::msg("invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd;
  // A signal can interrupt open or read before either has done its work. That shows as EINTR, and
  // the call is made again rather than reported.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error::os_only(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the read error is saved first.
      const int err = errno;
      ::close(fd);
      return Error::os_only(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
  KELVO_ASSIGN_OR_RETURN(std::string bytes, read_file_bytes(path));
  if (!is_valid_utf8(bytes)) return Error::msg("stream did not contain valid UTF-8");
  return bytes;
}

// Bytes that are not UTF-8 are replaced, so the result may no longer name the same file. It suits
// messages, not reopening.
std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// An explicit null counts as a missing key: both give nullptr. The pointer refers into object, so
// it is good while that object lives unchanged.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

Error out_of_range(const Json& value, std::string_view expected) {
  // A value above INT64_MAX does not fit int64_t, so unsigned storage is printed from uint64_t.
  // The caller must already know the value is an integer.
  const std::string n = value.is_number_unsigned() ? std::to_string(value.get<uint64_t>())
                                                   : std::to_string(value.get<int64_t>());
  return Error::msg("invalid value: integer `" + n + "`, expected " + std::string(expected));
}

}  // namespace

Result<uint64_t> as_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) {
    const int64_t v = value.get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
    return out_of_range(value, "u64");
  }
  return invalid_type(value, "u64");
}

Result<uint32_t> as_u32(const Json& value) {
  if (!value.is_number_integer()) return invalid_type(value, "u32");
  if (value.is_number_unsigned() && value.get<uint64_t>() <= UINT32_MAX) {
    return static_cast<uint32_t>(value.get<uint64_t>());
  }
  // A non-negative number can also be stored signed, for instance when built from an int in code,
  // so that form has its own range test.
  if (!value.is_number_unsigned() && value.get<int64_t>() >= 0 && value.get<int64_t>() <= UINT32_MAX) {
    return static_cast<uint32_t>(value.get<int64_t>());
  }
  return out_of_range(value, "u32");
}

Result<int32_t> as_i32(const Json& value) {
  if (!value.is_number_integer()) return invalid_type(value, "i32");
  // The range is tested in the stored signedness. Read as int64_t, 18446744073709551615 would turn
  // into -1 and pass as an i32.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() <= static_cast<uint64_t>(INT32_MAX)) {
      return static_cast<int32_t>(value.get<uint64_t>());
    }
    return out_of_range(value, "i32");
  }
  const int64_t v = value.get<int64_t>();
  if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
  return out_of_range(value, "i32");
}

// Integers are accepted too, but beyond 2^53 they may be rounded to a nearby double.
Result<double> as_f64(const Json& value) {
  if (value.is_number_float()) return value.get<double>();
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  return invalid_type(value, "f64");
}

namespace {

// A forward-only scanner over text the strict reader has already accepted.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }
  // Whitespace is skipped even when the character then does not match, so a false return can still
  // move pos_.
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
    ++pos_;  // opening quote
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] == '\\') {
        // The backslash and the character after it are both copied, so an escaped quote does not
        // end the literal.
        out.push_back(s_[pos_]);
        ++pos_;
      }
      if (pos_ < s_.size()) out.push_back(s_[pos_++]);
    }
    ++pos_;  // closing quote
    return out;
  }
  // Leaves pos_ one past the value's last byte and takes no trailing whitespace, which
  // position_suffix counts on. Nested containers recurse, so stack use follows the depth of the
  // text.
  void skip_value() {
    ws();
    if (pos_ >= s_.size()) return;
    const char c = s_[pos_];
    if (c == '"') {
      string();
    } else if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      ++pos_;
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
      while (pos_ < s_.size() && std::string_view(",]} \t\r\n").find(s_[pos_]) == std::string_view::npos)
        ++pos_;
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
      if (k == key) return true;
      skip_value();
    } while (eat(','));
    return false;
  }
  // On success pos_ is at the start of the element, so the next path step can search inside it.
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
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string position_suffix(std::string_view text, const JsonPath& path) {
  Scanner sc(text);
  for (const PathStep& step : path) {
    if (!(step.is_index ? sc.find_index(step.index) : sc.find_key(step.key))) return "";
  }
  sc.skip_value();
  // pos() is one past the value, so the last byte is one before it. For `6.0` ending at column 20
  // the suffix says column 20. Columns count bytes, not characters.
  const size_t last = sc.pos() == 0 ? 0 : sc.pos() - 1;
  size_t line = 1;
  size_t column = 0;
  for (size_t i = 0; i <= last && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace kelvo
