// A temporary directory per test, removed afterwards.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kelvo_testsupport/temp_dir.h"

namespace refined_test {

class TempDir : public kelvo_test::TempDir {
 public:
  TempDir() : kelvo_test::TempDir("refined-files") {}
};

inline std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The message of an error without the reader's " at line L column C".
inline std::string unpositioned(const std::string& message) {
  const size_t at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}

}  // namespace refined_test
