// CommandBacklog: the bound on the commands the command reader has read and the session loop
// has not taken yet.
//
// The loop ingests one command at a time and can fall behind the reader: while an answer waits
// for room in a stalled event pipe (up to 1 s per event), or while the machine is busy. Without
// a bound the reader would go on reading the application's audio into memory for as long as it
// keeps sending. With it, the reader stops reading once kMaxBytes of command text wait; the
// application's writes then block on the full command pipe until the loop catches up. Nothing
// is dropped and no command is refused.
//
// Full-backlog policy: the reader waits while kMaxBytes or more are held; a command of any size
// (up to the frame limit) goes in when less is held, so the most held is kMaxBytes plus one
// frame.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace orvik_helper {

class CommandBacklog {
 public:
  // 1 MiB: 23 s of 80 ms appends sent in real time (3.5 KiB of Base64 text each).
  static constexpr size_t kMaxBytes = size_t{1} << 20;

  // Released when dropped: the bytes of one command, from the reader's hand-off until the loop
  // has handled it. Empty tickets (commands from elsewhere) release nothing.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

   private:
    friend class CommandBacklog;
    Ticket(std::shared_ptr<CommandBacklog> backlog, size_t bytes)
        : backlog_(std::move(backlog)), bytes_(bytes) {}
    std::shared_ptr<CommandBacklog> backlog_;
    size_t bytes_ = 0;
  };

  explicit CommandBacklog(size_t max_bytes = kMaxBytes) : max_bytes_(max_bytes) {}

  // Waits while the backlog is full, then counts `bytes` in. None once closed.
  static std::optional<Ticket> admit(const std::shared_ptr<CommandBacklog>& backlog, size_t bytes);
  // The loop is gone: waiters and later admissions get none.
  void close();
  size_t held_bytes() const;

 private:
  void release(size_t bytes);

  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;      // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace orvik_helper
