/*
 * Turns the code, context and message of a failed MLX call into text and into the general kelvo
 * error.
 */
#include "kelvo_mlx/error.h"

#include <cstdio>

namespace kelvo_mlx {

std::string MlxError::to_string() const {
  return "mlx-c call failed in " + context + ": code " + std::to_string(code);
}

std::string MlxError::debug_string(bool hex) const {
  std::string code_text;
  if (hex) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", static_cast<unsigned>(code));
    code_text = buf;
  } else {
    code_text = std::to_string(code);
  }
  std::string quoted;
  for (char c : context) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return "MlxError { code: " + code_text + ", context: \"" + quoted + "\" }";
}

kelvo::Error MlxError::to_error() const {
  // MLX's own message leads when there is one, with the summary attached as context; otherwise the
  // summary is the whole error.
  kelvo::Error error = detail.empty() ? kelvo::Error(to_string()) : kelvo::Error(detail);
  if (!detail.empty()) error.context(to_string());
  return error;
}

}  // namespace kelvo_mlx
