#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "libkelvo_core/model/install_lock.h"
#include "libkelvo_core/model/staging_names.h"
#include "libkelvo_core/model/tree.h"
#include "model/store_test_util.h"

namespace {

using namespace libkelvo_core::model;
using model_test::TempDir;
using model_test::write_file;
namespace fs = std::filesystem;

TEST(ModelStoreNames, ClearLockIdTable) {
  struct Row {
    const char* name;
    const char* id;
  };
  const Row rows[] = {
      {"model-6bit", "model-6bit"},
      {".model-4bit.extract.12-99", "model-4bit"},
      {".model-4bit.download.1-2", "model-4bit"},
      {".model-4bit.swap.1-2", "model-4bit"},
      {".model-4bit.backup.1-2", "model-4bit"},
      // ".download" wins over an earlier ".extract".
      {".a.extract.b.download.c", "a.extract.b"},
      {"..x", ".x"},
      {"plain.txt", "plain.txt"},
  };
  for (const Row& row : rows) EXPECT_EQ(clear_lock_id(row.name), row.id) << row.name;
}

TEST(ModelStoreNames, InterruptedDownloadNameTable) {
  struct Row {
    const char* name;
    const char* id;
    bool belongs;
  };
  const Row rows[] = {
      {".model-4bit-v1.tar.zst.part", "model-4bit", true},
      {".model-4bit-v1.tar.zst.part", "model-6bit", false},
      // A model named "model" does not own model-4bit's partial archive.
      {".model-4bit-v1.tar.zst.part", "model", false},
      {".model-v1.tar.zst.part", "model", true},
      {"model-4bit-v1.tar.zst.part", "model-4bit", false},  // no leading "."
      {".model-4bit-v1.tar.zst", "model-4bit", false},
      {".model-4bit.tar.zst.part", "model-4bit", false},    // no "-" after the id
  };
  for (const Row& row : rows) {
    EXPECT_EQ(interrupted_download_name_belongs_to(row.name, row.id), row.belongs)
        << row.name << " / " << row.id;
  }
  EXPECT_FALSE(is_interrupted_download_name(".tar.zst.part"));
  EXPECT_TRUE(is_interrupted_download_name("..tar.zst.part"));
}

TEST(ModelStoreNames, PartialArchiveNeedsARegularFile) {
  TempDir tmp;
  fs::create_directory(tmp.path() / ".model-4bit-v1.tar.zst.part");
  EXPECT_FALSE(is_interrupted_download_part(tmp.path() / ".model-4bit-v1.tar.zst.part", "model-4bit"));
  write_file(tmp.path() / ".model-6bit-v1.tar.zst.part", "x");
  EXPECT_TRUE(is_interrupted_download_part(tmp.path() / ".model-6bit-v1.tar.zst.part", "model-6bit"));
  EXPECT_EQ(interrupted_download_lock_id(tmp.path() / ".model-6bit-v1.tar.zst.part"), "model-6bit");
  write_file(tmp.path() / ".other-v1.tar.zst.part", "x");
  EXPECT_EQ(interrupted_download_lock_id(tmp.path() / ".other-v1.tar.zst.part"),
            ".other-v1.tar.zst.part");
}

TEST(ModelStoreNames, StaleStagingNameTable) {
  struct Row {
    const char* name;
    bool stale;
  };
  const Row rows[] = {
      {".model-4bit.download", true},      {".model-4bit.extract", true},
      {".model-4bit.download.1-2", true},  {".model-4bit.extract.1-2", true},
      {".model-4bit.swap.1-2", true},      {".model-4bit.backup.1-2", true},
      {".model-4bit.swap", false},         {".model-4bit.lock", false},
      {".model-4bit-v1.tar.zst.part", false}, {"model-4bit", false},
      {".model-6bit.extract.1-2", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_stale_staging_name(row.name, "model-4bit"), row.stale) << row.name;
}

TEST(ModelStoreNames, StagingSuffixStartsWithThePid) {
  std::string suffix = unique_staging_suffix();
  std::string pid = std::to_string(::getpid()) + "-";
  ASSERT_EQ(suffix.substr(0, pid.size()), pid);
  EXPECT_GT(std::stoull(suffix.substr(pid.size())), 0u);
}

TEST(ModelStoreTree, DirectorySizeCountsRegularFilesAndDoesNotFollowLinks) {
  TempDir tmp;
  fs::path outside = tmp.path() / "outside";
  write_file(outside / "big.bin", std::string(10000, 'x'));
  fs::path tree = tmp.path() / "tree";
  write_file(tree / "a.bin", std::string(100, 'a'));
  write_file(tree / "sub" / "b.bin", std::string(23, 'b'));
  fs::create_symlink(outside / "big.bin", tree / "link-to-file");
  fs::create_directory_symlink(outside, tree / "link-to-dir");
  EXPECT_EQ(libkelvo_core::directory_size_bytes(tree), 123u);
  EXPECT_EQ(libkelvo_core::directory_size_bytes(tmp.path() / "missing"), 0u);
}

TEST(ModelStoreTree, RemovePathUnlinksLinksAndKeepsTheirTargets) {
  TempDir tmp;
  fs::path outside = tmp.path() / "outside";
  write_file(outside / "keep.txt", "keep");
  fs::path tree = tmp.path() / "tree";
  write_file(tree / "deep" / "deeper" / "f.txt", "f");
  fs::create_directory_symlink(outside, tree / "deep" / "link-to-dir");
  fs::create_symlink(outside / "keep.txt", tree / "link-to-file");
  ASSERT_TRUE(remove_path(tree).ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  EXPECT_EQ(model_test::read_file(outside / "keep.txt"), "keep");

  // A link given as the path itself goes, not the directory it points to.
  fs::create_directory_symlink(outside, tmp.path() / "alias");
  ASSERT_TRUE(remove_path(tmp.path() / "alias").ok());
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "alias")));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));

  kelvo::Status missing = remove_path(tmp.path() / "nothing-here");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().to_string().find("(os error 2)"), std::string::npos);
}

TEST(ModelStoreLock, LockFileIsCreatedAndKept) {
  TempDir tmp;
  {
    auto lock = acquire_model_lock(tmp.path(), "model-4bit");
    ASSERT_TRUE(lock.ok()) << lock.error().to_string();
    EXPECT_TRUE(lock->held());
  }
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / ".model-4bit.lock"));
  // Released on destruction: a non-blocking lock now succeeds.
  int fd = ::open((tmp.path() / ".model-4bit.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
}

TEST(ModelStoreLock, LinkAtTheLockPathIsRefused) {
  TempDir tmp;
  write_file(tmp.path() / "elsewhere", "");
  fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / ".model-6bit.lock");
  auto lock = acquire_model_lock(tmp.path(), "model-6bit");
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().message(),
            "failed opening model install lock " + (tmp.path() / ".model-6bit.lock").string());
}

}  // namespace
