// Named threads. Linux keeps at most 15 bytes of a thread name; logs keep the full name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "kelvo/result.h"

namespace kelvo {

// The name as the OS keeps it: at most 15 bytes, cut back to a whole UTF-8 character.
std::string os_thread_name(std::string_view name);

// Names the calling thread.
void set_current_thread_name(std::string_view name);

// Starts a thread named `name` running `body`. An exception escaping `body` is reported on
// standard error with the thread's name and swallowed, never reaching std::terminate.
// Fails with "failed to spawn thread {name}: {os error}" when the thread cannot start.
Result<std::thread> spawn_named(std::string name, std::function<void()> body);

}  // namespace kelvo
