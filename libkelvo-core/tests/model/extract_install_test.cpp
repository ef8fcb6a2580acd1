/*
 * Exercises the unpacking of .tar.zst archives and the step that puts a staged model folder in
 * place, on real temporary folders. The extraction tests build an archive in memory, feed it
 * through Extraction, then check the error text and what lies on disk inside and around the
 * extraction folder. The install tests fill a staged and an installed folder through Install and
 * tell the two copies apart by a marker file, with hooks that fake a failed system call or damage
 * a copy midway. The last test sets file times by hand to check which leftovers an age-based
 * cleanup removes.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "libkelvo_core/model/archive.h"
#include "libkelvo_core/model/install.h"
#include "libkelvo_core/model/readiness.h"
#include "model/store_test_util.h"
#include "model/tar_builder.h"
#include "support/refined_model_dir.h"

namespace {

using namespace libkelvo_core;
using namespace libkelvo_core::model;
using model_test::TarBuilder;
using model_test::TempDir;
using model_test::write_file;
namespace fs = std::filesystem;

// tmp has to stay the first member, because archive and e are built from tmp.path() in declaration
// order. The archive lies beside M and not inside e, so a listing of the temporary root shows at
// once whether an entry landed outside e.
struct Extraction {
  TempDir tmp;
  fs::path archive = tmp.path() / "a.tar.zst";
  fs::path e = tmp.path() / "M" / ".model-6bit.extract.1-1";

  // Handed to the extractor unchanged. The tests on escaping entries run with both values, because
  // openat2 is missing on older Linux kernels and the path without it has to refuse the same
  // archives.
  bool use_openat2 = true;

  // free_bytes is what the extractor is told about free space, whatever the real disk holds; with
  // nullopt the amount is unknown and a good archive still extracts. A test may plant things in e
  // beforehand, since create_directories accepts a folder that already exists.
  kelvo::Status run(const std::string& bytes, std::optional<uint64_t> free_bytes = std::nullopt) {
    write_file(archive, bytes);
    fs::create_directories(e);
    ExtractOptions options;
    options.free_space = [free_bytes](const fs::path&) { return free_bytes; };
    options.use_openat2 = use_openat2;
    return extract_model_archive(archive, e, options);
  }
  // Wraps a cause in the prefix that names the archive, so a table row needs to state only the
  // part that differs, without knowing the temporary path.
  std::string failed(const std::string& cause) {
    return "failed extracting " + archive.string() + ": " + cause;
  }
};

// The mask keeps the setuid, setgid and sticky bits next to the permissions, so a bit that slipped
// through shows up in a comparison. A path that cannot be read gives 0, which fails against the
// nonzero modes expected here.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ModelDownloadExtract, WellFormedArchive) {
  Extraction x;
  TarBuilder tar;
  // The entries cover different ways a name can arrive. No entry creates sub, so the extractor has
  // to make that parent itself, and the name with 120 n's is 135 characters long, more than the
  // 100-byte name field of a tar header holds.
  tar.dir("model-6bit/")
      .file("model-6bit/config.json", "{\"a\":1}", 04755)
      .file("model-6bit/sub/deep.txt", "deep", 0600)
      .long_name_file("model-6bit/" + std::string(120, 'n') + ".txt", "long")
      .pax_path_file("model-6bit/pax-named.txt", "pax");
  kelvo::Status extracted = x.run(tar.tar_zst());
  ASSERT_TRUE(extracted.ok()) << model_test::error_text(extracted);
  fs::path root = x.e / "model-6bit";
  EXPECT_EQ(model_test::read_file(root / "config.json"), "{\"a\":1}");
  EXPECT_EQ(mode_of(root / "config.json"), 0755u);  // setuid masked away
  EXPECT_EQ(model_test::read_file(root / "sub" / "deep.txt"), "deep");
  EXPECT_EQ(model_test::read_file(root / (std::string(120, 'n') + ".txt")), "long");
  EXPECT_EQ(model_test::read_file(root / "pax-named.txt"), "pax");
  EXPECT_FALSE(fs::exists(x.e / "placeholder"));
  EXPECT_EQ(fs::last_write_time(root / "config.json").time_since_epoch().count() != 0, true);
}

// Each row states the refusal and the paths that must not appear. The absent paths are resolved
// from the temporary root, so they can name the spot an escaping entry would have reached, such as
// M/escape.txt.
TEST(HostileInstallExtract, ArchiveTable) {
  struct Row {
    const char* label;
    std::function<std::string()> archive;
    // Compared as a prefix of the real error, so a row may stop early where the rest is detail
    // from a library, as "corrupt compressed data: " does.
    std::string cause;  // "" = extraction succeeds
    std::vector<std::string> present;
    std::vector<std::string> absent;  // relative to the temp root, outside E too
  };
  // A pax path whose bytes hold a NUL: a reader that takes the name as a C string sees
  // "model-6bit/.." or "model-6bit/ok"; the record itself says more.
  auto nul_pax = [](std::string path) { return TarBuilder().pax_path_file(path, "x").tar_zst(); };
  const Row rows[] = {
      {"parent-directory entry fails before anything of it is written",
       [] { return TarBuilder().file("model-6bit/../../escape.txt", "x").file("model-6bit/ok", "ok").tar_zst(); },
       "archive entry model-6bit/../../escape.txt has a \"..\" component that leads outside the extraction "
       "folder; refused",
       {}, {"escape.txt", "M/escape.txt", "M/.model-6bit.extract.1-1/model-6bit/ok"}},
      {"pax path with \"..\"", [] { return TarBuilder().pax_path_file("model-6bit/../../../x", "x").tar_zst(); },
       "archive entry model-6bit/../../../x has a \"..\" component", {}, {"x", "placeholder"}},
      {"pax path with a NUL before \"..\"",
       [&] { return nul_pax(std::string("model-6bit/..\0x/../../.bashrc", 29)); },
       "archive entry model-6bit/.. has a path that holds a NUL byte; refused", {}, {".bashrc", "M/.bashrc"}},
      {"pax path with a NUL hiding a suffix", [&] { return nul_pax(std::string("model-6bit/ok\0/../../y", 23)); },
       "archive entry model-6bit/ok has a path that holds a NUL byte; refused", {}, {"y"}},
      {"GNU long name with a NUL hiding a suffix",
       [] { return TarBuilder().long_name_file(std::string("model-6bit/a\0/../../z", 22) + std::string(100, 'q'), "x").tar_zst(); },
       "archive entry model-6bit/a has a path that holds a NUL byte; refused", {}, {"z"}},
      {"ustar name field with bytes after its NUL",
       [] {
         // Works on the uncompressed tar, where the first 512 bytes are the header of the only
         // entry and its name field starts at offset 0.
         std::string t = TarBuilder().file("model-6bit/f", "x").tar();
         // The name model-6bit/f takes bytes 0 to 11, so byte 12 is its terminator. The eight new
         // bytes start with a NUL of their own, which keeps the visible name intact and hides
         // ../../w behind it.
         t.replace(12, 8, std::string("\0../../w", 8));  // after the name's terminator
         // The header checksum lies in the eight bytes at offset 148 and is computed as if they
         // were spaces. Without a new sum the header would be rejected as damaged and the check on
         // the name would not be reached.
         std::memset(t.data() + 148, ' ', 8);
         unsigned sum = 0;
         for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(t[i]);
         // Writes six octal digits and a NUL; the eighth byte keeps the space from the memset,
         // which is the usual layout of this field. The sum of 512 bytes is at most 130560, or
         // 377000 in octal, so six digits suffice.
         std::snprintf(t.data() + 148, 8, "%06o", sum);
         return TarBuilder::compress(t);
       },
       "archive entry model-6bit/f has a path that holds a NUL byte; refused", {}, {"w"}},
      {"directory entry carrying data (its data read as headers)",
       [] {
         // Type '5' marks a directory, here followed by 3 MiB of data. A reader that takes
         // directories as empty looks for the next header right after this one and finds a block
         // of d's, which holds no valid checksum.
         return TarBuilder().entry("model-6bit/d/", '5', std::string(3u << 20, 'd'), 0755, "")
             .file("model-6bit/after", "a").tar_zst();
       },
       "malformed tar stream: Damaged tar archive", {}, {}},
      {"absolute path", [] { return TarBuilder().file("/abs.txt", "x").tar_zst(); },
       "archive entry /abs.txt has an absolute path; refused", {}, {"abs.txt"}},
      {"symbolic link refused",
       [] { return TarBuilder().symlink("model-6bit/l", "/etc/passwd").tar_zst(); },
       "archive entry model-6bit/l is a symbolic link; refused", {}, {}},
      {"hard link refused",
       [] { return TarBuilder().hardlink("model-6bit/h", "/etc/passwd").tar_zst(); },
       "archive entry model-6bit/h is a hard link; refused", {}, {}},
      {"FIFO refused", [] { return TarBuilder().fifo("p").tar_zst(); }, "archive entry p is a FIFO; refused", {}, {}},
      {"device refused", [] { return TarBuilder().char_device("d").tar_zst(); },
       "archive entry d is a character device; refused", {}, {}},
      {"corrupt compressed data",
       [] {
         std::string z = TarBuilder().file("f", std::string(5000, 'z')).tar_zst();
         z[0] ^= 0x5a;  // the frame's magic number
         return z;
       },
       "corrupt compressed data: ", {}, {}},
      {"truncated compressed stream",
       [] {
         std::string z = TarBuilder().file("f", std::string(5000, 'z')).tar_zst();
         // Dropping the last four bytes leaves a frame that starts well and never ends, so the
         // error has to come from noticing the early end of input.
         return z.substr(0, z.size() - 4);
       },
       "truncated compressed data", {}, {}},
      {"tar cut inside an entry",
       [] { return TarBuilder::compress(TarBuilder().file("f", std::string(2000, 'z')).tar().substr(0, 1024)); },
       "malformed tar stream: Truncated tar archive", {}, {}},
      {"bad header checksum",
       [] {
         std::string t = TarBuilder().file("f", "x").tar();
         // Changes the first byte of the name without updating the checksum. The byte sum is now
         // one higher than the stored value, so the header must be rejected.
         t[0] = 'g';
         return TarBuilder::compress(t);
       },
       "unreadable tar stream: ", {}, {}},
  };
  for (const Row& row : rows) {
    for (bool openat2 : {true, false}) {
      // A new temporary folder for each run, so nothing written by an earlier row or by the other
      // openat2 setting can influence the listings below.
      Extraction x;
      x.use_openat2 = openat2;
      kelvo::Status status = x.run(row.archive());
      if (row.cause.empty()) {
        EXPECT_TRUE(status.ok()) << row.label << ": " << model_test::error_text(status);
      } else {
        std::string text = model_test::error_text(status);
        EXPECT_EQ(text.substr(0, x.failed(row.cause).size()), x.failed(row.cause)) << row.label;
      }
      for (const auto& p : row.present) EXPECT_TRUE(fs::exists(x.e / p)) << row.label << " " << p;
      for (const auto& p : row.absent) EXPECT_FALSE(fs::exists(x.tmp.path() / p)) << row.label << " " << p;
      // Nothing but E (and the archive) exists around E.
      EXPECT_EQ(model_test::names_in(x.tmp.path()), (std::vector<std::string>{"M", "a.tar.zst"})) << row.label;
      EXPECT_EQ(model_test::names_in(x.tmp.path() / "M"), std::vector<std::string>{x.e.filename()}) << row.label;
    }
  }
}

TEST(HostileInstallExtract, ModesAreMaskedByTheUmask) {
  Extraction x;
  // The umask belongs to the whole process, so it is put back before the first ASSERT, which would
  // otherwise leave the test with the changed value still set.
  mode_t old = ::umask(027);
  kelvo::Status status = x.run(TarBuilder().dir("model-6bit/", 07777).file("model-6bit/f", "x", 06777).tar_zst());
  ::umask(old);
  ASSERT_TRUE(status.ok()) << model_test::error_text(status);
  // The special bits go first and the umask second: 07777 becomes 0777, and 0777 without 027 is
  // 0750. The file's 06777 ends at the same value.
  EXPECT_EQ(mode_of(x.e / "model-6bit"), 0750u);
  EXPECT_EQ(mode_of(x.e / "model-6bit" / "f"), 0750u);
}

TEST(HostileInstallExtract, StopsBeforeFillingTheDisk) {
  Extraction x;
  std::string tar = TarBuilder().file("model-6bit/a", std::string(600, 'a')).file("model-6bit/b", std::string(600, 'b')).tar_zst();
  // With 1000 bytes free, the 600 bytes of a fit. Adding the 600 of b would make 1200, so the
  // extraction has to stop there.
  kelvo::Status status = x.run(tar, 1000);
  EXPECT_EQ(model_test::error_text(status),
            x.failed("archive content exceeds the free disk space (1000 bytes available)"));
  // The file itself exists because it is created before its first block is checked against the
  // limit. A size of 0 shows that the check comes before the write.
  EXPECT_EQ(fs::file_size(x.e / "model-6bit" / "b"), 0u);  // the block that would pass is not written
}

TEST(HostileInstallExtract, NeverWritesThroughALinkInsideTheStagingDir) {
  for (bool openat2 : {true, false}) {
    // The link stands either for the top folder or for one level below it. The entry
    // model-6bit/sub/x crosses it in both cases, once at its first component and once at its
    // second.
    for (const char* planted : {"model-6bit", "model-6bit/sub"}) {
      Extraction x;
      x.use_openat2 = openat2;
      fs::path outside = x.tmp.path() / "outside";
      fs::create_directories(outside);
      // Creates only the parent of the link: e itself for model-6bit, and e/model-6bit for
      // model-6bit/sub. The link's own name has to stay free, or creating it would fail.
      fs::create_directories((x.e / planted).parent_path());
      fs::create_directory_symlink(outside, x.e / planted);
      kelvo::Status status = x.run(TarBuilder().file("model-6bit/sub/x", "x").file("model-6bit/y", "y").tar_zst());
      EXPECT_FALSE(status.ok()) << planted;
      EXPECT_TRUE(fs::is_empty(outside)) << planted << " openat2=" << openat2;
    }
  }
}

// ---- installation ---------------------------------------------------------------------------

struct Install {
  TempDir tmp;
  fs::path m = tmp.path() / "models";
  fs::path s = m / ".model-6bit.swap.1-1";
  fs::path t = m / "model-6bit";
  // The names in skip are left out of the staged copy, which is how a test makes it incomplete.
  void staged(const std::string& marker, std::initializer_list<std::string_view> skip = {}) {
    kelvo_test::write_refined_model_dir(s, skip);
    write_file(s / "marker", marker);
  }
  void installed(const std::string& marker) {
    kelvo_test::write_refined_model_dir(t);
    write_file(t / "marker", marker);
  }
};

TEST(ModelDownloadInstall, FirstInstallRenames) {
  Install in;
  in.staged("new");
  ASSERT_TRUE(install_validated_model(ModelKind::Refined, in.s, in.t).ok());
  EXPECT_EQ(model_test::read_file(in.t / "marker"), "new");
  EXPECT_FALSE(fs::exists(in.s));
}

TEST(ModelDownloadInstall, ReinstallExchangesAndRemovesThePrevious) {
  Install in;
  in.installed("old");
  in.staged("new");
  ASSERT_TRUE(install_validated_model(ModelKind::Refined, in.s, in.t).ok());
  EXPECT_EQ(model_test::read_file(in.t / "marker"), "new");
  // After the exchange the staged path holds the old copy, so its absence proves that the previous
  // model was deleted and not just moved aside.
  EXPECT_FALSE(fs::exists(in.s));
}

TEST(ModelDownloadInstall, IncompleteStagedCopyLeavesTheTargetAlone) {
  Install in;
  in.installed("old");
  // The copy is checked before anything moves, which is why the error speaks of the replacement
  // model and the installed one keeps its marker.
  in.staged("new", {"LICENSE"});
  EXPECT_EQ(model_test::error_text(install_validated_model(ModelKind::Refined, in.s, in.t)),
            "replacement model is incomplete: missing_LICENSE");
  EXPECT_EQ(model_test::read_file(in.t / "marker"), "old");
}

TEST(ModelDownloadInstall, TargetFailingAfterTheExchangeIsRolledBack) {
  Install in;
  in.installed("old");
  in.staged("new");
  InstallHooks hooks;
  // By the time this hook runs, target is the new copy, so removing NOTICE damages what was just
  // installed and makes the second check fail.
  hooks.after_exchange = [](const fs::path& target) { fs::remove(target / "NOTICE"); };
  EXPECT_EQ(model_test::error_text(install_validated_model(ModelKind::Refined, in.s, in.t, hooks)),
            "installed model is incomplete: missing_NOTICE");
  EXPECT_EQ(model_test::read_file(in.t / "marker"), "old");
  // A rollback is a second exchange: the new copy returns to the staged path and is not deleted
  // there.
  EXPECT_EQ(model_test::read_file(in.s / "marker"), "new");
}

TEST(ModelDownloadInstall, ExchangeAndItsRenameFallbackReachTheSameEndState) {
  for (bool fallback : {false, true}) {
    TempDir tmp;
    write_file(tmp.path() / "a" / "who", "a");
    write_file(tmp.path() / "b" / "who", "b");
    kelvo::Status status = fallback ? exchange_paths_by_renames(tmp.path() / "a", tmp.path() / "b")
                                    : atomic_exchange_paths(tmp.path() / "a", tmp.path() / "b");
    ASSERT_TRUE(status.ok()) << model_test::error_text(status);
    EXPECT_EQ(model_test::read_file(tmp.path() / "a" / "who"), "b") << fallback;
    EXPECT_EQ(model_test::read_file(tmp.path() / "b" / "who"), "a") << fallback;
    EXPECT_EQ(model_test::names_in(tmp.path()), (std::vector<std::string>{"a", "b"})) << fallback;
  }
  // A failed middle step puts everything back.
  TempDir tmp;
  write_file(tmp.path() / "b" / "who", "b");
  // The first path does not exist, so the swap cannot be completed. The listing below must then
  // show b alone, under its own name and with no temporary name beside it.
  EXPECT_FALSE(exchange_paths_by_renames(tmp.path() / "missing", tmp.path() / "b").ok());
  EXPECT_EQ(model_test::names_in(tmp.path()), std::vector<std::string>{"b"});
  EXPECT_EQ(model_test::read_file(tmp.path() / "b" / "who"), "b");
}

TEST(ModelDownloadInstall, ExchangeRefusesPathsWithNul) {
  // The length is given because a C string would end at the NUL. Passed on to a system call, this
  // path would mean just "a", so it has to be refused beforehand.
  EXPECT_EQ(model_test::error_text(atomic_exchange_paths(std::string("a\0b", 3), "t")),
            "invalid model staging path");
  EXPECT_EQ(model_test::error_text(atomic_exchange_paths("a", std::string("t\0", 2))),
            "invalid model target path");
}

// EINVAL is taken to mean that the file system cannot exchange, and the renames step in. Other
// errors are reported: EACCES on the way in leaves both copies where they were, while EBUSY on the
// way back leaves the damaged new copy at the target and the old one at the staged path.
TEST(ModelDownloadInstall, ExchangeRefusedByTheFileSystemTable) {
  struct Row {
    const char* label;
    int exchange_errno;  // answer to the exchange; 0 = the real exchange
    int undo_errno;      // answer to the exchange back
    bool break_after;    // the installed copy loses NOTICE right after the exchange
    std::string error;   // "" = success; {S} and {T} stand for the paths
    std::string at_target, at_staged;  // markers; "" = absent
  };
  const Row rows[] = {
      {"no exchange on this file system: three renames install", EINVAL, 0, false, "", "new", ""},
      {"no exchange on this file system: the rollback renames too", EINVAL, EINVAL, true,
       "installed model is incomplete: missing_NOTICE", "old", "new"},
      {"exchange refused", EACCES, 0, false,
       "failed atomically swapping model from {S} to {T}: Permission denied (os error 13)", "old", "new"},
      {"exchange back refused", 0, EBUSY, true,
       "installed model validation failed and rollback failed: Device or resource busy (os error 16)", "new",
       "old"},
  };
  for (const Row& row : rows) {
    Install in;
    in.installed("old");
    in.staged("new");
    int calls = 0;
    InstallHooks hooks;
    hooks.exchange = [&](const fs::path& a, const fs::path& b) {
      // The first call is the exchange and later ones are the way back. A nonzero answer is
      // returned without touching the disk, so both folders stay as they are; 0 goes on to the
      // real system call.
      int answer = calls++ == 0 ? row.exchange_errno : row.undo_errno;
      if (answer != 0) return answer;
      return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
    };
    if (row.break_after) hooks.after_exchange = [](const fs::path& target) { fs::remove(target / "NOTICE"); };
    std::string expected = row.error;
    for (auto [key, value] : {std::pair{"{S}", in.s.string()}, std::pair{"{T}", in.t.string()}}) {
      size_t at = expected.find(key);
      // Both keys are three characters long. The paths are known only once the temporary folder
      // exists, so the table cannot contain them.
      if (at != std::string::npos) expected.replace(at, 3, value);
    }
    kelvo::Status status = install_validated_model(ModelKind::Refined, in.s, in.t, hooks);
    EXPECT_EQ(model_test::error_text(status), expected.empty() ? "<ok>" : expected) << row.label;
    auto marker = [](const fs::path& dir) { return fs::exists(dir) ? model_test::read_file(dir / "marker") : ""; };
    EXPECT_EQ(marker(in.t), row.at_target) << row.label;
    EXPECT_EQ(marker(in.s), row.at_staged) << row.label;
    // The rename fallback leaves no backup name behind.
    std::vector<std::string> names = {"model-6bit"};
    // The dot name goes in front because '.' sorts before 'm', which matches the order of the
    // listing.
    if (!row.at_staged.empty()) names.insert(names.begin(), in.s.filename().string());
    EXPECT_EQ(model_test::names_in(in.m), names) << row.label;
  }
}

TEST(ModelDownloadInstall, StaleStagingCleanupByAge) {
  TempDir tmp;
  fs::path m = tmp.path();
  auto now = std::chrono::system_clock::now();
  // Sets the times on the entry itself and must run after its contents are written, because
  // creating a file inside a folder renews the folder's time. Rounding down to whole seconds makes
  // an entry at most one second older than asked, so 24 hours is never just short of 24.
  auto age = [&](const std::string& name, std::chrono::seconds by) {
    struct timespec times[2];
    auto when = std::chrono::duration_cast<std::chrono::seconds>((now - by).time_since_epoch()).count();
    times[0] = {when, 0};
    times[1] = {when, 0};
    ASSERT_EQ(::utimensat(AT_FDCWD, (m / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  };
  using std::chrono::hours;
  write_file(m / ".model-4bit.extract.1-1" / "f", "x");
  age(".model-4bit.extract.1-1", hours(23));
  write_file(m / ".model-4bit.extract.2-2" / "f", "x");
  age(".model-4bit.extract.2-2", hours(24));
  write_file(m / ".model-4bit.download", "x");
  age(".model-4bit.download", hours(30));
  write_file(m / ".model-4bit.swap.3-3" / "f", "x");
  age(".model-4bit.swap.3-3", -hours(2));  // in the future
  write_file(m / ".model-4bit.lock", "");
  age(".model-4bit.lock", hours(100));
  write_file(m / ".model-4bit-v1.tar.zst.part", "p");
  age(".model-4bit-v1.tar.zst.part", hours(100));
  write_file(m / ".model-6bit.extract.1-1" / "f", "x");
  age(".model-6bit.extract.1-1", hours(100));
  // The same now is passed that the ages were counted from, so the limit can be tested at its
  // edge: 23 hours stays and 24 goes. Locks and partial downloads stay at any age, as does the
  // staging of another model.
  ASSERT_TRUE(cleanup_stale_model_staging(m, "model-4bit", now).ok());
  EXPECT_EQ(model_test::names_in(m),
            (std::vector<std::string>{".model-4bit-v1.tar.zst.part", ".model-4bit.extract.1-1",
                                      ".model-4bit.lock", ".model-4bit.swap.3-3",
                                      ".model-6bit.extract.1-1"}));
}

}  // namespace
