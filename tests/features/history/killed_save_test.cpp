// A save killed after its write and before its history capture leaves a version on disk that
// history never saw; the next save keeps it before replacing it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "features/files/save.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/store/sqlite.hpp"
#include "support/file_bytes.hpp"

namespace tovel::history {
namespace {

namespace fs = std::filesystem;

Json bytes_of(std::string_view text) { return Json(std::vector<std::uint8_t>(text.begin(), text.end())); }

TEST(KilledSave, TheVersionItLeftOnDiskReachesHistoryBeforeTheNextSaveReplacesIt) {
  tovel::testing::Harness h;
  const fs::path folder = h.root() / "vault";
  fs::create_directories(folder);
  auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), folder, std::nullopt);
  ASSERT_TRUE(vault) << vault.error().message();
  tovel::testing::spit(folder / "a.md", "one");
  const auto save = [&](std::string_view text, std::string_view over) {
    return h.invoke("save_document", {{"vaultId", vault->id},
                                      {"relPath", "a.md"},
                                      {"contents", bytes_of(text)},
                                      {"expectedHash", files::hash_hex(fnv1a64(over))},
                                      {"cause", "edit"}});
  };
  auto first = save("two", "one");
  ASSERT_TRUE(first.ok) << first.value.dump();

  // A save whose process is killed once its bytes are placed, before the capture that follows.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto written = files::write_note_checked(folder / "a.md", "a.md", "three", fnv1a64("two"),
                                             files::WriteMode::MustExist);
    if (written && std::holds_alternative<std::uint64_t>(*written)) ::raise(SIGKILL);
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the save did not reach its kill";
  ASSERT_EQ(tovel::testing::slurp(folder / "a.md"), "three");

  // No query came first: the next save alone must keep "three".
  auto next = save("four", "three");
  ASSERT_TRUE(next.ok) << next.value.dump();

  auto conn = sqlite::Connection::open(h.root() / "data" / vault->id / "history.db", sqlite::kOpenReadOnly);
  ASSERT_TRUE(conn.has_value());
  auto stmt = conn->prepare(
      "SELECT r.revision_kind || ':' || c.bytes FROM history_records r JOIN history_content c ON c.hash = r.content "
      "WHERE r.path = 'a.md' ORDER BY r.minted_at_ms, r.seq");
  ASSERT_TRUE(stmt.has_value());
  std::vector<std::string> versions;
  while (stmt->step().value_or(false)) versions.push_back(stmt->column_text(0));
  EXPECT_EQ(versions, (std::vector<std::string>{"adopted:one", "save:two", "external:three", "save:four"}));

  // A save over bytes history holds already records nothing more than itself.
  auto last = save("five", "four");
  ASSERT_TRUE(last.ok) << last.value.dump();
  auto count = conn->prepare("SELECT COUNT(*) FROM history_records WHERE path = 'a.md'");
  ASSERT_TRUE(count && count->step().value_or(false));
  EXPECT_EQ(count->column_int(0), 5);
}

}  // namespace
}  // namespace tovel::history
