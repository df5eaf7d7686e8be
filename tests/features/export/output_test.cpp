/*
 * Checks how `write_export_output` puts a document and its companion files on a real file system.
 * Each test starts from a fresh `Place` with a log folder and an output folder, calls the
 * function, and then looks at what is on disk. Besides the result, the refusal and failure tests
 * check what must not have changed: earlier files, the log, and folders reached through links.
 */
#include "features/export/output.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace tovel::exports {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so a case can place `assets/rec.ogg` in an empty output
// folder. An existing file is overwritten.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// `dir` must stay the first member, since the initializers of `logs` and `out` call `dir.path()`.
// The log file gives the hard link test something to link to.
struct Place {
  tovel::testing::TempDir dir{"tovel-export-out"};
  fs::path logs = dir.path() / "logs";
  fs::path out = dir.path() / "out";
  Place() {
    fs::create_directories(logs);
    fs::create_directories(out);
    put(logs / "tovel.log", "log");
  }
};

// Paths are relative to the document's folder. There are two files so that a conflict on the first
// can be shown to keep the second from being written.
const std::vector<CompanionFile> kCompanions{{"assets/rec.ogg", "OggS-audio"}, {"assets/rec.vtt", "WEBVTT"}};

TEST(ExportOutputTest, CompanionsLandBesideTheDocumentAndIdenticalOnesAreSkipped) {
  Place p;
  ASSERT_TRUE(write_export_output(p.logs, p.out / "note.html", "<html>1", kCompanions));
  EXPECT_EQ(slurp(p.out / "note.html"), "<html>1");
  EXPECT_EQ(slurp(p.out / "assets/rec.ogg"), "OggS-audio");
  EXPECT_EQ(slurp(p.out / "assets/rec.vtt"), "WEBVTT");
  // The same companions are already there from the first call. Equal bytes count as no conflict,
  // so the export goes through and the document is replaced.
  ASSERT_TRUE(write_export_output(p.logs, p.out / "note.html", "<html>2", kCompanions));
  EXPECT_EQ(slurp(p.out / "note.html"), "<html>2");
  EXPECT_EQ(slurp(p.out / "assets/rec.ogg"), "OggS-audio");
}

TEST(ExportOutputTest, ADifferentFileOrALinkInTheWayRefusesBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& out, const fs::path& elsewhere)> prepare;
  };
  // The first case has 10 bytes, just like the real companion, so comparing sizes alone would miss
  // it. In the last case `assets` is a link to another folder, and following it would write
  // outside the output folder.
  const Case cases[] = {
      {"other bytes of the same size", [](const fs::path& out, const fs::path&) { put(out / "assets/rec.ogg", "OggS-AUDIO"); }},
      {"another size", [](const fs::path& out, const fs::path&) { put(out / "assets/rec.ogg", "x"); }},
      {"a folder where the file goes", [](const fs::path& out, const fs::path&) { fs::create_directories(out / "assets/rec.ogg"); }},
      {"a link in place of the folder",
       [](const fs::path& out, const fs::path& elsewhere) {
         fs::create_directories(elsewhere);
         fs::create_directory_symlink(elsewhere, out / "assets");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Place p;
    c.prepare(p.out, p.dir.path() / "elsewhere");
    const auto r = write_export_output(p.logs, p.out / "note.html", "<html>", kCompanions);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid path: a different file is already at " + (p.out / "assets/rec.ogg").string() +
                                       ", so nothing was exported.");
    EXPECT_FALSE(fs::exists(p.out / "note.html"));
    // Covers the link case, where a companion written through `assets` would turn up in the other
    // folder.
    EXPECT_FALSE(fs::exists(p.dir.path() / "elsewhere/rec.vtt"));
    EXPECT_FALSE(fs::exists(p.out / "assets/rec.vtt") && !fs::is_symlink(p.out / "assets"));
  }
  Place p;
  // A companion path that climbs out of the document's folder is refused with the same kind of
  // message, even though no file is in its way.
  const auto escape = write_export_output(p.logs, p.out / "note.html", "<html>", {{"../x.ogg", "a"}});
  ASSERT_FALSE(escape);
  EXPECT_NE(escape.error().message().find("so nothing was exported"), std::string::npos);
}

TEST(ExportOutputTest, TheLogFolderIsRefusedByPathLinkAndHardLink) {
  Place p;
  fs::create_directory_symlink(p.logs, p.dir.path() / "logs-link");
  fs::create_hard_link(p.logs / "tovel.log", p.out / "hard.html");
  // The first path is plainly inside the log folder and the second gets there through a linked
  // folder. The third lies in the output folder but is the same file as `tovel.log`, which
  // comparing paths cannot reveal.
  const fs::path refused[] = {p.logs / "x.html", p.dir.path() / "logs-link" / "x.html", p.out / "hard.html"};
  for (const auto& dest : refused) {
    const auto r = write_export_output(p.logs, dest, "<html>", {});
    ASSERT_FALSE(r) << dest;
    EXPECT_EQ(r.error().message(), "the destination is inside Tovel's log directory");
  }
  EXPECT_EQ(slurp(p.logs / "tovel.log"), "log");
  EXPECT_FALSE(fs::exists(p.logs / "x.html"));
}

TEST(ExportOutputTest, AFailedDocumentWriteLeavesTheEarlierFileWhole) {
  Place p;
  const fs::path dest = p.out / "note.html";
  put(dest, "the earlier export");
  const std::string big(64 * 1024, 'x');
  // The size limit set below applies to a whole process, so the write runs in a child and the test
  // process keeps its own limits.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes is far below the 65,536 of the document, so the write fails partway. With
    // `SIGXFSZ` ignored the failure comes back as an error; by default the signal would kill the
    // child.
    rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The result leaves the child as its exit code, 3 for a refused write and 0 for a successful
    // one. `_exit` skips the exit handlers and buffers inherited from the test process.
    const auto r = write_export_output(p.logs, dest, big, {});
    ::_exit(r ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(slurp(dest), "the earlier export");
  // No temporary file with this name part may be left beside the document after the failure.
  for (const auto& entry : fs::directory_iterator(p.out)) {
    EXPECT_EQ(entry.path().filename().string().find(".tovel-write-"), std::string::npos) << entry.path();
  }
}

TEST(ExportOutputTest, ADocumentThroughALinkReplacesTheLinkedFileAndKeepsItsMode) {
  Place p;
  put(p.out / "real.html", "old");
  // Mode 0640 differs from the 0644 that a new file gets under the common umask 022, so a
  // replacement that forgot to carry the mode over would show.
  fs::permissions(p.out / "real.html", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::create_symlink(p.out / "real.html", p.out / "link.html");
  ASSERT_TRUE(write_export_output(p.logs, p.out / "link.html", "new", {}));
  EXPECT_TRUE(fs::is_symlink(p.out / "link.html"));
  EXPECT_EQ(slurp(p.out / "real.html"), "new");
  EXPECT_EQ(fs::status(p.out / "real.html").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

}  // namespace
}  // namespace tovel::exports
