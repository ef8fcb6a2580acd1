// The shared state of one resident runtime: its activity stamp, its control counters and flags,
// and the commands its thread serves. Shared by every handle clone and the runtime thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kelvo/channel.h"
#include "kelvo/clock.h"
#include "kelvo/result.h"
#include "kelvo_mlx_cohere/runtime/read_speed.h"
#include "kelvo_mlx_cohere/runtime/records.h"
#include "kelvo_mlx_cohere/runtime/resident_engine.h"
#include "kelvo_mlx_cohere/runtime/resident_runtime.h"

namespace kelvo_mlx_cohere::runtime {

// The moment of the last activity. `mu` orders activity notes against the idle check: the
// runtime thread holds it for the whole idle check and unload, so a note made meanwhile waits
// for the unload to end.
struct ResidentActivity {
  std::mutex mu;
  // 0 until the first activity, then the largest (ms from start) + 1 ever recorded.
  std::atomic<uint64_t> last_activity_ms{0};
};

// Counters and flags shared by the handles and the runtime thread. No two of its mutexes (nor
// the activity mutex) are ever held at once.
struct ResidentControl {
  std::mutex abandoned_mu;
  std::set<uint64_t> abandoned;  // guarded by abandoned_mu
  std::atomic<uint64_t> next_id{1};
  // CohereBackend commands sent and not yet finished or skipped.
  std::atomic<uint64_t> outstanding{0};
  // Ids below it were drawn before the last mark_suspect.
  std::atomic<uint64_t> suspect_mark{0};
  std::atomic<uint64_t> highest_dequeued{0};
  std::mutex tentative_mu;
  // One entry per tentative read submitted and not yet served. Guarded by tentative_mu.
  std::vector<std::pair<uint64_t, std::shared_ptr<std::atomic<bool>>>> tentative_flags;
  std::atomic<bool> tentative_lease{false};
  std::atomic<bool> suspect{false};
  std::atomic<uint64_t> live_sessions{0};
  std::mutex speed_mu;
  // Fed by the runtime thread with every read that ran to its end. Guarded by speed_mu.
  ReadSpeedMeter speed;

  // Raises every registered tentative read's cancel flag.
  void cancel_tentative_reads();
  void remove_tentative(uint64_t id);
  // Removes `id` from the abandoned set; true when it was there.
  bool take_abandoned(uint64_t id);
  void record_read(uint64_t n_samples, std::chrono::nanoseconds wall);
  std::optional<double> read_speed();
};

namespace command {
struct Load {
  uint64_t id = 0;
  kelvo::OneShotSender<kelvo::Status> reply;
};
struct Unload {
  uint64_t id = 0;
  kelvo::OneShotSender<kelvo::Status> reply;
};
struct Transcribe {
  uint64_t id = 0;
  std::vector<int16_t> samples;
  TranscribeOptions options;
  uint64_t max_new_tokens = 0;
  uint32_t sample_rate = 0;
  bool decode = false;
  kelvo::OneShotSender<kelvo::Result<std::optional<std::string>>> reply;
};
struct TranscribeBatch {
  uint64_t id = 0;
  std::vector<std::vector<int16_t>> inputs;
  TranscribeOptions options;
  uint64_t max_new_tokens = 0;
  uint32_t sample_rate = 0;
  bool decode = false;
  kelvo::OneShotSender<kelvo::Result<std::vector<std::optional<std::string>>>> reply;
};
struct Tentative {
  uint64_t id = 0;
  std::vector<int16_t> samples;
  TranscribeOptions options;
  std::shared_ptr<std::atomic<bool>> cancel;
  uint32_t sample_rate = 0;
  kelvo::OneShotSender<TentativeReply> reply;
};
}  // namespace command

using ResidentCommand = std::variant<command::Load, command::Transcribe, command::TranscribeBatch,
                                     command::Tentative, command::Unload>;

// The sending end of the command channel, shared by every clone of a handle.
struct ResidentCommandChannel {
  explicit ResidentCommandChannel(kelvo::Sender<ResidentCommand> s) : sender(std::move(s)) {}
  kelvo::Sender<ResidentCommand> sender;
};

// The activity stamp of `now`: whole milliseconds since `start` (0 before it) plus 1, saturating.
uint64_t activity_stamp_ms(kelvo::Clock::time_point start, kelvo::Clock::time_point now);

// Whole milliseconds since `start`, 0 before it, saturating.
uint64_t ms_since(kelvo::Clock::time_point start, kelvo::Clock::time_point now);

// Raises `a` to at least `v`.
void atomic_raise(std::atomic<uint64_t>& a, uint64_t v);

// Notes activity at the clock's present moment, taking the activity mutex.
void note_activity(ResidentActivity& activity, const kelvo::Clock& clock, kelvo::Clock::time_point start);

// The runtime thread's body: serves commands from `commands` on `engine` until every sending
// end is gone and the channel is drained; unloads the model after `idle_unload_ms` without
// activity.
void resident_worker_loop(ResidentEngine& engine, kelvo::Receiver<ResidentCommand>& commands,
                          uint64_t idle_unload_ms, std::atomic<bool>& loaded, kelvo::Clock::time_point start,
                          ResidentActivity& activity, ResidentControl& control, const kelvo::Clock& clock,
                          const ResidentLoopObserver& observer);

}  // namespace kelvo_mlx_cohere::runtime
