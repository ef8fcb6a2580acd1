/*
 * Tests number decoding with its exact error texts, the position lookup, and file reading and
 * writing through descriptors. The file tests share a fixture that creates a ten-byte file before
 * each test and removes it afterwards, so they can truncate it freely.
 */
#include "kelvo/json_decode.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kelvo/file_io.h"

namespace {

using kelvo::Json;

TEST(JsonDecode, IntegersAndNumbersByKind) {
  struct Case {
    const char* text;
    const char* u64;  // the value as text, or the error
    const char* i32;
    const char* f64;
  };
  // The integers sit on or just past a limit: 2147483648 is one above the i32 maximum, -2147483649
  // one below the minimum. 6.0 is refused as an integer although it is whole, because the kind
  // decides.
  const Case cases[] = {
      {"7", "7", "7", "7"},
      {"6.0", "invalid type: floating point `6.0`, expected u64",
       "invalid type: floating point `6.0`, expected i32", "6"},
      {"-1", "invalid value: integer `-1`, expected u64", "-1", "-1"},
      {"2147483648", "2147483648", "invalid value: integer `2147483648`, expected i32", "2.14748e+09"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected u64",
       "invalid value: integer `-2147483649`, expected i32", "-2.14748e+09"},
      {"18446744073709551615", "18446744073709551615",
       "invalid value: integer `18446744073709551615`, expected i32", "1.84467e+19"},
      {"\"5\"", "invalid type: string \"5\", expected u64", "invalid type: string \"5\", expected i32",
       "invalid type: string \"5\", expected f64"},
      {"null", "invalid type: null, expected u64", "invalid type: null, expected i32",
       "invalid type: null, expected f64"},
  };
  const auto shown = [](const auto& r) {
    if (!r.ok()) return r.error().to_string();
    // A stream prints doubles with six significant digits by default, hence 2.14748e+09 for
    // 2147483648.
    std::ostringstream out;
    out << *r;
    return out.str();
  };
  for (const Case& c : cases) {
    const Json v = Json::parse(c.text);
    EXPECT_EQ(shown(kelvo::as_u64(v)), c.u64) << c.text;
    EXPECT_EQ(shown(kelvo::as_i32(v)), c.i32) << c.text;
    EXPECT_EQ(shown(kelvo::as_f64(v)), c.f64) << c.text;
  }
  EXPECT_EQ(kelvo::as_u32(Json::parse("4294967296")).error().to_string(),
            "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(*kelvo::as_u32(Json::parse("4294967295")), 4294967295u);
}

TEST(JsonDecode, PositionOfAValueByPath) {
  const std::string text = "{\n  \"a\": [1, {\"b\": 6.0}]\n}";
  kelvo::JsonPath path = {kelvo::PathStep::at_key("a"), kelvo::PathStep::at_index(1),
                          kelvo::PathStep::at_key("b")};
  EXPECT_EQ(kelvo::position_suffix(text, path), " at line 2 column 20");
  EXPECT_EQ(kelvo::position_suffix(text, {kelvo::PathStep::at_key("zz")}), "");
}

class FileIo : public ::testing::Test {
 protected:
  // The process id in the name keeps test processes running at the same time from sharing a file.
  FileIo() : path_(std::filesystem::temp_directory_path() / ("kelvo-file-io-" + std::to_string(::getpid()))) {
    std::ofstream(path_, std::ios::binary) << "0123456789";
  }
  ~FileIo() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

TEST_F(FileIo, ExactAndFullReads) {
  auto fd = kelvo::open_read(path_);
  ASSERT_TRUE(fd.ok());
  char buf[16] = {};
  ASSERT_TRUE(kelvo::pread_exact(fd->get(), buf, 4, 3).ok());
  EXPECT_EQ(std::string(buf, 4), "3456");
  // Two bytes remain after offset 8, so an exact read of four fails.
  EXPECT_EQ(kelvo::pread_exact(fd->get(), buf, 4, 8).error().to_string(), "failed to fill whole buffer");
  // pread_full accepts a short result: four bytes from offset 6, and zero at the end of the file.
  EXPECT_EQ(*kelvo::pread_full(fd->get(), buf, sizeof buf, 6), 4u);
  EXPECT_EQ(*kelvo::pread_full(fd->get(), buf, sizeof buf, 10), 0u);
  EXPECT_TRUE(fd->close().ok());
  EXPECT_FALSE(fd->valid());
  EXPECT_EQ(kelvo::open_read(path_.string() + ".absent").error().to_string(),
            "No such file or directory (os error 2)");
}

TEST_F(FileIo, WritesAndLittleEndianLengths) {
  // O_TRUNC drops the fixture's ten bytes. Without it the size check below would see 10, not 8.
  const int raw = ::open(path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  kelvo::Fd fd(raw);
  unsigned char bytes[8];
  // Little-endian puts the lowest byte, 0x08, first.
  kelvo::store_u64_le(0x0102030405060708ull, bytes);
  EXPECT_EQ(bytes[0], 0x08);
  EXPECT_EQ(bytes[7], 0x01);
  EXPECT_EQ(kelvo::load_u64_le(bytes), 0x0102030405060708ull);
  ASSERT_TRUE(kelvo::write_all(fd.get(), bytes, 8).ok());
  ASSERT_TRUE(fd.close().ok());
  EXPECT_EQ(std::filesystem::file_size(path_), 8u);
  EXPECT_TRUE(kelvo::sync_directory(path_.parent_path()).ok());
  EXPECT_TRUE(kelvo::sync_directory("").ok());
  EXPECT_FALSE(kelvo::sync_directory(path_).ok()) << "a regular file is not a directory";
}

}  // namespace
