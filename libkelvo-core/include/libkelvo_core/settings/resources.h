// Questions about the machine that decide whether heavy work may start. Every probe gives
// nullopt instead of failing; the caller decides what an unknown answer means. Each call
// blocks the calling thread briefly, keeps no state and may run on several threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace libkelvo_core::resources {

// Runs `program` (looked up in PATH when it has no slash) with exactly the two arguments,
// standard input from /dev/null, standard error discarded, and waits for it without a time
// limit. Its standard output (invalid UTF-8 replaced by U+FFFD) when it exited with status 0;
// nullopt when it could not start, exited non-zero or was killed by a signal.
std::optional<std::string> command_stdout(const std::string& program, const std::string& arg1,
                                          const std::string& arg2);

// Installed physical memory in bytes: the online memory blocks under
// /sys/devices/system/memory times the block size, else the page count times the page size.
// (MemTotal leaves out what the kernel reserved at boot, so it under-reports.)
std::optional<uint64_t> total_ram_bytes();
// The sysfs part alone, over a memory directory laid out like /sys/devices/system/memory.
std::optional<uint64_t> online_memory_bytes(const std::filesystem::path& memory_dir);

// Bytes available to the user on the file system holding `path`, measured at the nearest
// existing ancestor (following links) when the path does not exist yet.
std::optional<uint64_t> available_disk_bytes(const std::filesystem::path& path);
// The nearest existing ancestor of `path` (the path itself when it exists); `path` when none
// exists. An empty parent of a relative path stands for the current directory.
std::filesystem::path nearest_existing_ancestor(const std::filesystem::path& path);

// The machine's CPU model name from /proc/cpuinfo.
std::optional<std::string> machine_model();
// The value of the first "model name" line of a cpuinfo text, trimmed; nullopt when there is
// none or it is blank.
std::optional<std::string> cpu_model_from_cpuinfo(std::string_view cpuinfo);

}  // namespace libkelvo_core::resources
