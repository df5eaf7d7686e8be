/*
 * Checks which files count as notes, how the listing orders and names them, and how one note is
 * read back as text or as a parsed document. The walk itself is tested with list_vault_notes on
 * real folders, links and permissions; list_markdown adds the vault lookup and the filter for the
 * tree. To test a folder that may not be read, a run as root forks a child that gives up its
 * privileges and reports through a pipe, since root would read the folder anyway.
 */
#include "features/files/listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "features/files/save.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/vault_entry.hpp"
#include "support.hpp"

namespace tovel::files {
namespace {

namespace fs = std::filesystem;
using testing::kVaultId;
using testing::LogCapture;
using testing::VaultFixture;

// Keeps the order of the entries, so comparing its result checks the sorting as well as the
// selection.
std::vector<std::string> paths_of(const std::vector<NoteEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.rel_path);
  return out;
}

TEST(ListVaultNotes, ByteOrderTitlesAndWhatIsNeverListed) {
  VaultFixture v;
  v.write("b.md", "");
  v.write("a/c.md", "");
  v.write("A.md", "");
  v.write(".hidden/x.md", "");
  v.write("notes/.secret.md", "");
  v.write("notes/.tovel-write-Ab12Cd", "");
  // This one ends in .md, so the extension alone would not keep it out.
  v.write("notes/.tovel-write-Ab12Cd.md", "");
  v.write("UPPER.MD", "");
  v.write("notes/plain.txt", "");
  v.write("notes/folder.md/inside.md", "");  // a folder whose name ends in .md is entered, not listed
  fs::create_symlink(v.root / "b.md", v.root / "link.md");
  fs::create_directories(v.temp.path() / "elsewhere");
  // The path climbs out of the vault on purpose: far.md could enter the listing only if the walk
  // followed the linked folder made next.
  v.write("../elsewhere/far.md", "");
  fs::create_symlink(v.temp.path() / "elsewhere", v.root / "linked-folder");

  auto r = list_vault_notes(v.root);
  ASSERT_TRUE(r) << r.error().message();
  // The order is by bytes, so the capital A (0x41) comes before the small a (0x61), and "a/c.md"
  // comes before "b.md" whatever its depth.
  EXPECT_EQ(paths_of(*r), (std::vector<std::string>{"A.md", "a/c.md", "b.md", "notes/folder.md/inside.md"}));
  // The name is the last path component without its folder and without .md.
  EXPECT_EQ((*r)[1].name, "c");
  EXPECT_EQ((*r)[3].name, "inside");

  // A note in capitals is not listed but can still be saved by path.
  EXPECT_TRUE(save_document_task(v.ctx, kVaultId, "UPPER.MD", "x", hash_hex(kEmptyContentHash), "edit"));
}

TEST(ListVaultNotes, RootReachedThroughALinkIsEntered) {
  VaultFixture v;
  v.write("n.md", "");
  // A link inside the vault is not followed, but the root itself may be one. The paths are still
  // relative to the root.
  const fs::path link = v.temp.path() / "vault-link";
  fs::create_symlink(v.root, link);
  auto r = list_vault_notes(link);
  ASSERT_TRUE(r);
  EXPECT_EQ(paths_of(*r), std::vector<std::string>{"n.md"});
}

TEST(ListVaultNotes, MissingVaultFolderIsAnError) {
  VaultFixture v;
  // A missing root fails the whole listing, unlike an unreadable folder below it, which is only
  // skipped.
  auto r = list_vault_notes(v.root / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(AppError::Variant::Io));
}

TEST(ListVaultNotes, NonUtf8NotePathIsLoggedAndLeftOut) {
  VaultFixture v;
  LogCapture logs;
  v.write("good.md", "");
  // File names on Linux are plain bytes, so this file can exist although its path is not valid
  // text. One such name must not cost the other notes their place.
  v.write("bad-\xff.md", "");
  auto r = list_vault_notes(v.root);
  ASSERT_TRUE(r);
  EXPECT_EQ(paths_of(*r), std::vector<std::string>{"good.md"});
  EXPECT_EQ(logs.count("note path is not valid UTF-8; omitting it from the listing"), 1u);
}

// The listing of a vault with a folder it may not read, taken in this process
// or, when running as root (who reads everything), in a child that drops to
// the unprivileged "nobody" uid. Answers the listed paths and the log count.
struct LockedListing {
  // While this is false only skipped_because has a meaning, and the test skips instead of failing.
  bool ran = false;
  std::string skipped_because;
  // Each path is followed by a semicolon. If the listing itself failed, this holds "error: " and
  // the message instead, so a failure shows up in the comparison.
  std::string listed;
  std::size_t warnings = 0;
};

// Runs the same walk either here or in a forked child. The child can hand back nothing but bytes,
// so it packs its count and paths into one line that the parent takes apart again.
LockedListing list_with_locked_folder(const fs::path& root) {
  LockedListing out;
  auto run = [&](const fs::path& where) {
    // The capture lives inside the walk, so the count covers this listing alone.
    LogCapture logs;
    auto r = list_vault_notes(where);
    std::string text = r ? std::string() : "error: " + r.error().message();
    if (r) {
      for (const auto& e : *r) text += e.rel_path + ";";
    }
    return std::make_pair(text, logs.count("a folder of the vault could not be read; skipping it"));
  };
  if (::geteuid() != 0) {
    auto [text, warnings] = run(root);
    out = {true, "", text, warnings};
    return out;
  }
  int fds[2];
  if (::pipe(fds) != 0) return {false, "no pipe", "", 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The system temporary folder may be closed to other users (a private /tmp): entering the
    // vault before dropping privileges keeps the walk inside folders nobody may read.
    const uid_t nobody = 65534;
    // The order matters. Entering the vault still needs root's access, and the group has to change
    // before the user, because a process that has given up uid 0 may no longer change its group
    // ids.
    if (::chdir(root.c_str()) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
        ::setresuid(nobody, nobody, nobody) != 0) {
      // A single "S" tells the parent that the drop failed. The child leaves through _exit so that
      // it does not run the exit handlers or flush the buffers copied from the test process.
      const char msg[] = "S";
      (void)!::write(fds[1], msg, 1);
      ::_exit(0);
    }
    // The vault is now the working directory, and its full path may lead through folders this uid
    // cannot enter, so the walk starts at ".".
    auto [text, warnings] = run(".");
    // One warning and two notes give "R1|a.md;z/y.md;".
    const std::string line = "R" + std::to_string(warnings) + "|" + text;
    (void)!::write(fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  // The loop ends when read reports end of file, which happens only after every copy of the write
  // end is closed. That is why the parent closes its own copy first.
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  // The child is reaped after the pipe has been drained; waiting first could block for good if the
  // child's line did not fit into the pipe.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An empty answer covers a child that ended before it wrote anything, as well as a failed fork.
  if (got.empty() || got[0] != 'R') return {false, "could not drop to uid 65534 in a child", "", 0};
  // In "R1|a.md;" the bar is at 2, so the count is the one character from 1 and the paths start at
  // 3.
  const auto bar = got.find('|');
  out.ran = true;
  out.warnings = std::stoul(got.substr(1, bar - 1));
  out.listed = got.substr(bar + 1);
  return out;
}

TEST(ListVaultNotes, UnreadableFolderIsSkippedWithAWarning) {
  VaultFixture v;
  v.write("a.md", "");
  v.write("lost+found/x.md", "");
  v.write("z/y.md", "");
  // The umask may have closed z to other users. The child runs as another uid and must be able to
  // read it, or there would be two warnings.
  for (const char* dir : {"z"}) ::chmod((v.root / dir).c_str(), 0755);
  ::chmod((v.root / "lost+found").c_str(), 0700);  // owned by the test's uid: closed to everyone else
  // Without root the walk runs as the folder's owner, who could still read it with mode 0700, so
  // every permission goes.
  if (::geteuid() != 0) ::chmod((v.root / "lost+found").c_str(), 0000);
  const LockedListing got = list_with_locked_folder(v.root);
  if (!got.ran) GTEST_SKIP() << got.skipped_because;
  // z sorts after lost+found, so finding its note shows that the walk went on past the locked
  // folder.
  EXPECT_EQ(got.listed, "a.md;z/y.md;");
  EXPECT_EQ(got.warnings, 1u);
}

TEST(ListMarkdown, TreeOnlyLeavesOutDayPagesAndHiddenSystemFolders) {
  VaultFixture v;
  for (const char* p : {"journal/2024-01-05.md", "journal/ideas.md", "journal/2024-01-05 copy.md", "assets/x.md",
                        "assets2/x.md", "templates/journal.md", "notes/n.md"}) {
    v.write(p, "");
  }
  auto full = list_markdown(v.ctx, kVaultId, false);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 7u);

  // Of the seven files three drop out: the day page, assets/x.md and templates/journal.md. Folder
  // names are compared whole, so assets2 stays, and so do the journal files that are not named as
  // days.
  auto tree = list_markdown(v.ctx, kVaultId, true);
  ASSERT_TRUE(tree);
  EXPECT_EQ(paths_of(*tree), (std::vector<std::string>{"assets2/x.md", "journal/2024-01-05 copy.md",
                                                        "journal/ideas.md", "notes/n.md"}));

  // Naming templates brings it back while assets stays hidden. "other" names no folder here and
  // changes nothing.
  v.ctx.services.files_shown_folders = [] { return Result<std::vector<std::string>>({"templates", "other"}); };
  auto shown = list_markdown(v.ctx, kVaultId, true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(paths_of(*shown), (std::vector<std::string>{"assets2/x.md", "journal/2024-01-05 copy.md",
                                                         "journal/ideas.md", "notes/n.md", "templates/journal.md"}));

  v.ctx.services.files_shown_folders = [] {
    return Result<std::vector<std::string>>(std::unexpected(AppError::config("appearance unreadable")));
  };
  // The tree fails when the settings cannot be read, rather than guessing which folders to show.
  EXPECT_FALSE(list_markdown(v.ctx, kVaultId, true));
  EXPECT_TRUE(list_markdown(v.ctx, kVaultId, false));  // the settings are read for the tree only

  auto unknown = list_markdown(v.ctx, "ffffffffffffffff", false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "vault error: unknown vault: ffffffffffffffff");
}

TEST(ReadFile, TextDefaultModeAndErrors) {
  VaultFixture v;
  v.write("journal/2024-01-05.md", "day");
  v.write("notes/n.md", "note");

  auto no_template = read_file(v.ctx, kVaultId, "journal/2024-01-05.md");
  ASSERT_TRUE(no_template);
  // The second field is the default mode, which stays unset as long as there is no journal
  // template.
  EXPECT_EQ(*no_template, (ReadFileReply{"day", std::nullopt}));

  v.write("templates/journal.md", "---\nmode: outliner\n---\n- item\n");
  auto outliner = read_file(v.ctx, kVaultId, "journal/2024-01-05.md");
  ASSERT_TRUE(outliner);
  EXPECT_EQ(outliner->default_mode, "outliner");
  // The template's mode applies to day pages only; an ordinary note gets no default.
  auto other_note = read_file(v.ctx, kVaultId, "notes/n.md");
  ASSERT_TRUE(other_note);
  EXPECT_EQ(*other_note, (ReadFileReply{"note", std::nullopt}));

  v.write("templates/journal.md", "---\nmode: document\n---\n");
  EXPECT_EQ(read_file(v.ctx, kVaultId, "journal/2024-01-05.md")->default_mode, "document");
  // A mode that is not recognised gives no default, and the read still succeeds.
  v.write("templates/journal.md", "---\nmode: slides\n---\n");
  EXPECT_EQ(read_file(v.ctx, kVaultId, "journal/2024-01-05.md")->default_mode, std::nullopt);
  // The front matter is intact, but one bad byte in the body makes the whole template unusable.
  v.write("templates/journal.md", "---\nmode: outliner\n---\n\xff");
  EXPECT_EQ(read_file(v.ctx, kVaultId, "journal/2024-01-05.md")->default_mode, std::nullopt);

  auto missing = read_file(v.ctx, kVaultId, "notes/missing.md");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().find_io_error(), nullptr);
  EXPECT_EQ(missing.error().find_io_error()->kind, IoErrorKind::NotFound);

  // 0xc3 opens a two-byte sequence and "(" cannot continue it. The lone byte becomes U+FFFD,
  // written EF BF BD, and the bracket survives.
  v.write("notes/bin.md", "ok\xc3(");
  auto binary = read_file(v.ctx, kVaultId, "notes/bin.md");
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->source, "ok\xef\xbf\xbd(");
  // Tells the caller that source is no longer the exact bytes on disk.
  EXPECT_FALSE(binary->decodable);

  auto escape = read_file(v.ctx, kVaultId, "../config.toml");
  ASSERT_FALSE(escape);
  EXPECT_TRUE(escape.error().is(AppError::Variant::InvalidPath));
}

TEST(ReadNoteFile, ParsedDocumentAndHash) {
  VaultFixture v;
  v.write("n.md", "- one\n- two\n");
  auto r = read_note_file(v.ctx, kVaultId, "n.md");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content_hash, hash_hex(fnv1a64("- one\n- two\n")));
  EXPECT_EQ(r->document.blocks.size(), 2u);

  auto missing = read_note_file(v.ctx, kVaultId, "missing.md");
  ASSERT_TRUE(missing);
  // A missing note reads as an empty document with the hash of no bytes: FNV-1a over zero input
  // gives back its starting value.
  EXPECT_EQ(missing->content_hash, "cbf29ce484222325");
  EXPECT_TRUE(missing->document.blocks.empty());

  // With the whole folder gone the answer must be an error, or a vault that is not there would
  // look like one full of empty notes.
  fs::remove_all(v.root);
  auto gone = read_note_file(v.ctx, kVaultId, "n.md");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(AppError::Variant::Vault));  // the presence witness is consulted
}

TEST(NoteNames, NumberedNamesTitlesAndTheClassifier) {
  // Zero means no number at all; other numbers follow a hyphen.
  EXPECT_EQ(format_numbered_name("note", 0, "md"), "note.md");
  EXPECT_EQ(format_numbered_name("note", 3, "md"), "note-3.md");
  EXPECT_EQ(note_title_of("notes/Plan.md"), "Plan");
  // Removing the extension would leave an empty title, so the whole name is kept.
  EXPECT_EQ(note_title_of("notes/.md"), ".md");
  EXPECT_EQ(note_title_of("a.MD"), "a.MD");

  // The classifier works on the path text alone; /v does not have to exist.
  const fs::path root = "/v";
  EXPECT_EQ(note_rel_path_of("/v/a/b.md", root), "a/b.md");
  // The refusals that follow are a hidden folder, a temporary write name, a capital extension, a
  // path outside the root and a name that is not UTF-8.
  EXPECT_EQ(note_rel_path_of("/v/a/.b/c.md", root), std::nullopt);
  EXPECT_EQ(note_rel_path_of("/v/.tovel-write-abcdef", root), std::nullopt);
  EXPECT_EQ(note_rel_path_of("/v/a.MD", root), std::nullopt);
  EXPECT_EQ(note_rel_path_of("/w/a.md", root), std::nullopt);
  EXPECT_EQ(note_rel_path_of("/v/\xff.md", root), std::nullopt);
}

}  // namespace
}  // namespace tovel::files
