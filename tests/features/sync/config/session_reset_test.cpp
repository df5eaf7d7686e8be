#include "features/sync/config/session_reset.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/runtime/poison_mutex.hpp"

namespace tovel::sync {
namespace {

// A vault's status entry: its round status and what outlives a reset.
struct VaultStatus {
  std::optional<std::string> error_message;
  std::optional<std::string> error_spec;
  std::optional<std::string> trace_id;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> progress;
  std::array<bool, 4> refusal_marks{};
  bool password_changed_elsewhere = false;
  std::optional<std::uint64_t> last_sync_ms;
};

struct RoundRecord {
  std::map<std::string, int> tables;
};

// A sync state made of the kernel's poisonable locks, one per part, filled as after some rounds.
class FakeSyncState final : public SyncSessionParts {
 public:
  FakeSyncState() {
    **cached_list.lock() = std::vector<std::string>{"laptop", "phone"};
    (*round_record.lock())->get()->tables = {{"vault-a", 1}, {"vault-b", 2}};
    for (auto& cache : caches) {
      auto guard = cache.lock();
      (*guard)->reserve(64);
      (*guard)->assign({1, 2, 3});
    }
    auto statuses = vaults.lock();
    (**statuses)["vault-a"] = VaultStatus{"relay refused", "round_failed", "trace-1", std::pair{3u, 9u},
                                          {true, false, true, false}, true, 1700000000000};
    (**statuses)["vault-b"] = VaultStatus{std::nullopt, std::nullopt, std::nullopt, std::pair{1u, 1u},
                                          {false, false, false, true}, false, std::nullopt};
  }

  void forget_cached_list() override {
    calls.push_back("cached list");
    // An absent list is sound whatever a failed holder left, so the poison may go with it.
    auto [guard, was_poisoned] = cached_list.lock_clearing_poison();
    cached_list_was_poisoned = was_poisoned;
    *guard = std::nullopt;
  }
  PartReset renew_round_record() override {
    calls.push_back("round record");
    auto guard = round_record.lock();
    if (!guard) return std::unexpected(guard.error());
    **guard = std::make_shared<RoundRecord>();
    return {};
  }
  PartReset empty_round_cache(std::size_t index) override {
    calls.push_back("round cache " + std::to_string(index));
    auto guard = caches.at(index).lock();
    if (!guard) return std::unexpected(guard.error());
    (*guard)->clear();
    return {};
  }
  PartReset clear_round_status() override {
    calls.push_back("round status");
    auto guard = vaults.lock();
    if (!guard) return std::unexpected(guard.error());
    for (auto& [id, status] : **guard) {
      status.error_message.reset();
      status.error_spec.reset();
      status.trace_id.reset();
      status.progress.reset();
      status.refusal_marks = {};
      status.password_changed_elsewhere = false;
    }
    return {};
  }
  PartReset forget_heartbeat_record() override {
    calls.push_back("heartbeat record");
    auto guard = heartbeat.lock();
    if (!guard) return std::unexpected(guard.error());
    (*guard)->reset();
    return {};
  }

  // Parts numbered as the reset takes them (1 to 8).
  template <class T>
  static void poison(PoisonMutex<T>& part) {
    try {
      auto guard = part.lock();
      throw std::runtime_error("a holder failed midway");
    } catch (const std::runtime_error&) {
    }
  }
  void poison_part(int number) {
    if (number == 1) poison(cached_list);
    else if (number == 2) poison(round_record);
    else if (number <= 6) poison(caches[static_cast<std::size_t>(number - 3)]);
    else if (number == 7) poison(vaults);
    else poison(heartbeat);
  }
  // Whether part `number` still holds what the constructor put there (read past any poisoning).
  bool untouched(int number) {
    if (number == 1) return cached_list.lock_clearing_poison().first->has_value();
    if (number == 2) return !(*round_record.lock_clearing_poison().first)->tables.empty();
    if (number <= 6) return !caches[static_cast<std::size_t>(number - 3)].lock_clearing_poison().first->empty();
    if (number == 7) return vaults.lock_clearing_poison().first->at("vault-a").error_message.has_value();
    return heartbeat.lock_clearing_poison().first->has_value();
  }

  PoisonMutex<std::optional<std::vector<std::string>>> cached_list;
  PoisonMutex<std::shared_ptr<RoundRecord>> round_record{std::make_shared<RoundRecord>()};
  std::array<PoisonMutex<std::vector<int>>, kRoundCaches> caches;
  PoisonMutex<std::map<std::string, VaultStatus>> vaults;
  PoisonMutex<std::optional<std::uint64_t>> heartbeat{std::optional<std::uint64_t>(41)};  // a last put_seq
  std::vector<std::string> calls;
  bool cached_list_was_poisoned = false;
};

const std::vector<std::string> kAllParts = {"cached list",   "round record",  "round cache 0", "round cache 1",
                                            "round cache 2", "round cache 3", "round status",  "heartbeat record"};

TEST(ResetSyncSessionState, ResetsEveryPartInOrderAndKeepsTheVaultEntries) {
  FakeSyncState state;
  const std::weak_ptr<RoundRecord> old_record = **state.round_record.lock();
  ASSERT_TRUE(reset_sync_session_state(state));
  EXPECT_EQ(state.calls, kAllParts);

  EXPECT_FALSE((*state.cached_list.lock())->has_value());
  EXPECT_TRUE(old_record.expired()) << "the old record is dropped";
  EXPECT_TRUE((**state.round_record.lock())->tables.empty());
  for (auto& cache : state.caches) {
    auto guard = cache.lock();
    EXPECT_TRUE((*guard)->empty());
    EXPECT_GE((*guard)->capacity(), 64u) << "capacity is kept";
  }
  auto vaults = state.vaults.lock();
  ASSERT_EQ((*vaults)->size(), 2u);
  for (const auto& [id, status] : **vaults) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(status.error_message || status.error_spec || status.trace_id);
    EXPECT_FALSE(status.progress.has_value());
    EXPECT_EQ(status.refusal_marks, (std::array<bool, 4>{}));
    EXPECT_FALSE(status.password_changed_elsewhere);
  }
  EXPECT_EQ((*vaults)->at("vault-a").last_sync_ms, 1700000000000u) << "only the round status is cleared";
  EXPECT_FALSE((*state.heartbeat.lock())->has_value());
}

TEST(ResetSyncSessionState, APoisonedPartEndsTheResetAndEarlierPartsStayReset) {
  for (int poisoned = 2; poisoned <= 8; ++poisoned) {
    SCOPED_TRACE(poisoned);
    FakeSyncState state;
    state.poison_part(poisoned);
    auto reset = reset_sync_session_state(state);
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().message(), "sync error: sync-state lock poisoned");
    EXPECT_EQ(reset.error(), sync_state_poisoned_error());
    EXPECT_EQ(state.calls, std::vector<std::string>(kAllParts.begin(), kAllParts.begin() + poisoned));
    for (int part = 1; part <= 8; ++part) EXPECT_EQ(state.untouched(part), part >= poisoned) << "part " << part;
  }
}

TEST(ResetSyncSessionState, APoisonedCachedListIsClearedAnyway) {
  FakeSyncState state;
  state.poison_part(1);
  ASSERT_TRUE(reset_sync_session_state(state));
  EXPECT_EQ(state.calls, kAllParts);
  EXPECT_TRUE(state.cached_list_was_poisoned);
  EXPECT_FALSE(state.untouched(1));
  for (int part = 2; part <= 8; ++part) EXPECT_FALSE(state.untouched(part)) << "part " << part;
}

}  // namespace
}  // namespace tovel::sync
