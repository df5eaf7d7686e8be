/*
 * Plays one device's part in a sync round by running the real apply and lane functions on the
 * device's own stores and folders. leg() joins the two halves: take_page() polls from the stored
 * cursor and applies the records served, and its answer tells pass() whether the lane may withdraw
 * entries. Both halves work on the same database, write lock, vault folder and trash hook, so the
 * lane starts from the rows the page has just stored. Errors of the poll and the lane go back to
 * the caller, while rows() and row_at() report theirs as test failures.
 */
#include "lane_device.hpp"

#include "features/sync/db/asset_queries.hpp"
#include "features/sync/db/cursors.hpp"
#include "features/sync/drive/assets/apply.hpp"
#include "features/sync/relay/relay_request.hpp"
#include "kernel/fs/paths.hpp"
#include "support/file_bytes.hpp"

namespace tovel::sync_testing {

namespace fs = std::filesystem;

std::string picture(std::size_t n, std::uint8_t seed) {
  std::string out = "\x89PNG\r\n\x1a\n";
  out.reserve(n);
  // The i >> 9 term changes every 512 bytes and keeps the content from simply repeating every 256.
  // At i = 8 with seed 1 the sum is 1208 + 0 + 7 = 1215, which is stored as 0xbf. Seeds 0 to 255
  // all give different bytes, since 7 is odd.
  for (std::size_t i = out.size(); i < n; ++i) out += static_cast<char>((i * 151 + (i >> 9) * 13 + seed * 7) & 0xff);
  out.resize(n);
  return out;
}

Key counting(std::uint8_t first) {
  Key out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// The device keeps a reference to the SharedVault, so the caller's object must outlive it, and a
// later change to its sync_id reaches the device too.
LaneDevice::LaneDevice(test_relay::TestRelay& relay, const SharedVault& vault_shared, sync::ActorId actor_id,
                       std::uint64_t seed)
    : actor(actor_id),
      shared(vault_shared),
      random(seed),
      client(relay.url(), sync::build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))) {
  account = sync::AccountStore::open(data_dir.path(), exhaustion, nullptr);
  client.access_token = relay.issue_session(shared.account, actor).access_token;
  // The wait function does nothing, so a pause asked of it takes no real time and does not move
  // the fake clock.
  context.emplace(client, round, shared.write, std::nullopt, sync::RelayPacing{&clock, [](std::chrono::milliseconds) {}});
}

void LaneDevice::put(std::string_view rel, std::string_view bytes) {
  fs::create_directories(abs(rel).parent_path());
  tovel::testing::spit(abs(rel), bytes);
}

std::string LaneDevice::read(std::string_view rel) const { return tovel::testing::slurp(abs(rel)); }
// Looks at the entry itself without following links, so a dangling symlink counts as existing.
bool LaneDevice::exists(std::string_view rel) const { return fs::exists(fs::symlink_status(abs(rel))); }

std::vector<sync::AssetRow> LaneDevice::rows() {
  auto all = sync::all_assets(db, vault);
  EXPECT_TRUE(all.has_value()) << (all ? "" : all.error().message());
  return all ? *all : std::vector<sync::AssetRow>{};
}

sync::AssetRow LaneDevice::row_at(std::string_view path) {
  std::vector<sync::AssetRow> found;
  for (sync::AssetRow& row : rows()) {
    if (row.path == path) found.push_back(std::move(row));
  }
  EXPECT_EQ(found.size(), 1u) << "rows at " << path;
  // An empty row keeps the caller running when nothing was found; the failed expectation above has
  // already marked the test.
  return found.empty() ? sync::AssetRow{} : found.front();
}

sync::TrashFile LaneDevice::trash() {
  return [this](const fs::path& file) -> Result<void> {
    const std::string rel = fs::relative(file, vault_dir.path()).generic_string();
    std::error_code ec;
    // Files are named by their position, "0", "1" and so on, so two with the same base name do not
    // collide. The path is noted after the move has succeeded, so a failure leaves both the list
    // and the next number as they were. The hook captures this device and must not outlive it.
    fs::rename(file, trash_dir.path() / std::to_string(trashed.size()), ec);
    if (ec) return std::unexpected(AppError::io(ec));
    trashed.push_back(rel);
    return {};
  };
}

Result<void> LaneDevice::pass(bool withdrawal_allowed) {
  // Restarts the time budget, so a pass can run even after a test has moved the clock past the
  // previous round's limit.
  round.started = clock.steady_now();
  sync::AssetLaneInputs in{.relay = *context,
                           .db = db,
                           .account = *account,
                           .write_lock = write_lock,
                           .exhaustion = *exhaustion,
                           .state = state,
                           .vault = vault,
                           .sync_id = shared.sync_id,
                           .asset_key = sync_protocol::KeyView(shared.asset_key),
                           .device_actor = actor,
                           .root = vault_dir.path(),
                           .registry_at = 0,
                           .withdrawal_allowed = withdrawal_allowed,
                           .progress = progress};
  in.scan.clock = &clock;
  // Scans draw from the seeded source, which makes asset ids repeatable between runs; the nonces
  // come from the operating system.
  in.scan.random = &random;
  in.nonces = &nonces;
  in.clock = &clock;
  in.trash = trash();
  return sync::run_asset_lane(in);
}

Result<bool> LaneDevice::take_page() {
  auto after = sync::asset_cursor_through(db, vault);
  if (!after) return std::unexpected(std::move(after.error()));
  sync::batch::BatchRequest poll;
  poll.vault = shared.sync_id;
  poll.mode.value = sync::batch::BatchMode::Poll{0};
  // A device that has stored no cursor yet polls from 0, the start of the register.
  poll.assets = sync::batch::AssetPlaneRequest{.after = after->value_or(0)};
  round.started = clock.steady_now();
  auto polled = sync::post_sync_batch(*context, poll);
  if (!polled) return std::unexpected(std::move(polled.error()));
  bool withdrawal = false;
  if (polled->assets) {
    const sync::AssetApplyScope scope{.db = db,
                                      .write_lock = write_lock,
                                      .exhaustion = *exhaustion,
                                      .vault = vault,
                                      .sync_id = shared.sync_id,
                                      .asset_key = sync_protocol::KeyView(shared.asset_key),
                                      .device_actor = actor,
                                      .root = vault_dir.path(),
                                      .clock = &clock,
                                      .trash = trash()};
    sync::AssetApplyPaths paths;
    auto applied = sync::apply_asset_registers(
        scope, sync::AssetRegisterPage{polled->assets->records, polled->assets->through}, paths, {});
    // A page that could not be applied does not fail the call, it just leaves withdrawal off, as
    // does an answer without an asset plane. With 255 records withdrawal is allowed, with 256 it
    // is not.
    withdrawal = applied.has_value() && polled->assets->records.size() < 256;
  }
  return withdrawal;
}

Result<void> LaneDevice::leg() {
  auto withdrawal = take_page();
  if (!withdrawal) return std::unexpected(std::move(withdrawal.error()));
  return pass(*withdrawal);
}

}  // namespace tovel::sync_testing
