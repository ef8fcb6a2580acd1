/*
 * Starts threads that carry a name the system can show and that outlive an exception thrown by
 * their body. Names are shortened to fit the platform limit.
 */
#include "kelvo/thread.h"

#include <pthread.h>

#include <cstdio>
#include <exception>
#include <system_error>

namespace kelvo {

std::string os_thread_name(std::string_view name) {
  // Linux allows 16 bytes for a thread name, including the terminating null.
  constexpr size_t kMax = 15;
  if (name.size() <= kMax) return std::string(name);
  size_t cut = kMax;
  // Step back over UTF-8 continuation bytes so the cut lands on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
  pthread_setname_np(pthread_self(), os_thread_name(name).c_str());
}

Result<std::thread> spawn_named(std::string name, std::function<void()> body) {
  try {
    // name is copied, not moved, because the catch below still needs it if the thread cannot
    // start.
    return std::thread([name, body = std::move(body)]() mutable {
      set_current_thread_name(name);
      // An exception that leaves a thread's function calls std::terminate and ends the process.
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "thread %s ended with an exception: %s\n", name.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "thread %s ended with an unknown exception\n", name.c_str());
      }
    });
  } catch (const std::system_error& e) {
    return Error::os(e.code().value(), "failed to spawn thread " + name);
  }
}

}  // namespace kelvo
