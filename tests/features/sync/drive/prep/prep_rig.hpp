#pragma once
// One device's vault as the prep leg meets it: note files written through the note operations (so
// history holds their pages and identity marks), a real sync store, account store and file write
// lock, and the leg run on the round's context. The identity republish is already done for the
// pair, so these tests make no relay request.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "features/sync/db/identity_questions.hpp"
#include "features/sync/db/transition_intents.hpp"
#include "features/sync/drive/run/legs_in/registration.hpp"
#include "features/sync/drive/run/prep/prep.hpp"
#include "features/sync/lifecycle/lifecycle.hpp"
#include "harness/desktop_trash.hpp"
#include "../run/ingest_rig.hpp"

namespace tovel::sync::prep_test {

using ingest_test::kLocal;

inline constexpr std::string_view kNowhere = "http://127.0.0.1:9";

struct Rig : ingest_test::Device {
  std::shared_ptr<AccountStore> account = AccountStore::open(data_root, exhaustion, nullptr);
  UnlockedKeys unlocked;
  SharedRelayClient relay{RelayClient(std::string(kNowhere), build_relay_agent(ingest_test::kClientVersion, Env::fixed({})))};
  PrepHooks hooks;

  Rig() {
    in.account = account.get();
    in.unlocked = &unlocked;
    in.relay = &relay;
    in.write_lock = &notes.write_lock;
    if (!state.mark_republished(kNowhere, ingest_test::synced_vault())) throw std::runtime_error("republished mark");
  }

  Result<bool> prep() { return run_round_prep(*context, work, hooks); }

  void stand(const Transition& t) {
    if (!stand_transition_intents(sync, kLocal, std::span<const Transition>(&t, 1))) throw std::runtime_error("intent");
  }
  void exec(const std::string& sql) {
    auto done = sync.write(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
      auto stmt = conn.prepare(sql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      return stmt->run();
    });
    if (!done) throw std::runtime_error(sql + ": " + done.error().message());
  }
  static std::string quoted(std::string_view text) { return "'" + std::string(text) + "'"; }
  std::int64_t intents_at(std::string_view path) {
    return count("SELECT COUNT(*) FROM sync_transition_intents WHERE path = " + quoted(path));
  }
  std::int64_t questions_at(std::string_view path) {
    return count("SELECT COUNT(*) FROM sync_pending_identity WHERE path = " + quoted(path));
  }
  // A live page registered at the path, as a synced note's.
  PageId live(std::string_view path) {
    const PageId page = page_for(path);
    if (!write_fresh_page_register(sync, kLocal, path, context->device_actor, page, unix_now_ms(clock))) {
      throw std::runtime_error("register");
    }
    return page;
  }
  // The same page deleted by the store (the file's delete recorded).
  PageId tombstoned(std::string_view path) {
    const PageId page = live(path);
    auto done = record_lifecycle_tombstone(sync, kLocal, context->device_actor, path, unix_now_ms(clock));
    if (!done || !*done) throw std::runtime_error("tombstone");
    return page;
  }
  std::optional<PageRegister> reg(std::string_view path) {
    auto r = page_register(sync, kLocal, path);
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }
  std::optional<PageId> registry(std::string_view path) {
    auto id = page_id_for_path(sync, kLocal, path);
    if (!id) throw std::runtime_error(id.error().message());
    return *id;
  }
  bool exists(std::string_view path) const { return std::filesystem::exists(folder / path); }
  void remove(std::string_view path) const { std::filesystem::remove(folder / path); }
  // The live history page at the path, if the store has one.
  std::optional<std::array<std::uint8_t, 16>> history_page(std::string_view path) {
    auto found = history->page_by_path(kLocal, path);
    if (!found || found->kind != history::HistoryDb::PageLookupKind::Page) return std::nullopt;
    return found->page;
  }
};

}  // namespace tovel::sync::prep_test
