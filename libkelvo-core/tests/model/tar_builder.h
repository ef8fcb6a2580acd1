// Test support: builds .tar.zst archives, well-formed or hostile (links, devices, "..",
// absolute names, oversized contents), entry by entry.
#pragma once

#include <zstd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

namespace model_test {

// Lays out each tar member by hand as a 512-byte header, the body and zero padding, so names,
// types and link targets go in unchecked. The typed methods all end in entry(), which appends to
// one growing string and returns the builder so that calls chain. The end blocks are added to a
// copy on output, so entries can still follow after tar() or tar_zst().
class TarBuilder {
 public:
  TarBuilder& dir(const std::string& name, unsigned mode = 0755) {
    return entry(name, '5', "", mode, "");
  }
  TarBuilder& file(const std::string& name, const std::string& body, unsigned mode = 0644) {
    return entry(name, '0', body, mode, "");
  }
  TarBuilder& symlink(const std::string& name, const std::string& target) {
    return entry(name, '2', "", 0777, target);
  }
  TarBuilder& hardlink(const std::string& name, const std::string& target) {
    return entry(name, '1', "", 0644, target);
  }
  TarBuilder& fifo(const std::string& name) { return entry(name, '6', "", 0644, ""); }
  TarBuilder& char_device(const std::string& name) { return entry(name, '3', "", 0644, ""); }
  // A name longer than the 100-byte field, as GNU tar writes it.
  TarBuilder& long_name_file(const std::string& name, const std::string& body) {
    // The full name travels as the NUL-terminated body of an 'L' entry, which must come directly
    // before the file it names; the file's own header holds just the first 99 bytes.
    entry("././@LongLink", 'L', name + std::string(1, '\0'), 0644, "");
    return entry(name.substr(0, 99), '0', body, 0644, "");
  }
  // A pax record naming the next entry.
  TarBuilder& pax_path_file(const std::string& path, const std::string& body) {
    std::string record = " path=" + path + "\n";
    size_t len = record.size();
    // A pax length counts its own digits, and the inner to_string handles the carry. A 91-byte
    // path makes a 98-byte record; two digits would give 100, which needs three, so the length is
    // 101.
    len += std::to_string(len + std::to_string(len).size()).size();
    entry("PaxHeaders/x", 'x', std::to_string(len) + record, 0644, "");
    return entry("placeholder", '0', body, 0644, "");
  }

  TarBuilder& entry(const std::string& name, char type, const std::string& body, unsigned mode,
                    const std::string& link) {
    char h[512] = {0};
    // A name of exactly 100 bytes fills the field with no terminator, and a longer one is cut.
    std::strncpy(h, name.c_str(), 100);
    std::snprintf(h + 100, 8, "%07o", mode);
    std::snprintf(h + 108, 8, "%07o", 0u);
    std::snprintf(h + 116, 8, "%07o", 0u);
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(body.size()));
    std::snprintf(h + 136, 12, "%011llo", 1700000000ull);
    h[156] = type;
    std::strncpy(h + 157, link.c_str(), 100);
    // The literal is split because "\000" would be read as one octal escape and lose the version
    // digits.
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The checksum is defined over the header with its own field filled with spaces, so this must
    // come after the other fields and before the sum.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    h[155] = ' ';
    tar_.append(h, 512);
    tar_ += body;
    // The outer modulo stops a full block of padding after a body that already fits: 5 bytes get
    // 507 zeros, 512 or 0 bytes get none.
    tar_.append((512 - body.size() % 512) % 512, '\0');
    return *this;
  }

  // The tar stream with its two zero end blocks.
  std::string tar() const { return tar_ + std::string(1024, '\0'); }

  std::string tar_zst() const { return compress(tar()); }

  static std::string compress(const std::string& raw) {
    std::string out(ZSTD_compressBound(raw.size()), '\0');
    size_t n = ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3);
    if (ZSTD_isError(n)) throw std::runtime_error("zstd compression failed");
    out.resize(n);
    return out;
  }

 private:
  std::string tar_;
};

}  // namespace model_test
