// One note's history on two data roots: A saves "Plan.md", B receives it through the projection and
// saves it too, and each round plays the history leg in its order (merge, sweep from a walk of the
// relay's keys, the binding walk of the note, retention, publish, fetch). Both devices then show the
// same five versions under the note's path, and a forget on A reaches B.
#include <gtest/gtest.h>

#include "features/files/save.hpp"
#include "features/history/capture.hpp"
#include "features/history/db/prune.hpp"
#include "features/history/db/reads.hpp"
#include "features/sync/account/history_link.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/drive/history_lane/bind.hpp"
#include "features/sync/drive/history_lane/device_vault.hpp"
#include "features/sync/drive/history_lane/fetch.hpp"
#include "features/sync/drive/history_lane/publish.hpp"
#include "features/sync/drive/history_lane/support.hpp"
#include "features/sync/drive/history_lane/sweep.hpp"
#include "features/vaults/registry.hpp"
#include "kernel/fs/fs.hpp"
#include "support/file_bytes.hpp"
#include "support/relay/two_devices.hpp"

namespace tovel::sync::history_lane {
namespace {

namespace fs = std::filesystem;

// The "contents" argument of save_document goes over as a JSON array of byte values, so "plan" is
// sent as [112,108,97,110]. A plain Json string would be a different type of argument.
Json bytes_of(std::string_view text) { return Json(std::vector<std::uint8_t>(text.begin(), text.end())); }

// One device with everything its history leg needs. The lane context holds a pointer to the state
// member, so a Side has to stay where it is once join has run. Members go away in reverse order,
// which takes the lane down before the relay, round and client it was built over.
struct Side : lane_testing::DeviceVault {
  test_relay::Device* device = nullptr;
  std::unique_ptr<RelayClient> client;
  std::unique_ptr<RoundClock> round;
  std::unique_ptr<RelayVaultContext> vault;
  std::unique_ptr<RelayHistory> relay;
  SyncState state;
  std::unique_ptr<HistoryLaneContext> lane;
  std::string on_disk;  // the note's bytes, for the next save's expected hash
};

struct SharedNote : ::testing::Test {
  test_relay::TwoDevices devices{"history-one-note@example.com"};
  // Times the rounds of both sides. The saves move the device's own clock instead, so advancing
  // one does not advance the other.
  FakeClock clock{std::chrono::system_clock::time_point(test_relay::kDeviceClockStart)};
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 32> write{};
  VaultRootRow root;
  PageId note{};  // the note's sync page id, as the registry would give it on both devices
  Side a, b;

  // The root and key must be filled before the joins, because each join passes them on to the
  // device vault and the lane. The work sits in a separate void function, as gtest's ASSERT macros
  // cannot be used in a constructor.
  SharedNote() {
    key.fill(0x42);
    root.root.fill(0x5a);
    root.wrapped_root = Blob(74, 0xaa);
    root.generation.fill(0x6b);
    root.epoch = 1;
    note.fill(0x3c);
    join(a, devices.a(), "A");
    join(b, devices.b(), "B");
  }
  void join(Side& s, test_relay::Device& d, const char* label) {
    // Assigns only the base part of the Side. The lines after it build on the vault id, actor,
    // folder, stores and account that this leaves in place.
    static_cast<lane_testing::DeviceVault&>(s) = lane_testing::open_device_vault(d, root);
    s.device = &d;
    ASSERT_FALSE(s.vault_id.empty());
    s.client = std::make_unique<RelayClient>(
        RelayClient{devices.relay().url(), build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))});
    s.client->access_token = devices.relay().issue_session(devices.account().id, s.actor, label).access_token;
    s.round = std::make_unique<RoundClock>(clock);
    // The pacing's wait function does nothing, so a paced request costs the test no real time.
    s.vault.reset(new RelayVaultContext{*s.client, *s.round, write, std::nullopt,
                                        RelayPacing{&clock, [](std::chrono::milliseconds) {}}});
    s.relay = std::make_unique<RelayHistory>(*s.vault);
    VaultId relay_vault{};
    relay_vault.fill(0x01);
    // Both sides get the same relay vault id, plane and key, which is why one can open what the
    // other sealed. The local vault id and the actor come from the device's own vault, and the
    // session above was issued for that same actor.
    s.lane = std::make_unique<HistoryLaneContext>(
        HistoryLaneContext{*s.relay, *s.history, s.vault_id, relay_vault, root.root, s.actor, key});
    s.lane->sync = s.sync.get();
    s.lane->state = &s.state;
    s.lane->account = s.account.get();
    s.lane->clock = &clock;
  }
  // Each save comes ten minutes after the last on the device's clock, so A's three saves span
  // twenty minutes. The expected hash is that of the text before this one, so on_disk changes only
  // after the save has succeeded.
  void save(Side& s, const std::string& text) {
    s.device->clock->advance(std::chrono::minutes(10));
    auto saved = s.device->h().invoke("save_document", {{"vaultId", s.vault_id},
                                                         {"relPath", "Plan.md"},
                                                         {"contents", bytes_of(text)},
                                                         {"expectedHash", files::hash_hex(fnv1a64(s.on_disk))},
                                                         {"cause", "edit"}});
    ASSERT_TRUE(saved.ok) << saved.value.dump();
    s.on_disk = text;
  }
  // The sync projection writing a peer's version of the note into B's folder.
  void project(Side& s, const std::string& text) {
    tovel::testing::spit(s.folder / "Plan.md", text);
    AccountHistoryCoordinates coordinates(s.account);
    // The projected text is captured as well as written to the folder. The expected panels list
    // A's third text once, although both A's save and this capture carry it.
    history::capture_history(*s.history, &coordinates, nullptr,
                             history::CaptureRequest{s.vault_id, "Plan.md",
                                                     history::RevisionKind{history::RevisionKindTag::Projection, {}},
                                                     history::Provenance{}, {}, text});
    // Without this, the next save would send the hash of the old text as the expected one.
    s.on_disk = text;
  }

  // The relay's keys of the history plane, as the incoming leg's sweep walk reads them.
  std::pair<CoordinateSet, std::uint64_t> walk(Side& s) {
    // Expects all keys in one answer with no next key. A partial list would not do, since the
    // sweep treats a shared record that is absent from the keys as lost and sends it up again.
    batch::BatchRequest request;
    request.vault = s.lane->vault;
    request.mode.value = batch::BatchMode::SweepStart{};
    request.history = batch::HistoryPlaneRequest{.keys_only = true};
    auto answer = s.relay->post_batch(request);
    EXPECT_TRUE(answer && answer->history && answer->history->capture && !answer->history->next);
    CoordinateSet keys;
    // The expectation above records a failure but does not stop the function, so this keeps the
    // lines below from reading an absent answer.
    if (!answer || !answer->history) return {keys, 0};
    for (const auto& k : answer->history->keys) keys.emplace(k.actor, k.seq);
    return {keys, answer->history->capture.value_or(0)};
  }

  // The binding walk of the leg for the note's registry page.
  void bind_walk(Side& s, bool cut) {
    // Settles which page owns the path, then binds the path's histories to the note, then joins
    // them. With nothing bound yet and a page already at the path, neither branch below applies
    // and that page is simply bound.
    HistoryLaneContext& lane = *s.lane;
    auto bound = history_pages_bound_to(lane.history, lane.local_id, lane.vault, note);
    ASSERT_TRUE(bound) << bound.error().message();
    auto live = lane.history.page_by_path(lane.local_id, "Plan.md");
    ASSERT_TRUE(live) << live.error().message();
    const bool held = live->kind == history::HistoryDb::PageLookupKind::Page;
    // No page holds the path here. Pages already bound to the note claim it; with none bound, the
    // path is recorded for the note, except after a cut merge, which leaves it alone for this
    // round.
    if (!held) {
      if (!bound->empty()) {
        ASSERT_TRUE(claim_history_page_paths(lane, "Plan.md", *bound));
      } else if (!cut) {
        ASSERT_TRUE(record_history_page_path(lane, "Plan.md", lane.vault, note));
      }
    } else if (!bound->empty() && std::find(bound->begin(), bound->end(), live->page) == bound->end()) {
      auto disposable = history_page_is_observed(lane.history, lane.local_id, live->page);
      ASSERT_TRUE(disposable);
      // A live page outside the bound ones gives up the path only when it is observed. Otherwise
      // it keeps the path and is bound to the note further down.
      if (*disposable) {
        ASSERT_TRUE(claim_history_page_paths(lane, "Plan.md", *bound));
      }
    }
    // Read after the claims, since those may change which histories the path leads to.
    auto ids = history::history_ids_for_path(lane.history, lane.local_id, "Plan.md");
    ASSERT_TRUE(ids) << ids.error().message();
    for (const auto& id : *ids) ASSERT_TRUE(bind_page_history(lane, lane.vault, note, id));
    bound = history_pages_bound_to(lane.history, lane.local_id, lane.vault, note);
    ASSERT_TRUE(bound);
    ids = history::history_ids_for_path(lane.history, lane.local_id, "Plan.md");
    ASSERT_TRUE(ids);
    // Both lists were read again after binding. With pages P and Q bound and only P reachable by
    // the path, this is false and the histories are joined; with both reachable, or just one
    // bound, there is nothing to do.
    const bool joined = std::all_of(bound->begin(), bound->end(),
                                    [&](const auto& p) { return std::find(ids->begin(), ids->end(), p) != ids->end(); });
    if (bound->size() > 1 && !joined) {
      ASSERT_TRUE(join_history_keys(lane, note));
    }
  }

  void round(Side& s, bool note_live = true) {
    HistoryLaneContext& lane = *s.lane;
    auto answer = check_history_poll_answer(lane);
    ASSERT_TRUE(answer) << answer.error().message();
    bool cut = false;
    // An answer of another kind skips the merge and leaves cut false. Merging comes before the
    // sweep because a key that the relay holds and this store lacks would make the sweep reset the
    // poll cursor.
    if (const auto* served = std::get_if<batch::HistoryResponse>(&*answer)) {
      auto merged = merge_history_answer(lane, *served);
      ASSERT_TRUE(merged) << merged.error().message();
      cut = merged->cut;
    }
    const auto [keys, capture] = walk(s);
    auto snapshot = history::list_shared_history_seqs(lane.history, lane.local_id, lane.plane, lane.actor);
    ASSERT_TRUE(snapshot);
    auto swept = sweep_shared_history(lane, keys, capture, *snapshot);
    ASSERT_TRUE(swept) << swept.error().message();
    // Passed as false once the note has been deleted on this side, so the round does not claim or
    // record its path again.
    if (note_live) bind_walk(s, cut);
    history::RootState state;
    state.kind = history::RootState::Kind::Known;
    state.root = lane.plane;
    ASSERT_TRUE(history::run_history_retention(lane.history, lane.local_id, state));
    // Publishing and fetching add to one count that starts at zero in each round, so they share
    // the leg's transfer cap.
    std::uint64_t moved = 0;
    auto published = publish_history(lane, moved);
    ASSERT_TRUE(published) << published.error().message();
    ASSERT_TRUE(fetch_history_content(lane, moved));
  }

  // The texts of the note's history panel, oldest first.
  std::vector<std::string> panel(Side& s) {
    // Rows keep the order history_list gives them, which the test expects to be newest first. A
    // failed listing also returns an empty panel, but only after a failed expectation, so it
    // cannot pass for a forgotten history.
    auto listed = s.device->h().invoke("history_list", {{"vaultId", s.vault_id}, {"relPath", "Plan.md"}});
    EXPECT_TRUE(listed.ok) << listed.value.dump();
    if (!listed.ok) return {};
    std::vector<std::string> out;
    for (const auto& row : listed.value["rows"]) {
      auto read = s.device->h().invoke("history_content",
                                       {{"vaultId", s.vault_id}, {"relPath", "Plan.md"}, {"revisionId", row["id"]}});
      // Texts are compared as dumped JSON, hence the inner quotes in the expected list. A version
      // that cannot be read shows up as its id in angle brackets instead of dropping out.
      out.push_back(read.ok ? read.value.dump() : "<" + row["id"].get<std::string>() + ">");
    }
    return out;
  }
};

TEST_F(SharedNote, BothDevicesShowTheWholeHistoryAndAForgetReachesTheOther) {
  // The first save expects the hash of an empty text, as on_disk starts empty, so an empty file
  // has to be there already.
  tovel::testing::spit(a.folder / "Plan.md", "");
  for (const std::string text : {"plan", "plan, then more", "plan, then more, then dates"}) save(a, text);
  round(a);
  project(b, "plan, then more, then dates");
  // B takes in A's history before saving. Its second round then publishes its own two saves, and
  // A's second round brings them back to A.
  round(b);
  for (const std::string text : {"plan, then more, then dates, then people", "plan, final"}) save(b, text);
  round(b);
  round(a);

  // Newest first: B's two saves, A's three, and the empty note A created before its first save.
  const std::vector<std::string> whole{"\"plan, final\"", "\"plan, then more, then dates, then people\"",
                                       "\"plan, then more, then dates\"", "\"plan, then more\"", "\"plan\"",
                                       "\"\""};
  EXPECT_EQ(panel(a), whole);
  EXPECT_EQ(panel(b), whole);

  // A deletes the note and forgets its history; A's next round and then B's carry the forget.
  auto deleted = a.device->h().invoke("delete_file", {{"vaultId", a.vault_id}, {"relPath", "Plan.md"}});
  ASSERT_TRUE(deleted.ok) << deleted.value.dump();
  // The forget needs a page id, and the list of deleted pages supplies it, so the note is deleted
  // first.
  auto listed = a.device->h().invoke("history_deleted", {{"vaultId", a.vault_id}});
  ASSERT_TRUE(listed.ok) << listed.value.dump();
  ASSERT_EQ(listed.value.size(), 1u) << listed.value.dump();
  auto forgot = a.device->h().invoke("history_forget", {{"vaultId", a.vault_id}, {"pageId", listed.value[0]["id"]}});
  ASSERT_TRUE(forgot.ok) << forgot.value.dump();
  EXPECT_EQ(forgot.value, Json(true));
  round(a, false);
  EXPECT_EQ(panel(b), whole);  // nothing reaches B before its own round
  // Nothing here removes B's own file, so its binding walk still runs; the panel empties because
  // of the forget alone.
  round(b);
  EXPECT_EQ(panel(b), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovel::sync::history_lane
