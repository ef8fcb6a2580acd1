/*
 * Asks a Linux system for its memory size, free disk space and CPU model, and runs commands to
 * capture their output. Probes without a usable answer return nullopt rather than an error. Memory
 * is counted from sysfs blocks first, with sysconf as the fallback, and byte products saturate
 * instead of wrapping.
 */
#include "libkelvo_core/settings/resources.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "kelvo/utf8.h"
#include "libkelvo_core/settings/env_values.h"

// Handed to the spawned command so that it inherits this process's environment.
extern char** environ;

namespace libkelvo_core::resources {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return kMaxU64;
  return out;
}

// Reads to the end of the stream without asking for the file size. An empty file gives an empty
// string, not nullopt.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Sysfs prints the memory block size in hexadecimal without a prefix ("8000000").
std::optional<uint64_t> parse_hex_u64(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2);
  // Sixteen hex digits fill exactly 64 bits, so the loop below cannot overflow. "8000000" gives
  // 134217728, or 128 MiB.
  if (text.empty() || text.size() > 16) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::nullopt;
    value = value * 16 + static_cast<uint64_t>(digit);
  }
  return value;
}

// At least one digit must follow the prefix: "memory12" passes, "memory" does not.
bool is_memory_block_name(const std::string& name) {
  if (name.size() <= 6 || !name.starts_with("memory")) return false;
  for (size_t i = 6; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return true;
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

// Runs the program, found through PATH, with exactly two arguments and no shell. It blocks until
// the output ends and the child exits; a non-zero exit status discards the output.
std::optional<std::string> command_stdout(const std::string& program, const std::string& arg1,
                                          const std::string& arg2) {
  int out_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the executed program; the duplicate made on
  // its standard output stays open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // An empty standard input keeps the command from waiting for the terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  // argv needs writable character pointers, hence the local copies.
  std::string program_arg = program, a1 = arg1, a2 = arg2;
  char* argv[] = {program_arg.data(), a1.data(), a2.data(), nullptr};
  pid_t pid = -1;
  int spawn_rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write end before reading, or the read loop would never see end of
  // file.
  close_quietly(out_pipe[1]);
  if (spawn_rc != 0) {
    close_quietly(out_pipe[0]);
    return std::nullopt;
  }

  std::string output;
  char buf[4096];
  // Drain the pipe before waiting: a child blocked on a full pipe could not exit. Interrupted
  // reads are retried; other errors end the loop.
  while (true) {
    ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  close_quietly(out_pipe[0]);

  int status = 0;
  // Collects the child so that it does not remain a zombie, retrying when a signal interrupts the
  // wait.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  // posix_spawnp reports an exec failure as exit status 127 of the child.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return kelvo::utf8_lossy(output);
}

// Multiplies the number of online blocks by the block size: 128 blocks of 128 MiB give 16 GiB.
// Blocks whose state cannot be read are not counted.
std::optional<uint64_t> online_memory_bytes(const fs::path& memory_dir) {
  std::optional<std::string> block_text = read_small_file(memory_dir / "block_size_bytes");
  if (!block_text) return std::nullopt;
  std::optional<uint64_t> block_size = parse_hex_u64(*block_text);
  if (!block_size || *block_size == 0) return std::nullopt;

  std::error_code ec;
  fs::directory_iterator it(memory_dir, ec);
  if (ec) return std::nullopt;
  uint64_t online_blocks = 0;
  for (const fs::directory_entry& entry : it) {
    if (!is_memory_block_name(entry.path().filename().string())) continue;
    std::optional<std::string> online = read_small_file(entry.path() / "online");
    if (online && trim_unicode_whitespace(*online) == "1") ++online_blocks;
  }
  // Zero blocks means no answer, which lets total_ram_bytes fall back to sysconf.
  if (online_blocks == 0) return std::nullopt;
  return saturating_mul(online_blocks, *block_size);
}

std::optional<uint64_t> total_ram_bytes() {
  if (std::optional<uint64_t> bytes = online_memory_bytes("/sys/devices/system/memory"))
    return bytes;
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  // sysconf reports failure as -1, which must be caught before the casts to unsigned.
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  return saturating_mul(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size));
}

// Climbs until stat succeeds. For a relative "a/b" it tries "a/b", "a" and then ".".
fs::path nearest_existing_ancestor(const fs::path& path) {
  struct stat st;
  for (fs::path candidate = path;; candidate = candidate.parent_path()) {
    fs::path probe = candidate.empty() ? fs::path(".") : candidate;
    if (::stat(probe.c_str(), &st) == 0) return probe;
    // The root is its own parent, so this ends the climb there; the original path is returned if
    // nothing could be reached.
    if (candidate.empty() || candidate == candidate.parent_path()) return path;
  }
}

// The path may not exist yet, so its nearest existing ancestor stands for the file system it would
// be on.
std::optional<uint64_t> available_disk_bytes(const fs::path& path) {
  fs::path target = nearest_existing_ancestor(path);
  struct statvfs fs_info;
  int rc;
  do {
    rc = ::statvfs(target.c_str(), &fs_info);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  // f_bavail counts blocks available to unprivileged users, in units of f_frsize.
  return saturating_mul(static_cast<uint64_t>(fs_info.f_bavail),
                        static_cast<uint64_t>(fs_info.f_frsize));
}

// The first "model name" line decides; if its value is empty the search ends with nullopt.
std::optional<std::string> cpu_model_from_cpuinfo(std::string_view cpuinfo) {
  while (!cpuinfo.empty()) {
    size_t end = cpuinfo.find('\n');
    std::string_view line = cpuinfo.substr(0, end);
    // A last line without a newline empties the view, which ends the loop.
    cpuinfo = end == std::string_view::npos ? std::string_view() : cpuinfo.substr(end + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (trim_unicode_whitespace(line.substr(0, colon)) != "model name") continue;
    std::string_view value = trim_unicode_whitespace(line.substr(colon + 1));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> machine_model() {
  std::optional<std::string> text = read_small_file("/proc/cpuinfo");
  if (!text) return std::nullopt;
  return cpu_model_from_cpuinfo(kelvo::utf8_lossy(*text));
}

}  // namespace libkelvo_core::resources
