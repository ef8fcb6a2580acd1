// Test support: a refined-model directory with the ten files the store requires. The files
// hold small placeholder contents; only their presence matters to the store's readiness checks.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kelvo_test {

inline constexpr std::string_view kRefinedModelFiles[] = {
    "model.safetensors", "config.json",     "preprocessor_config.json", "README.md",
    "special_tokens_map.json", "tokenizer_config.json", "tokenizer.model", "LICENSE",
    "NOTICE",            "MODIFICATIONS.txt"};

// Creates `dir` (and its parents) and writes every required file except those in `skip`.
inline void write_refined_model_dir(const std::filesystem::path& dir,
                                    std::initializer_list<std::string_view> skip = {}) {
  std::filesystem::create_directories(dir);
  for (std::string_view name : kRefinedModelFiles) {
    if (std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
    std::string body;
    if (name == "model.safetensors") {
      // An empty safetensors file: 8-byte little-endian header length, then "{}" padded.
      body = std::string("\x08\0\0\0\0\0\0\0", 8) + "{}      ";
    } else if (name.ends_with(".json")) {
      body = "{}\n";
    } else {
      body = std::string(name) + "\n";
    }
    std::ofstream out(dir / name, std::ios::binary);
    out << body;
    if (!out) throw std::runtime_error("failed writing " + (dir / name).string());
  }
}

}  // namespace kelvo_test
