/*
 * Counts command bytes in at admit() and out when the ticket holding them is destroyed or
 * overwritten, each release waking the waiting reader.
 */
#include "orvik_helper/command_backlog.h"

#include <utility>

namespace orvik_helper {

CommandBacklog::Ticket::Ticket(Ticket&& other) noexcept
    : backlog_(std::move(other.backlog_)), bytes_(std::exchange(other.bytes_, 0)) {}

CommandBacklog::Ticket& CommandBacklog::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The bytes already held go back first; once backlog_ is overwritten nothing else could
    // subtract them.
    if (backlog_) backlog_->release(bytes_);
    backlog_ = std::move(other.backlog_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

CommandBacklog::Ticket::~Ticket() {
  if (backlog_) backlog_->release(bytes_);
}

std::optional<CommandBacklog::Ticket> CommandBacklog::admit(const std::shared_ptr<CommandBacklog>& backlog,
                                                            size_t bytes) {
  std::unique_lock<std::mutex> lk(backlog->mu_);
  // Tests what is held before adding: with 1048575 held, a 4000-byte command enters and leaves
  // 1052575. Closing also ends the wait, and then wins even if there is room.
  backlog->cv_.wait(lk, [&] { return backlog->closed_ || backlog->held_ < backlog->max_bytes_; });
  if (backlog->closed_) return std::nullopt;
  backlog->held_ += bytes;
  return Ticket(backlog, bytes);
}

void CommandBacklog::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

size_t CommandBacklog::held_bytes() const {
  std::lock_guard<std::mutex> g(mu_);
  return held_;
}

void CommandBacklog::release(size_t bytes) {
  {
    std::lock_guard<std::mutex> g(mu_);
    held_ -= bytes;
  }
  cv_.notify_all();
}

}  // namespace orvik_helper
