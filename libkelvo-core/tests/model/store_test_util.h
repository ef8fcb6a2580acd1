// Small file-system verbs for the model store tests.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/result.h"
#include "libkelvo_core/model/command.h"

namespace model_test {

namespace fs = std::filesystem;

// Gives a test its own temporary directory that goes away with the owning object, writes and reads
// whole files, and builds a command environment whose output lands in the caller's string. A
// failed setup step throws, so a test stops instead of running on a half-made tree. Cleanup and
// reading stay quiet instead: the destructor ignores errors, and an unreadable file reads as
// empty.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-model-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place, so `pattern` must be writable and is
    // copied to `path_` only afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the test process.
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << body;
  if (!out) throw std::runtime_error("failed writing " + path.string());
}

// A missing file gives "", the same as an empty one; check existence first where the difference
// matters.
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sorted names in a directory.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  // directory_iterator promises no order, so sorting is what makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs a model command over explicit directories and collects what it printed.
struct CommandRun {
  kelvo::Status status = kelvo::ok_status();
  std::string out;
};

inline libkelvo_core::model::ModelCommandEnv env_for(const fs::path& models_dir,
                                                    const fs::path& legacy_dir,
                                                    std::string* sink) {
  libkelvo_core::model::ModelCommandEnv env;
  env.models_dir = models_dir;
  env.legacy_dir = legacy_dir;
  // The callback keeps the raw pointer, so `sink` must outlive the returned environment and its
  // copies. Text is appended, never replaced, so a reused string holds the output of earlier runs
  // too.
  env.out = [sink](std::string_view text) {
    sink->append(text);
    return kelvo::ok_status();
  };
  return env;
}

inline std::string error_text(const kelvo::Status& status) {
  return status.ok() ? std::string("<ok>") : status.error().to_string();
}

}  // namespace model_test
