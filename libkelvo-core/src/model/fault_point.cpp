/*
 * Parses the environment variable on the first call into a step name and a hit number, then
 * compares each reached step with them.
 */
#include "model/fault_point.h"

#ifdef KELVO_MODEL_FAULT_POINTS

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace libkelvo_core::model::fault {

void reached(const char* name) {
  // The variable is read once; the count of hits belongs to the one named step.
  static const std::string wanted = [] {
    const char* value = std::getenv("KELVO_MODEL_FAULT_POINT");
    return std::string(value ? value : "");
  }();
  static const std::string wanted_name = wanted.substr(0, wanted.find(':'));
  // Without a colon the first hit ends the process; "x:3" lets two hits of x pass and stops on the
  // third.
  static const long wanted_hit =
      wanted.find(':') == std::string::npos ? 1 : std::strtol(wanted.c_str() + wanted.find(':') + 1, nullptr, 10);
  static long hits = 0;
  if (wanted_name.empty() || wanted_name != name) return;
  if (++hits < wanted_hit) return;
  // write and _exit bypass stdio and destructors, so nothing gets tidied up, as in a crash.
  std::string line = "fault point " + wanted_name + " reached\n";
  (void)::write(2, line.data(), line.size());
  ::_exit(kFaultPointExitCode);
}

}  // namespace libkelvo_core::model::fault

#endif
