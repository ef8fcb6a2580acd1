// Waterfall lines: the envelope, escaping that keeps a line one line, and whole lines from
// concurrent writers even when each line is far longer than PIPE_BUF.
#include "libkelvo_core/refined_chunk/waterfall.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace libkelvo_core::refined_chunk {
namespace {

// Checks the text of one waterfall line, then has several threads write long lines into one pipe
// and parses what arrives. The second test splits at newlines, which works because a newline
// inside a value is written as an escape.
TEST(RefineWaterfall, EnvelopeAndEscaping) {
  const kelvo::Json line{{"schemaVersion", 1}, {"kind", "reread"}, {"text", "say \"hi\"\nnow"}, {"gone", nullptr}};
  EXPECT_EQ(waterfall_line_text(line),
            "kelvo-serve waterfall {\"schemaVersion\":1,\"kind\":\"reread\",\"text\":\"say \\\"hi\\\"\\nnow\","
            "\"gone\":null}\n");
}

TEST(RefineWaterfall, ConcurrentLongLinesComeOutWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  constexpr int kThreads = 6;
  constexpr int kLines = 20;
  std::string all;
  // Must be reading before the writers are joined: 120 lines of over 20000 bytes far exceed what a
  // pipe normally holds, and the writers would block for good.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        // 20 000 characters, five times PIPE_BUF.
        const std::string payload(20000, static_cast<char>('a' + t));
        write_waterfall_line_to(
            fds[1],
            kelvo::Json{{"schemaVersion", 1}, {"kind", "pause_event"}, {"t", t}, {"i", i}, {"payload", payload}});
      }
    });
  }
  // Order matters: the write end may close only after the last writer, and closing it is what
  // makes read return 0 and ends the reader. `all` is used only after the reader is joined.
  for (auto& w : writers) w.join();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::istringstream lines(all);
  std::string line;
  std::set<std::pair<int, int>> seen;
  const std::string prefix = "kelvo-serve waterfall ";
  while (std::getline(lines, line)) {
    ASSERT_TRUE(line.starts_with(prefix + "{\"schemaVersion\":1,"));
    auto parsed = kelvo::read_json_strict(std::string_view(line).substr(prefix.size()));
    ASSERT_TRUE(parsed.ok()) << parsed.error().to_string();
    const int t = (*parsed)["t"].get<int>();
    // Each thread has its own letter, so bytes mixed in from another line would show.
    EXPECT_EQ((*parsed)["payload"].get<std::string>(), std::string(20000, static_cast<char>('a' + t)));
    seen.emplace(t, (*parsed)["i"].get<int>());
  }
  // Lost lines would leave fewer than 6 x 20 = 120 distinct pairs.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace libkelvo_core::refined_chunk
