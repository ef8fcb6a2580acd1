// Where the native encoder and decoder spend their time, by stage, for benchmarks and by hand:
// with KELVO_COHERE_PROFILE=1 in the environment (read once) each stage's wall time is summed
// process-wide until taken. Off, a stage costs one branch.
//
// Thread safety: any thread may record or take.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelvo_mlx_cohere::profile {

bool enabled();
void add(const char* stage, uint64_t ns);
// Every stage recorded since the last take, in milliseconds, sorted by name; resets them.
std::vector<std::pair<std::string, double>> take_ms();

// Adds the time from construction to destruction (or to the next `next`) under a stage name.
class Scope {
 public:
  explicit Scope(const char* stage) : stage_(stage), on_(enabled()) {
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  ~Scope() { stop(); }
  // Ends this stage and starts `stage`.
  void next(const char* stage) {
    stop();
    stage_ = stage;
    if (on_) start_ = std::chrono::steady_clock::now();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  void stop() {
    if (!on_ || stage_ == nullptr) return;
    add(stage_, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now() - start_)
                                          .count()));
  }
  const char* stage_;
  bool on_;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace kelvo_mlx_cohere::profile
