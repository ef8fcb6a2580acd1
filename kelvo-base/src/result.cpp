#include "kelvo/result.h"

#include <cstring>

namespace kelvo {

Error Error::os_only(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer, which may or may not be buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(text) + " (os error " + std::to_string(errnum) + ")");
}

Error Error::os(int errnum, std::string_view what) {
  return os_only(errnum).context(std::string(what));
}

std::string Error::to_string() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

}  // namespace kelvo
