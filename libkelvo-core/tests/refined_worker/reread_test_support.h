// Fixture parts of the pause re-read tests: a clock whose waits jump ahead to the next
// scheduled action (so a pass of seconds runs at once, in order, on the test's thread), and a
// re-read runtime whose reads answer on that clock as scripted.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvo/channel.h"
#include "kelvo/clock.h"
#include "kelvo_mlx_cohere/runtime/records.h"
#include "libkelvo_core/refined_chunk/testing/word_tones.h"
#include "libkelvo_core/reread/reread_runtime.h"

namespace libkelvo_core::refined_worker::testing {

namespace rt = kelvo_mlx_cohere::runtime;

// Time moves only when a waiter would block: it jumps to the next scheduled action (which
// runs then, outside the waiter's lock) or to the waiter's deadline. Single-threaded use.
class SteppingClock final : public kelvo::Clock {
 public:
  SteppingClock() : now_(time_point{} + std::chrono::hours(1)) {}

  time_point now() const override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable&, time_point deadline,
                  const std::function<bool()>& pred) const override {
    for (;;) {
      if (pred()) return true;
      if (!step_towards(deadline)) return pred();
      lock.unlock();
      run_due();
      lock.lock();
    }
  }
  void sleep_for(duration d) const override {
    const time_point until = now() + d;
    while (step_towards(until)) run_due();
  }

  // Runs `action` once the clock reaches `at`.
  void at(time_point when, std::function<void()> action) {
    std::lock_guard<std::mutex> g(mu_);
    actions_.emplace(when, std::move(action));
  }
  void after(duration d, std::function<void()> action) { at(now() + d, std::move(action)); }
  void advance(duration d) { sleep_for(d); }

 private:
  // Moves to the next action not later than `until`, or to `until`; false when already there.
  bool step_towards(time_point until) const {
    std::lock_guard<std::mutex> g(mu_);
    if (!actions_.empty() && actions_.begin()->first <= until) {
      now_ = std::max(now_, actions_.begin()->first);
      return true;
    }
    if (now_ >= until) return false;
    now_ = until;
    return true;
  }
  void run_due() const {
    for (;;) {
      std::function<void()> action;
      {
        std::lock_guard<std::mutex> g(mu_);
        if (actions_.empty() || actions_.begin()->first > now_) return;
        action = std::move(actions_.begin()->second);
        actions_.erase(actions_.begin());
      }
      action();
    }
  }

  mutable std::mutex mu_;
  mutable time_point now_;
  mutable std::multimap<time_point, std::function<void()>> actions_;
};

// How the runtime answers the next tentative reads.
struct TentativeScript {
  std::chrono::milliseconds latency{100};
  // The runtime dequeued the command (command_started) once it was submitted.
  bool started = true;
  // A raised cancel flag is seen at checks this far apart (none when zero).
  std::chrono::milliseconds cancel_check{40};
  std::optional<std::string> error;  // the reply is this error
  bool empty = false;                // the reading is blank
  size_t tokens = 10;
  // The read's own time in the reading; the whole latency when absent.
  std::optional<std::chrono::milliseconds> read_time;
};

// A resident runtime as the re-read sees it. Reads answer on the stepping clock with the words
// of their audio; a read that ends with an outcome clears the suspect mark and frees the lease,
// as the resident runtime does.
class FakeRereadRuntime final : public reread::RereadRuntime {
 public:
  FakeRereadRuntime(std::shared_ptr<SteppingClock> clock, refined_chunk::testing::WordToneReader reader)
      : clock_(std::move(clock)), reader_(std::move(reader)) {}

  bool try_acquire_tentative_lease() override {
    if (refuse_lease || lease_) return false;
    lease_ = true;
    return true;
  }
  void release_tentative_lease() override { lease_ = false; }
  bool resident_busy() const override { return busy; }
  bool is_suspect() const override { return suspect_; }
  void mark_suspect() override {
    suspect_ = true;
    for (auto& cancel : cancels_) cancel->store(true);
  }
  void abandon_command(uint64_t id) override { abandoned.push_back(id); }
  bool command_started(uint64_t) const override { return script.started; }
  kelvo::Result<rt::TentativeSubmission> submit_tentative(std::vector<int16_t> samples, rt::TranscribeOptions options,
                                                          std::shared_ptr<std::atomic<bool>> cancel) override {
    submitted_samples.push_back(samples.size());
    submitted_options.push_back(options);
    const uint64_t id = ++next_id_;
    auto [tx, rx] = kelvo::oneshot<rt::TentativeReply>();
    auto sender = std::make_shared<std::optional<kelvo::OneShotSender<rt::TentativeReply>>>(std::move(tx));
    cancels_.push_back(cancel);
    const TentativeScript s = script;
    std::string text = s.empty ? std::string(" ") : reader_.read(samples);
    auto answer = [this, sender](rt::TentativeReply reply, bool outcome) {
      if (!*sender) return;
      (*sender)->send(std::move(reply));
      sender->reset();
      lease_ = false;
      if (outcome) suspect_ = false;
    };
    if (s.cancel_check.count() > 0) {
      for (auto at = s.cancel_check; at < s.latency; at += s.cancel_check) {
        clock_->after(at, [cancel, answer] {
          if (cancel->load()) answer(rt::TentativeReadOutcome::cancelled(), true);
        });
      }
    }
    clock_->after(s.latency, [s, text, answer] {
      if (s.error) {
        answer(kelvo::Error::msg(*s.error), false);
        return;
      }
      rt::Transcription t;
      t.text = text;
      t.tokens.assign(s.tokens, 7);
      t.total_time = s.read_time.value_or(s.latency);
      t.feature_time = std::chrono::milliseconds(1);
      t.encoder_time = s.latency / 2;
      t.decode_time = s.latency / 4;
      answer(rt::TentativeReadOutcome::completed(std::move(t)), true);
    });
    return rt::TentativeSubmission{id, std::move(rx)};
  }

  std::optional<double> read_speed() const override { return speed; }

  bool lease_held() const { return lease_; }

  TentativeScript script;
  // The measured reading speed: by default a machine far faster than any arm's ceiling needs.
  std::optional<double> speed = 1000.0;
  bool refuse_lease = false;
  bool busy = false;
  std::vector<size_t> submitted_samples;
  std::vector<rt::TranscribeOptions> submitted_options;
  std::vector<uint64_t> abandoned;

 private:
  std::shared_ptr<SteppingClock> clock_;
  refined_chunk::testing::WordToneReader reader_;
  std::vector<std::shared_ptr<std::atomic<bool>>> cancels_;
  uint64_t next_id_ = 0;
  bool lease_ = false;
  bool suspect_ = false;
};

}  // namespace libkelvo_core::refined_worker::testing
