/*
 * Tests the probes that ask the machine about itself: running a command, memory, disk space and
 * model name. Where a probe takes its input as a parameter, the tests feed it a fake directory
 * tree or text and expect exact values. Where it reads the real machine, they check only bounds
 * that hold on any suitable host. A probe that cannot answer is expected to give nullopt, not zero
 * or an empty string.
 */
#include "libkelvo_core/settings/resources.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace libkelvo_core::resources {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "kelvo-probe-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // Removal errors are dropped, because a destructor must not throw.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the text is flushed and the file closed at the end of this
  // statement, before a probe reads it.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ProbeCommand, CapturesStandardOutputOfASuccessfulRun) {
  // A bare name is searched in PATH and an absolute path is used as it is. The final newline is
  // kept, and standard error is not part of the result.
  EXPECT_EQ(command_stdout("sh", "-c", "printf '34359738368\\n'"), "34359738368\n");
  EXPECT_EQ(command_stdout("/bin/sh", "-c", "echo out; echo err >&2"), "out\n");
}

TEST(ProbeCommand, FailuresGiveNothing) {
  // Output printed before a failure is discarded as a whole. In the next case `$$` is the shell's
  // own process id, so the shell dies from a signal and has no exit status.
  EXPECT_EQ(command_stdout("sh", "-c", "echo partial; exit 3"), std::nullopt);
  EXPECT_EQ(command_stdout("sh", "-c", "echo partial; kill -9 $$"), std::nullopt);
  EXPECT_EQ(command_stdout("kelvo-no-such-program", "-n", "x"), std::nullopt);
  EXPECT_EQ(command_stdout("/nonexistent/sysctl", "-n", "hw.memsize"), std::nullopt);
}

TEST(ProbeCommand, StandardInputIsEmptyAndOutputIsRepaired) {
  // With an inherited terminal or pipe `cat` would wait for input; /dev/null ends it at once.
  EXPECT_EQ(command_stdout("sh", "-c", "cat; echo done"), "done\n");
  // Octal 377 is the byte 0xFF, which is not valid UTF-8 and comes back as U+FFFD (EF BF BD). The
  // literal is split because a "b" directly after \xBD would be read as another hex digit.
  EXPECT_EQ(command_stdout("sh", "-c", "printf 'a\\377b'"), "a\xEF\xBF\xBD" "b");
}

TEST(ProbeMemory, CountsOnlineBlocksTimesBlockSize) {
  TempDir tmp;
  fs::path mem = tmp.path();
  // The block size is hexadecimal without a prefix: 8000000 means 0x8000000, or 128 MiB.
  write_file(mem / "block_size_bytes", "8000000\n");
  write_file(mem / "memory0" / "online", "1\n");
  write_file(mem / "memory1" / "online", "0\n");
  write_file(mem / "memory7" / "online", "1");
  write_file(mem / "memory32" / "online", "1\n");
  write_file(mem / "memoryx" / "online", "1\n");      // not a block
  write_file(mem / "power" / "online", "1\n");        // not a block
  fs::create_directories(mem / "memory9");            // no online file
  // Blocks 0, 7 and 32 are online, which gives 3 * 128 MiB = 384 MiB. Block 1 is offline.
  EXPECT_EQ(online_memory_bytes(mem), 3ull * 0x8000000ull);
}

TEST(ProbeMemory, MissingBlockSizeOrNoOnlineBlockGivesNothing) {
  TempDir tmp;
  // The tree is changed one step at a time: no block size, an unparsable one, then a good one with
  // its only block offline. That last case must also give nothing, not 0 bytes.
  write_file(tmp.path() / "memory0" / "online", "1\n");
  EXPECT_EQ(online_memory_bytes(tmp.path()), std::nullopt);
  write_file(tmp.path() / "block_size_bytes", "zz\n");
  EXPECT_EQ(online_memory_bytes(tmp.path()), std::nullopt);
  write_file(tmp.path() / "block_size_bytes", "8000000\n");
  write_file(tmp.path() / "memory0" / "online", "0\n");
  EXPECT_EQ(online_memory_bytes(tmp.path()), std::nullopt);
  EXPECT_EQ(online_memory_bytes(tmp.path() / "missing"), std::nullopt);
}

TEST(ProbeMemory, InstalledMemoryIsAtLeastWhatTheKernelReports) {
  std::ifstream meminfo("/proc/meminfo");
  std::string key;
  uint64_t mem_total_kib = 0;
  // Reads the first word of a line and skips the rest, so the next word read is again a key. The
  // number after "MemTotal:" is in KiB, hence the factor 1024 below.
  while (meminfo >> key) {
    if (key == "MemTotal:") {
      meminfo >> mem_total_kib;
      break;
    }
    meminfo.ignore(1 << 16, '\n');
  }
  ASSERT_GT(mem_total_kib, 0u);
  std::optional<uint64_t> ram = total_ram_bytes();
  ASSERT_TRUE(ram.has_value());
  EXPECT_GE(*ram, mem_total_kib * 1024);
  // Installed memory exceeds MemTotal by the kernel's reservations, not by a factor.
  EXPECT_LT(*ram, mem_total_kib * 1024 * 2);
}

TEST(ProbeDisk, MeasuresAtTheNearestExistingAncestor) {
  TempDir tmp;
  fs::path missing = tmp.path() / "not" / "yet";
  // Neither "not" nor "not/yet" exists, so the search climbs two levels. It ends at "/" for an
  // absolute path and at "." for a relative one.
  EXPECT_EQ(nearest_existing_ancestor(missing), tmp.path());
  EXPECT_EQ(nearest_existing_ancestor(tmp.path()), tmp.path());
  EXPECT_EQ(nearest_existing_ancestor("/kelvo-no-such-root/a/b"), fs::path("/"));
  EXPECT_EQ(nearest_existing_ancestor("kelvo-no-such-relative/a"), fs::path("."));
  // A link to a directory is followed; a dangling one is not an existing path.
  fs::create_directory_symlink(tmp.path(), tmp.path() / "link");
  // "gone" is never created, so the search has to step over the link and stop at its parent.
  fs::create_directory_symlink(tmp.path() / "gone", tmp.path() / "dangling");
  EXPECT_EQ(nearest_existing_ancestor(tmp.path() / "link" / "x"), tmp.path() / "link");
  EXPECT_EQ(nearest_existing_ancestor(tmp.path() / "dangling" / "x"), tmp.path());

  std::optional<uint64_t> bytes = available_disk_bytes(missing);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_GT(*bytes, 0u);
  EXPECT_EQ(*bytes % 512, 0u);  // whole file-system blocks
}

TEST(ProbeMachine, ModelNameFromCpuinfo) {
  // The "model" line must not be taken for "model name", the first processor's name wins over the
  // later "other", and trailing blanks are trimmed.
  const std::string x86 =
      "processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel\t\t: 1\n"
      "model name\t: AMD EPYC 7B13 64-Core Processor  \nflags\t\t: fpu\n\n"
      "processor\t: 1\nmodel name\t: other\n";
  EXPECT_EQ(cpu_model_from_cpuinfo(x86), "AMD EPYC 7B13 64-Core Processor");
  EXPECT_EQ(cpu_model_from_cpuinfo("processor\t: 0\nmodel\t\t: 1\n"), std::nullopt);
  // A name made only of blanks counts as no name. In the next case the line without a colon is
  // skipped and the search goes on to the following line, which needs neither a tab nor a final
  // newline.
  EXPECT_EQ(cpu_model_from_cpuinfo("model name\t:   \n"), std::nullopt);
  EXPECT_EQ(cpu_model_from_cpuinfo("model name without colon\nmodel name: X"), "X");
  EXPECT_EQ(cpu_model_from_cpuinfo(""), std::nullopt);
}

TEST(ProbeMachine, ThisMachineHasAModelName) {
  std::optional<std::string> model = machine_model();
  ASSERT_TRUE(model.has_value());
  EXPECT_FALSE(model->empty());
  EXPECT_EQ(model->find('\n'), std::string::npos);
}

}  // namespace
}  // namespace libkelvo_core::resources
