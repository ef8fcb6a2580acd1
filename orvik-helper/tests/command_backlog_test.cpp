// The bound on the commands the command reader holds ahead of the session loop.
#include "orvik_helper/command_backlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace orvik_helper {
namespace {

// Real time, bounded: only a hang waits the whole 10 s.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 2000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return cond();
}

TEST(SessionTransportBacklog, AdmitsUntilFullThenWaitsForTheLoop) {
  auto backlog = std::make_shared<CommandBacklog>(100);
  std::optional<CommandBacklog::Ticket> a = CommandBacklog::admit(backlog, 60);
  ASSERT_TRUE(a);
  // Below the bound a command of any size goes in: a frame is never refused for its size.
  std::optional<CommandBacklog::Ticket> b = CommandBacklog::admit(backlog, 500);
  ASSERT_TRUE(b);
  EXPECT_EQ(backlog->held_bytes(), 560u);

  std::atomic<bool> admitted{false};
  auto waiting = std::async(std::launch::async, [&] {
    auto t = CommandBacklog::admit(backlog, 10);
    admitted = true;
    return t;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(admitted);
  b.reset();  // the loop has handled the big one: 60 held, room again
  ASSERT_TRUE(eventually([&] { return admitted.load(); }));
  std::optional<CommandBacklog::Ticket> c = waiting.get();
  ASSERT_TRUE(c);
  EXPECT_EQ(backlog->held_bytes(), 70u);

  // A moved ticket releases once.
  CommandBacklog::Ticket moved = std::move(*c);
  c.reset();
  EXPECT_EQ(backlog->held_bytes(), 70u);
  moved = CommandBacklog::Ticket();
  EXPECT_EQ(backlog->held_bytes(), 60u);
}

TEST(SessionTransportBacklog, ClosingReleasesAWaitingReader) {
  auto backlog = std::make_shared<CommandBacklog>(10);
  std::optional<CommandBacklog::Ticket> full = CommandBacklog::admit(backlog, 10);
  auto waiting =
      std::async(std::launch::async, [&] { return CommandBacklog::admit(backlog, 1).has_value(); });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  backlog->close();
  EXPECT_FALSE(waiting.get());
  full.reset();
  EXPECT_FALSE(CommandBacklog::admit(backlog, 1).has_value());
  EXPECT_EQ(backlog->held_bytes(), 0u);
}

}  // namespace
}  // namespace orvik_helper
