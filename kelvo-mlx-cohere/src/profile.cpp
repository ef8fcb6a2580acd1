/*
 * Sums nanoseconds per stage name in one mutex-guarded, process-wide map that add() fills and
 * take_ms() drains; enabled() only reports the switch, and add() does not consult it.
 */
#include "kelvo_mlx_cohere/profile.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace kelvo_mlx_cohere::profile {

namespace {

struct Totals {
  std::mutex mu;
  std::map<std::string, uint64_t> ns;
};

Totals& totals() {
  static Totals* const t = new Totals();  // never destroyed: recorders may run during exit
  return *t;
}

}  // namespace

bool enabled() {
  // Read once, on the first call: later changes to the environment are not seen, and only the
  // exact value 1 turns it on.
  static const bool on = [] {
    const char* v = std::getenv("KELVO_COHERE_PROFILE");
    return v != nullptr && std::strcmp(v, "1") == 0;
  }();
  return on;
}

void add(const char* stage, uint64_t ns) {
  Totals& t = totals();
  std::lock_guard<std::mutex> lock(t.mu);
  t.ns[stage] += ns;
}

std::vector<std::pair<std::string, double>> take_ms() {
  Totals& t = totals();
  std::lock_guard<std::mutex> lock(t.mu);
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [name, ns] : t.ns) out.emplace_back(name, static_cast<double>(ns) / 1e6);
  t.ns.clear();
  return out;
}

}  // namespace kelvo_mlx_cohere::profile
