// The resident refined runtime: one thread, "cohere-resident-runtime", owns the model, loads it
// on demand, unloads it after an idle period and serves every refined request of the process
// one at a time, in arrival order. Callers on other threads hold cloneable handles that send
// commands and wait for one-slot replies in 50 ms steps; a blocking request cancels any pause
// re-read in flight.
//
// Lifetime: the thread is detached and runs while any clone of the handle lives. Once the last
// clone is gone it serves the commands still queued and ends, dropping its engine (which frees
// the model).
//
// Thread safety: every operation may be called from any thread, on any clone. Engine calls
// happen only on the runtime thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/clock.h"
#include "kelvo/result.h"
#include "kelvo_mlx_cohere/runtime/backend.h"
#include "kelvo_mlx_cohere/runtime/records.h"
#include "kelvo_mlx_cohere/runtime/resident_engine.h"

namespace kelvo_mlx_cohere::runtime {

// The full thread name; the OS keeps its first 15 bytes, "cohere-resident".
inline constexpr std::string_view kResidentThreadName = "cohere-resident-runtime";
// The runtime thread's nice value: it yields the CPU to the live draft's threads.
inline constexpr int kResidentThreadNice = 10;

enum class ResidentCommandKind { kLoad, kTranscribe, kTranscribeBatch, kTentative, kUnload };

// The steps of the runtime thread's loop, reported to an observer (tests wait on them).
enum class ResidentLoopStep {
  kDequeued,   // a command was taken from the channel
  kSkipped,    // it was skipped (abandoned, drawn before the suspect mark, or cancelled)
  kServed,     // it ran and its reply was sent
  kIdleWait,   // with a model loaded, a wait for the next command ends `wait_ms` from now (fixed)
  kIdleCheck,  // that wait ended without a command
  kExit,       // the loop ended and the engine was dropped
};

enum class IdleCheckOutcome { kNotIdle, kUnloaded, kUnloadFailed };

struct ResidentLoopEvent {
  ResidentLoopStep step = ResidentLoopStep::kDequeued;
  // kDequeued, kSkipped, kServed.
  uint64_t command_id = 0;
  ResidentCommandKind command = ResidentCommandKind::kLoad;
  // kIdleWait.
  uint64_t wait_ms = 0;
  // kIdleCheck.
  IdleCheckOutcome idle = IdleCheckOutcome::kNotIdle;
};

// A snapshot of the runtime's counters, for diagnostics and tests.
struct ResidentCounters {
  uint64_t next_id = 0;
  uint64_t outstanding = 0;
  uint64_t suspect_mark = 0;
  uint64_t highest_dequeued = 0;
  size_t registered_tentative_reads = 0;
  uint64_t live_sessions = 0;
};

// Called on the runtime thread after each step; must not call back into the runtime's blocking
// operations.
using ResidentLoopObserver = std::function<void(const ResidentLoopEvent&)>;

struct ResidentActivity;
struct ResidentControl;
struct ResidentCommandChannel;

class CohereResidentRuntime final : public CohereBackend, public RereadRuntime {
 public:
  // Starts the runtime thread with the real engine (a CohereRuntime over the two paths).
  // Fails with the system error under "cannot spawn Cohere resident runtime".
  static kelvo::Result<CohereResidentRuntime> spawn(std::filesystem::path model_dir,
                                                    std::filesystem::path weights_path,
                                                    std::chrono::milliseconds idle_unload);

  // As spawn, with the engine made by `make_engine` on the runtime thread, every timed wait
  // and activity stamp on `clock`, and `observer` (may be empty) told of every loop step.
  static kelvo::Result<CohereResidentRuntime> spawn_with_engine(std::filesystem::path model_dir,
                                                                std::filesystem::path weights_path,
                                                                std::chrono::milliseconds idle_unload,
                                                                ResidentEngineFactory make_engine,
                                                                std::shared_ptr<const kelvo::Clock> clock,
                                                                ResidentLoopObserver observer);

  // Clones share the thread, counters, flags and lease.
  CohereResidentRuntime(const CohereResidentRuntime&) = default;
  CohereResidentRuntime& operator=(const CohereResidentRuntime&) = default;
  CohereResidentRuntime(CohereResidentRuntime&&) noexcept = default;
  CohereResidentRuntime& operator=(CohereResidentRuntime&&) noexcept = default;
  ~CohereResidentRuntime() override;

  // CohereBackend.
  std::string_view name() const override { return "cohere"; }
  kelvo::Status ensure_loaded() override;
  void note_activity() override;
  kelvo::Result<std::optional<std::string>> transcribe_pcm16(SampleSpan samples, uint32_t sample_rate,
                                                             bool decode, uint64_t max_new_tokens) override;
  kelvo::Result<std::optional<std::string>> transcribe_pcm16_with_options(SampleSpan samples,
                                                                          uint32_t sample_rate, bool decode,
                                                                          uint64_t max_new_tokens,
                                                                          TranscribeOptions options) override;
  kelvo::Result<std::vector<std::optional<std::string>>> transcribe_pcm16_batch_with_options(
      std::span<const SampleSpan> inputs, uint32_t sample_rate, bool decode, uint64_t max_new_tokens,
      TranscribeOptions options) override;
  kelvo::Status unload() override;
  bool is_loaded() const override;
  // A Transcribe command that counts as outstanding until the thread has served it (so pause
  // re-reads wait for it); refused at once while suspect. A reading drawn before a later
  // suspect mark is skipped and answers kRereadDeadlineSuspect.
  kelvo::Result<ReadingSubmission> submit_reading(std::vector<int16_t> samples, uint32_t sample_rate,
                                                  uint64_t max_new_tokens, TranscribeOptions options) override;
  void abandon_reading(uint64_t id) override { abandon_command(id); }

  // RereadRuntime.
  bool try_acquire_tentative_lease() override;
  void release_tentative_lease() override;
  bool resident_busy() const override;
  bool is_suspect() const override;
  void mark_suspect() override;
  void abandon_command(uint64_t id) override;
  bool command_started(uint64_t id) const override;
  kelvo::Result<TentativeSubmission> submit_tentative(std::vector<int16_t> samples, TranscribeOptions options,
                                                      std::shared_ptr<std::atomic<bool>> cancel) override;
  std::optional<double> read_speed() const override;
  ReadSpeedMeasure measure_read_speed(std::vector<int16_t> samples, TranscribeOptions options,
                                      std::chrono::milliseconds wait) override;

  // The number of live LiveSessionRegistrations made on any clone.
  uint64_t live_sessions() const;
  ResidentCounters counters() const;

 private:
  friend class LiveSessionRegistration;

  CohereResidentRuntime(std::shared_ptr<ResidentCommandChannel> commands,
                        std::shared_ptr<const kelvo::Clock> clock, kelvo::Clock::time_point start,
                        std::shared_ptr<std::atomic<bool>> loaded, std::shared_ptr<ResidentActivity> activity,
                        std::shared_ptr<ResidentControl> control);

  // Sends one command and waits for its reply, as every blocking operation does: refuses while
  // suspect, stops pause re-reads in flight, and gives up when the thread ends or turns suspect.
  // `make` builds the command for an id and a reply sender.
  template <typename T, typename Make>
  kelvo::Result<T> call(Make make);

  // Constant after construction. The command channel's sending end lives in `commands_`, shared
  // by every clone, so the thread sees the channel close when the last clone is gone.
  std::shared_ptr<ResidentCommandChannel> commands_;
  std::shared_ptr<const kelvo::Clock> clock_;
  kelvo::Clock::time_point start_;
  std::shared_ptr<std::atomic<bool>> loaded_;  // written only by the runtime thread
  std::shared_ptr<ResidentActivity> activity_;
  std::shared_ptr<ResidentControl> control_;
};

// One live session using the runtime: raises the runtime's live-session count while it lives.
// It holds the runtime's control state only, so it does not keep the runtime thread running.
class LiveSessionRegistration {
 public:
  explicit LiveSessionRegistration(const CohereResidentRuntime& runtime);
  ~LiveSessionRegistration();
  LiveSessionRegistration(const LiveSessionRegistration&) = delete;
  LiveSessionRegistration& operator=(const LiveSessionRegistration&) = delete;
  LiveSessionRegistration(LiveSessionRegistration&&) noexcept = default;
  LiveSessionRegistration& operator=(LiveSessionRegistration&&) noexcept;

 private:
  std::shared_ptr<ResidentControl> control_;
};

}  // namespace kelvo_mlx_cohere::runtime
