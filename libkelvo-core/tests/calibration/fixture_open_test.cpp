// The calibration fixture is opened without waiting and only when it is a regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libkelvo_core/calibration/command.h"
#include "libkelvo_core/calibration/fixture.h"

namespace libkelvo_core::calibration {
namespace {

TEST(ActivityStreamCalibrationFixture, NonRegularFilesAreRefusedWithoutBlocking) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kelvo-fixture-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::filesystem::path dir = pattern;
  const std::string fifo = (dir / "calibrate.wav").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir / "folder.wav").string();
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  struct Row {
    std::string path;
    std::string kind;
  };
  const std::vector<Row> rows = {
      {fifo, "a FIFO"}, {folder, "a directory"}, {"/dev/null", "a character device"}};
  for (const Row& row : rows) {
    // The --fixture path as the command loads it; a stuck open is released by a writer after
    // 20 s and fails the test instead of hanging it.
    auto loaded = std::async(std::launch::async, [&] {
      return load_command_fixture(std::filesystem::path(row.path), std::nullopt);
    });
    if (loaded.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "opening " << row.path << " blocked";
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (writer >= 0) ::close(writer);
    }
    kelvo::Result<CalibrationFixture> r = loaded.get();
    ASSERT_FALSE(r.ok()) << row.path;
    EXPECT_EQ(r.error().to_string(), "failed reading calibration fixture " + row.path + ": is " +
                                         row.kind + ", not a regular file");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace libkelvo_core::calibration
