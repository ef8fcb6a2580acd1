// SHA-256 with incremental update (OpenSSL's EVP interface).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvo {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(const void* data, size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  std::array<uint8_t, 32> finish();   // the hasher is reset afterwards
  std::string finish_hex();           // lowercase hex

  static std::string hex(std::string_view bytes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string to_hex_lower(const uint8_t* data, size_t size);

}  // namespace kelvo
