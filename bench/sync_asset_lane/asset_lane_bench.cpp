// 200 pictures of 1 MiB in a new vault, published by asset lane passes against the loopback test
// relay, beside the floor measured in the same iteration: the same files read, sealed with the same
// primitive and sent part by part through the same relay client (one session and one commit per
// file; no store, no scan). Then a second device's fetch passes for the same pictures beside the
// floor of fetching the same parts and opening them. Goal: each lane figure ≤ 1.5 × its floor.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../files/same_run.hpp"
#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/seal.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/sync/client/assets/asset_commit.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "features/sync/db/cursors.hpp"
#include "kernel/fs/paths.hpp"
#include "features/sync/drive/assets/apply.hpp"
#include "features/sync/drive/assets/lane/lane.hpp"
#include "features/sync/drive/assets/transfer.hpp"
#include "features/sync/relay/relay_agent.hpp"
#include "kernel/runtime/random.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;
using bench::median;
using bench::seconds_of;

constexpr int kPictures = 200;
constexpr std::size_t kPictureBytes = 1 << 20;
constexpr std::string_view kVault = "bench-vault";

using Key = std::array<std::uint8_t, 32>;

// Consecutive bytes from `first`, so filled(3) is 3 to 34 and filled(0x40) is 0x40 to 0x5f; the
// asset key and the write key therefore differ.
Key filled(std::uint8_t first) {
  Key k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(first + i);
  return k;
}

// Moves the value out, or throws with the step's name in front of the error's message, which ends
// the run instead of timing a failed step.
template <class T>
T must(std::expected<T, AppError> value, const char* what) {
  if (!value) throw std::runtime_error(std::string(what) + ": " + value.error().message());
  return std::move(*value);
}
// Needed beside the template because an expected<void> has no value to move out; as a plain
// function it wins the overload for that type.
void must(std::expected<void, AppError> done, const char* what) {
  if (!done) throw std::runtime_error(std::string(what) + ": " + done.error().message());
}

// One device's stores and relay session over a vault folder of its own.
struct Device {
  // The initialisers take only the plain values and the client; the stores come from the member
  // initialisers below. The context is emplaced last, once the client has its access token.
  Device(test_relay::TestRelay& relay, std::int64_t relay_account, sync::ActorId actor_id, const fs::path& vault_root,
         const sync_protocol::VaultId& vault_id, const Key& key, const Key& write)
      : actor(actor_id),
        root(vault_root),
        sync_id(vault_id),
        asset_key(key),
        random(actor_id),
        client(relay.url(), sync::build_relay_agent("tovel-client-v1.0.0+000000000", Env::fixed({}))) {
    account = sync::AccountStore::open(data.path(), exhaustion, nullptr);
    client.access_token = relay.issue_session(relay_account, actor).access_token;
    context.emplace(client, round, write, std::nullopt);
  }

  // Starts a new round on every call, so each lane pass is measured from its own start and not
  // from the device's first one. The result points at this device's random source and is built on
  // its stores, so it must not outlive the device.
  sync::AssetLaneInputs inputs(bool withdrawal) {
    round.started = round.clock->steady_now();
    sync::AssetLaneInputs in{.relay = *context, .db = db, .account = *account, .write_lock = write_lock,
                             .exhaustion = *exhaustion, .state = state, .vault = std::string(kVault),
                             .sync_id = sync_id, .asset_key = sync_protocol::KeyView(asset_key),
                             .device_actor = actor, .root = root, .registry_at = 0,
                             .withdrawal_allowed = withdrawal, .progress = {}};
    in.scan.random = &random;
    return in;
  }
  // A poll of the asset plane from the stored cursor, taken in; whether it served anything.
  bool take_page() {
    // With no cursor stored yet, the poll asks from 0, the start of the asset plane.
    auto after = must(sync::asset_cursor_through(db, kVault), "cursor");
    sync::batch::BatchRequest poll;
    poll.vault = sync_id;
    poll.mode.value = sync::batch::BatchMode::Poll{0};
    poll.assets = sync::batch::AssetPlaneRequest{.after = after.value_or(0)};
    auto polled = must(sync::post_sync_batch(*context, poll), "poll");
    // An answer without an asset section applies nothing and counts as having served nothing.
    if (!polled.assets) return false;
    const sync::AssetApplyScope scope{.db = db, .write_lock = write_lock, .exhaustion = *exhaustion,
                                      .vault = std::string(kVault), .sync_id = sync_id,
                                      .asset_key = sync_protocol::KeyView(asset_key), .device_actor = actor,
                                      .root = root};
    sync::AssetApplyPaths paths;
    // Runs even when the record list is empty, so the answer's `through` is still handed on; only
    // the return value tells the two cases apart.
    must(sync::apply_asset_registers(scope, {polled.assets->records, polled.assets->through}, paths, {}), "apply");
    return !polled.assets->records.empty();
  }
  // Counts the rows whose file on disk is at the revision their register names. A row with no
  // register half, or with nothing materialised, does not count. Both the publish and the fetch
  // loop run until this reaches kPictures, so its query is part of their measured time.
  std::size_t settled() {
    std::size_t n = 0;
    for (const auto& row : must(sync::all_assets(db, kVault), "rows")) {
      n += row.register_half && row.materialised && *row.materialised == row.register_half->revision;
    }
    return n;
  }

  sync::ActorId actor;
  fs::path root;
  sync_protocol::VaultId sync_id;
  Key asset_key;
  // Declared before the stores that open files in it: members are destroyed in reverse order, so
  // the folder goes after them. The exhaustion state likewise has to exist before the database
  // takes it.
  testing::TempDir data{"tovel-bench-lane-data"};
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  sync::SyncDb db{data.path(), exhaustion, false};
  std::shared_ptr<sync::AccountStore> account;
  FileWriteLock write_lock;
  SeededRandom random;
  sync::SyncState state;
  sync::RelayClient client;
  sync::RoundClock round;
  // Optional because it is filled in the constructor body, and declared after the client and round
  // it is built from, so it is destroyed before them.
  std::optional<sync::RelayVaultContext> context;
};

// Repeatable noise: a xorshift generator whose start depends on the index alone. The multiplier is
// odd, so different indexes give different starts, and index + 1 keeps picture 0 from starting at
// zero, a state the shifts would never leave.
std::string picture(int index) {
  std::string out(kPictureBytes, '\0');
  std::uint32_t x = 0x9e3779b9u * static_cast<std::uint32_t>(index + 1);
  for (std::size_t i = 0; i < out.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x);
  }
  // Overwrites the first eight bytes with the PNG signature, leaving the size at exactly 1 MiB.
  // What follows is noise, not a decodable image.
  std::copy_n("\x89PNG\r\n\x1a\n", 8, out.begin());
  return out;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The publish floor: each file read, sealed and sent in parts under one session and one commit.
void publish_floor(Device& d, const std::vector<std::string>& paths) {
  sync_protocol::OsRandomBytes nonces;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string bytes = read_file(d.root / paths[i]);
    sync::AssetUpload upload{.vault = std::string(kVault), .sync_id = d.sync_id,
                             .asset_key = sync_protocol::KeyView(d.asset_key), .asset = {},
                             .revision = {1, d.actor}, .root = d.root, .path = paths[i],
                             .expected_size = bytes.size(), .reg_hash = {}};
    // The index goes into the id in two parts: the low byte fills it and the high byte lands in
    // position 1, behind a fixed 0xf0. Picture 199 becomes f0 00 c7 c7 and so on, so ids stay
    // distinct up to 65,536 files.
    upload.asset.fill(static_cast<std::uint8_t>(i));
    upload.asset[0] = 0xf0;
    upload.asset[1] = static_cast<std::uint8_t>(i >> 8);
    // Fresh for each file, since all files are sealed under the same key and a nonce must not
    // repeat there.
    const sync_protocol::Nonce nonce = *sync_protocol::fresh_nonce(nonces);
    const sync_protocol::ByteView plaintext(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // The vault, asset id, revision 1 and actor are bound into the seal, so they have to agree
    // with the fields of `upload`, whose revision is {1, d.actor}.
    const sync_protocol::Bytes sealed =
        sync_protocol::seal_asset(upload.asset_key, nonce, sync_protocol::AssetAadKind::Bytes, upload.sync_id,
                                  upload.asset, 1, d.actor, plaintext);
    // Opening the session takes the length and hash of the sealed bytes, so the whole file is
    // sealed before its first part can go out.
    const std::string token = must(
        sync::open_asset_session(*d.context, upload, sealed.size(), sync_protocol::sha256(sealed), nonce), "session");
    const sync_protocol::ByteView all(sealed);
    // Offsets count sealed bytes, not plaintext; the min shortens the last part to what is left.
    for (std::size_t offset = 0; offset < all.size(); offset += sync::kAssetPartSize) {
      must(sync::put_asset_part(*d.context, upload, token, offset,
                                all.subspan(offset, std::min(sync::kAssetPartSize, all.size() - offset))),
           "part");
    }
    (void)must(sync::commit_asset(*d.context, d.sync_id, upload.asset, token), "commit");
  }
}

// The fetch floor: the same committed parts read and opened, nothing written.
void fetch_floor(Device& d) {
  sync::TransferTally tally{d.state, std::string(kVault), {}};
  for (const auto& row : must(sync::all_assets(d.db, kVault), "rows")) {
    // Dereferenced unchecked, as is the blob below: this may run only on a device whose rows all
    // carry a register with a blob, which is why it follows b's finished fetch passes.
    const auto& reg = *row.register_half;
    auto guard = must(sync::begin_asset_transfer(tally, row.path, reg.blob->total_len), "guard");
    sync::AssetRoundContext round{*d.context};
    // Each file gets a round of its own, so the time spent on earlier files does not count against
    // it.
    d.round.started = d.round.clock->steady_now();
    auto fetched = must(sync::fetch_asset_parts(round, {d.sync_id, sync_protocol::KeyView(d.asset_key), row.asset,
                                                        reg.revision, *reg.blob},
                                                guard, tally),
                        "fetch");
    // Stopping early is an outcome and not an error, so must() lets it through; without this check
    // the floor could time a fetch that delivered no bytes.
    if (fetched.kind != sync::AssetFetchOutcome::Kind::Bytes) throw std::runtime_error("fetch floor yielded");
    benchmark::DoNotOptimize(fetched.plaintext.data());
  }
}

// Each iteration publishes the pictures through device a's lane, sends them again as the floor
// into a second vault, lets device b fetch a's vault, and then refetches the same parts using b's
// rows. The order matters: b needs a's commits, and the fetch floor needs b's registers.
void BM_AssetLaneAgainstItsFloors(benchmark::State& state) {
  testing::TempDir relay_dir{"tovel-bench-lane-relay"};
  test_relay::TestRelay relay{relay_dir.path() / "relay.db"};
  const std::int64_t account = relay.create_account("lane-bench@example.com").id;
  const Key key = filled(3), write = filled(0x40);
  testing::TempDir source{"tovel-bench-lane-source"};
  // Written once, outside the measured sections; device a and the floor device read the same
  // folder in every iteration.
  std::vector<std::string> paths;
  for (int i = 0; i < kPictures; ++i) {
    paths.push_back("assets/photo-" + std::to_string(i) + ".png");
    fs::create_directories((source.path() / paths.back()).parent_path());
    std::ofstream(source.path() / paths.back(), std::ios::binary) << picture(i);
  }

  std::vector<double> publishes, publish_floors, fetches, fetch_floors;
  double publish_passes = 0, fetch_passes = 0;
  std::uint8_t round_no = 0;
  for (auto _ : state) {
    ++round_no;
    sync_protocol::VaultId lane_vault{}, floor_vault{};
    // The relay outlives the iterations, so each needs vaults not used before. Iteration 1 takes
    // ids of 0x01 and 0x81, iteration 3 takes 0x03 and 0x83; the two ranges would meet only after
    // 128 iterations.
    lane_vault.fill(round_no);
    floor_vault.fill(static_cast<std::uint8_t>(0x80 + round_no));

    Device a(relay, account, 1, source.path(), lane_vault, key, write);
    int passes = 0;
    const double publish = seconds_of([&] {
      // One pass need not settle every picture, so passes repeat until all have. The limit turns a
      // lane that makes no progress into an error: a 41st pass throws.
      while (a.settled() < kPictures) {
        must(sync::run_asset_lane(a.inputs(true)), "publish pass");
        if (++passes > 40) throw std::runtime_error("publish does not converge");
      }
    });
    publish_passes = passes;

    Device floor(relay, account, 1, source.path(), floor_vault, key, write);
    const double pfloor = seconds_of([&] { publish_floor(floor, paths); });

    testing::TempDir b_root{"tovel-bench-lane-b"};
    // A different actor with an empty folder but the same vault and asset key, so every picture
    // has to come from the relay and can be opened.
    Device b(relay, account, 2, b_root.path(), lane_vault, key, write);
    passes = 0;
    const double fetch = seconds_of([&] {
      while (b.settled() < kPictures) {
        // The poll comes first because it brings in the registers the lane pass then works from.
        // Withdrawal is allowed only in a pass whose poll served records.
        const bool withdrawal = b.take_page();
        must(sync::run_asset_lane(b.inputs(withdrawal)), "fetch pass");
        if (++passes > 40) throw std::runtime_error("fetch does not converge");
      }
    });
    fetch_passes = passes;
    const double ffloor = seconds_of([&] { fetch_floor(b); });

    publishes.push_back(publish);
    publish_floors.push_back(pfloor);
    fetches.push_back(fetch);
    fetch_floors.push_back(ffloor);
    // Manual timing reports the publish lane alone as the benchmark's time; the other three
    // measurements appear only as counters.
    state.SetIterationTime(publish);
  }
  // Medians are taken per series, so each ratio below is one median over another and not the
  // median of per-iteration ratios. The pass counts are simply those of the last iteration.
  const double p = median(publishes), pf = median(publish_floors), f = median(fetches), ff = median(fetch_floors);
  state.counters["publish_ms"] = p * 1e3;
  state.counters["publish_floor_ms"] = pf * 1e3;
  state.counters["publish_x_floor"] = p / pf;
  state.counters["publish_passes"] = publish_passes;
  state.counters["fetch_ms"] = f * 1e3;
  state.counters["fetch_floor_ms"] = ff * 1e3;
  state.counters["fetch_x_floor"] = f / ff;
  state.counters["fetch_passes"] = fetch_passes;
}
// The fixed count gives each median three samples and keeps round_no well inside its byte.
BENCHMARK(BM_AssetLaneAgainstItsFloors)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
