// Binding a dissolved copy's history page to the synced page it duplicated: refused without the
// account's coordinates, nothing on a vault without a history plane, and one binding (made once)
// on a vault with one.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "features/history/coordinates.hpp"
#include "features/history/db/mod.hpp"
#include "features/sync/drive/history_lane/pages.hpp"
#include "features/sync/drive/history_lane/store.hpp"
#include "features/sync/drive/history_lane/dissolved_binding.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync {
namespace {

// Binds the history page of a dissolved copy to the synced page it duplicated, and counts what is
// bound afterwards. Each case opens a new history store, puts the copy's page in it, and calls
// `bind_page_history` with coordinates that are absent, have no history plane, or have one. The
// count is then read back from the store, so a call that reports success without binding anything
// can be told from one that did bind.
constexpr std::string_view kVault = "vault-1";

class FixedCoordinates final : public history::AccountCoordinates {
 public:
  explicit FixedCoordinates(std::optional<history::HistoryPlane> root) : root_(root) {}
  Result<std::uint64_t> device_actor_id() override { return 7; }
  Result<std::optional<history::HistoryPlane>> vault_root(std::string_view) override { return root_; }
  // Each draw gives a higher number than the last, starting at 1, so no two draws from one object
  // are equal.
  Result<std::int64_t> draw_history_seq_floor(std::uint64_t) override { return ++seq_; }

 private:
  std::optional<history::HistoryPlane> root_;
  std::int64_t seq_ = 0;
};

struct Case {
  const char* name;
  bool account;
  std::optional<history::HistoryPlane> root;
  bool ok;
  std::size_t bound;
};

TEST(DissolvedCopyHistory, IsBoundToTheDuplicatedPageOnlyUnderAHistoryPlane) {
  const history::HistoryPageId copy{9, 9, 9};
  const VaultId vault_id{4, 4};
  const PageId original{5, 5};
  // The first and second cases both bind nothing, but differ in the result: absent coordinates are
  // an error, while a vault without a history plane is a success with nothing to do.
  const std::vector<Case> cases = {
      {"without the account's coordinates", false, history::HistoryPlane{1}, false, 0},
      {"on a vault without a history plane", true, std::nullopt, true, 0},
      {"on a vault with one", true, history::HistoryPlane{1}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir{"tovel-copy-history"};
    history::HistoryDb db(dir.path(), std::make_shared<ExhaustionState>(), history::HistoryDbOptions{});
    ASSERT_TRUE(history_lane::with_writer(db, kVault, [&](sqlite::Connection& conn) -> Result<void> {
      // The copy's page must be in the store before the call, under the id that the binding is
      // asked for.
      auto stmt = conn.prepare("INSERT INTO history_pages (id, path) VALUES (?1, 'Plan (copy).md')");
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      if (auto r = stmt->bind_blob(1, history_lane::view_of(copy)); !r) return r;
      return stmt->run();
    }, true));
    FixedCoordinates coordinates(c.root);
    // The second call repeats the first on the same store. It must give the same result, and the
    // count below must stay at one, so a binding can be asked for again without harm.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto bound = bind_page_history(db, c.account ? &coordinates : nullptr, kVault, copy, vault_id, original);
      EXPECT_EQ(bound.has_value(), c.ok) << "attempt " << attempt;
    }
    auto pages = history_lane::history_pages_bound_to(db, kVault, vault_id, original);
    ASSERT_TRUE(pages) << pages.error().message();
    EXPECT_EQ(pages->size(), c.bound);
    if (c.bound == 1) {
      EXPECT_EQ(pages->front(), copy);
    }
  }
}

}  // namespace
}  // namespace tovel::sync
