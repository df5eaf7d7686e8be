/*
 * Sets up in a temporary directory all that page ingest reads and changes, so that a test can call
 * it directly and then inspect the stores. Device owns a NoteWriter for the folder and its
 * history, opens the sync store on the same data root, and hands both to ingest through
 * RoundInputs and RoundContext. These keep addresses of Device's own members, so a Device has to
 * stay where it was built. Tests write notes, assign page ids, ingest, and read back mappings,
 * frames and the page map; a new round starts by replacing `work` and keeping the stores. A Peer
 * bypasses Device and pushes hand-made content to the relay. Failures of the set-up are thrown,
 * which keeps them apart from ingest's own results.
 */
#pragma once
// One device's vault as page ingest meets it: notes written through the note-file operations
// (create, save) so that its history store holds the real birth revisions, a sync store naming the
// vault's generation, the round context and working state a leg receives, and, for the pages that
// already live on the relay, this device's relay session and a second device that puts a page's
// frames and snapshot there.

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_mappings/baseline_blob.hpp"
#include "components/sync_protocol/kdf.hpp"
#include "components/sync_protocol/registry.hpp"
#include "features/files/notes.hpp"
#include "features/files/save.hpp"
#include "features/history/capture.hpp"
#include "features/history/db/mod.hpp"
#include "features/sync/client/batch/batch_exchange.hpp"
#include "features/sync/db/frames.hpp"
#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/drive/onboarding/lineage.hpp"
#include "features/sync/drive/pages/residency.hpp"
#include "features/sync/drive/run/legs_in/ingest.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/toml_document.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/paths.hpp"
#include "support/relay/test_relay.hpp"
#include "support/temp_dir.hpp"

namespace tovel::sync::ingest_test {

inline constexpr std::string_view kLocal = "0123456789abcdef";
inline constexpr std::string_view kClientVersion = "tovel-client-v1.0.0+000000000";

// Device and Peer both use this id, so what a Peer pushes belongs to the vault whose id the
// Device's store holds.
inline VaultId synced_vault() {
  VaultId v;
  v.fill(0x51);
  return v;
}

// Each byte of the key is `fill`. Device and Peer share the default, so one can open what the
// other sealed; a test that needs an unreadable snapshot passes another fill.
inline sync_protocol::Key32 generation_key(std::uint8_t fill = 0x33) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return sync_protocol::Key32(sync_protocol::Key32::View(bytes));
}

// A relay session of one device on the shared account.
struct RelaySeat {
  SharedRelayClient shared;
  // The client is built without a token; the session is issued for this account and actor and its
  // token then set under the client's lock.
  RelaySeat(test_relay::TestRelay& relay, std::int64_t account, std::uint64_t actor)
      : shared(RelayClient(relay.url(), build_relay_agent(kClientVersion, Env::fixed({})))) {
    (**shared.lock()).access_token = relay.issue_session(account, actor).access_token;
  }
};

// The note-file operations on one vault folder, each recording its revision in the history store
// under `data_root`, as the note commands do.
struct NoteWriter {
  std::filesystem::path folder;
  std::shared_ptr<ExhaustionState> exhaustion;
  std::shared_ptr<history::HistoryDb> history;
  std::shared_ptr<AppState> config;
  FileWriteLock write_lock;
  // Holds raw pointers to `config`, `write_lock` and `exhaustion`, which are declared above it and
  // so are destroyed after it. A NoteWriter must not be moved once built, as the lock's address
  // would go stale.
  files::FilesContext files;

  std::string local_id;

  // The history store is given the member `exhaustion`, since the parameter has been moved from by
  // then; this relies on `exhaustion` being declared before `history`. The clock is kept by
  // address and must outlive the writer.
  NoteWriter(const std::filesystem::path& config_dir, const std::filesystem::path& data_root,
             std::filesystem::path vault_folder, std::shared_ptr<ExhaustionState> exhausted, const Clock& clock,
             std::string_view local = kLocal)
      : folder(std::move(vault_folder)),
        exhaustion(std::move(exhausted)),
        history(std::make_shared<history::HistoryDb>(
            data_root, exhaustion, history::HistoryDbOptions{.clock = &clock, .random = nullptr, .busy_timeout_ms = 20})),
        local_id(local) {
    std::filesystem::create_directories(folder);
    auto doc = toml::Document::parse("version = 1\n\n[[vaults]]\nid = \"" + local_id +
                                     "\"\nname = \"vault\"\npath = \"" + folder.string() + "\"\n");
    if (!doc) throw std::runtime_error("configuration");
    config = std::make_shared<AppState>(config_dir / "config.toml", std::move(*doc), std::nullopt);
    files.state = config.get();
    files.write_lock = &write_lock;
    files.exhaustion = exhaustion.get();
    files.data_root = data_root;
    // Connects create and save to `history`, which is where ingest later looks for a page's birth
    // text.
    history::fill_note_history_services(files.services, history::HistoryServices{history, nullptr, nullptr});
  }

  void create(std::string_view path, std::string_view text) {
    std::filesystem::create_directories((folder / path).parent_path());
    auto made = files::create_note_file(files, local_id, folder, path, text);
    if (!made) throw std::runtime_error("create: " + made.error().message());
  }
  // Hashes the bytes now on disk and passes that along, so that each save builds on the current
  // file, even after `put` changed it. It works only on a note that exists already.
  void save(std::string_view path, std::string_view text) {
    const std::string now = read(path);
    auto saved = files::save_document_locked(files, local_id, path, text, files::hash_hex(fnv1a64(now)), "save",
                                             std::nullopt, files::WriteMode::MustExist);
    if (!saved) throw std::runtime_error("save: " + saved.error().message());
  }
  // A missing file and a failed read both come back as an empty string, so a test cannot tell them
  // from an empty file.
  std::string read(std::string_view path) const {
    auto bytes = read_file_if_present(folder / path);
    return bytes && *bytes ? **bytes : std::string();
  }
};

// The order of the members matters: each is initialised from those above it, and destruction runs
// backwards, so the stores close before `dir` is destroyed.
struct Device {
  testing::TempDir dir{"tovel-ingest"};
  std::filesystem::path data_root = dir.path() / "data";
  std::filesystem::path folder = dir.path() / "vault";
  std::shared_ptr<ExhaustionState> exhaustion = std::make_shared<ExhaustionState>();
  FakeClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'772'323'200))};
  NoteWriter notes{dir.path(), data_root, folder, exhaustion, clock};
  std::shared_ptr<history::HistoryDb> history = notes.history;
  files::FilesContext& files = notes.files;
  SyncDb sync{data_root, exhaustion, false, clock};
  SyncState state;
  std::unique_ptr<RelaySeat> seat;
  RoundInputs in;
  RoundClock round{clock};
  std::unique_ptr<RoundContext> context;
  // What one round gathers: failures, held-back paths, owed snapshots. Tests assign a fresh
  // RoundState to begin the next round, since entries of the last would otherwise still be there.
  RoundState work;
  // Carries the page map. It is separate from `work`, so a test can start a new round and still
  // keep the hashes of the previous one.
  PassData pass;
  PageBlobFetch fetch = relay_page_blob_fetch();

  explicit Device(std::uint64_t actor = 7, std::uint8_t key = 0x33) {
    // Must name the same vault as the context below; the leg stops at its next boundary when the
    // two differ.
    if (!store_vault_id(sync, kLocal, synced_vault())) throw std::runtime_error("no identity");
    in.local_id = std::string(kLocal);
    in.vault_folder = folder;
    in.sync_db = &sync;
    in.state = &state;
    in.history = history.get();
    in.exhaustion = exhaustion.get();
    in.clock = &clock;
    // Tests go on changing `in` after this, to seat a relay, drop the history or set a boundary
    // hook, and expect the leg to see it.
    context.reset(new RoundContext{.synced_vault = synced_vault(),
                                   .inputs = in,
                                   .device_actor = actor,
                                   .held_root = std::nullopt,
                                   .root_id = std::nullopt,
                                   .history_key = std::nullopt,
                                   .generation_key = generation_key(key),
                                   .clock = round});
  }

  // Takes the actor from the context, so the relay session and the frames this device makes carry
  // the same one. Until this is called the round has no relay.
  void sit_at(test_relay::TestRelay& relay, std::int64_t account) {
    seat = std::make_unique<RelaySeat>(relay, account, context->device_actor);
    in.relay = &seat->shared;
  }

  // ---- The note-file operations ----
  void create(std::string_view path, std::string_view text) { notes.create(path, text); }
  void save(std::string_view path, std::string_view text) { notes.save(path, text); }
  // Bytes that reach the file without the note operations (no revision recorded).
  void put(std::string_view path, std::string_view bytes) {
    const auto file = folder / path;
    std::filesystem::create_directories(file.parent_path());
    // Replaces the whole file. Binary mode keeps the bytes as given, and the temporary stream
    // closes with this statement, so the content is written out before `put` returns.
    std::ofstream(file, std::ios::binary) << bytes;
  }
  std::string read(std::string_view path) const { return notes.read(path); }

  // ---- The sync store ----
  PageId page_for(std::string_view path) {
    // Only stores the id. Tests without a relay also add it to `work.registered_pages` before the
    // first ingest; the tests with a relay leave it out, and there the relay is asked about the
    // page.
    auto page = ensure_page_id(sync, kLocal, path, sync_protocol::os_random_bytes());
    if (!page) throw std::runtime_error("page id: " + page.error().message());
    return *page;
  }
  // A register for the page at the path, a tombstone when `deleted`.
  void put_register(std::string_view path, const PageId& page, bool deleted) {
    const sync_protocol::PageRegister reg{sync_protocol::RegisterClock{1000, 0}, context->device_actor, deleted, page, std::string(path)};
    const auto bytes = sync_protocol::encode_page_register(reg);
    if (!apply_register_write(sync, kLocal, path, page, bytes, std::nullopt, std::nullopt, std::nullopt)) {
      throw std::runtime_error("register write");
    }
  }
  // An empty result means the page was never seeded; a failed read throws instead, so the two
  // cannot be confused.
  std::optional<sync_mappings::PageMapping> mapping(const PageId& page) {
    auto m = sync.load_page_mapping(kLocal, page);
    if (!m) throw std::runtime_error("mapping: " + m.error().message());
    return *m;
  }
  // The text the stored mapping's seed stands for.
  std::string seed_text(const PageId& page) {
    // The seed stays at the text the page started from while the mapping's base follows later
    // edits: created as "# Plan" and then given a milk line, the page still has the seed "# Plan".
    auto m = mapping(page);
    return m ? sync_mappings::render_projected_blocks(m->heritage) : std::string("<no mapping>");
  }
  std::vector<StoredFrame> frames(const PageId& page) {
    auto f = sync.page_frames(kLocal, page);
    if (!f) throw std::runtime_error("frames: " + f.error().message());
    return *f;
  }
  std::int64_t count(std::string_view sql) {
    // Stays -1 if the read, the prepare or the step fails, so a failure cannot pass for a count of
    // zero.
    std::int64_t n = -1;
    (void)sync.read(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
      auto stmt = conn.prepare(sql);
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      auto row = stmt->step();
      if (row && *row) n = stmt->column_int(0);
      return {};
    });
    return n;
  }
  // The page state this device holds for the page after its ingest.
  std::shared_ptr<PageState> resident(const PageId& page) {
    // Null when the page is not resident or the lock cannot be had. The shared pointer is taken
    // out of the callback so the state can be examined after it ends.
    std::shared_ptr<PageState> out;
    (void)state.with_resident_pages([&](ResidentVaults& vaults) {
      auto& pages = vaults[std::string(kLocal)];
      if (auto it = pages.find(page); it != pages.end()) out = resident_state(it->second);
    });
    return out;
  }

  // Success means only that the round may go on. A failure of this one page is recorded in
  // `work.page_failures`, so tests check both.
  Result<void> ingest(std::string_view path) {
    return ingest_pages(*context, work, path, pass_page_map(pass), fetch);
  }
  PageMap& page_map() { return pass_page_map(pass); }
};

// The other device: puts frames and a snapshot of a page on the relay as it would after its own
// ingest and snapshot upload.
struct Peer {
  RelaySeat seat;
  RoundClock round;
  sync_protocol::Key32 capability;
  RelayVaultContext context;

  // Actor 9 differs from Device's default 7, which keeps the peer's frames out of counts of the
  // device's own.
  Peer(test_relay::TestRelay& relay, std::int64_t account, const Clock& clock, std::uint8_t key = 0x33)
      : seat(relay, account, 9),
        round(clock),
        capability(sync_protocol::derive_write_capability(generation_key(key))),
        context(**seat.shared.lock(), round, capability.view(), std::nullopt) {}

  // `key` seals only the snapshot, while the write capability comes from the constructor's key. A
  // push under a different key is therefore still accepted by the relay. Frames and snapshot can
  // also be sent in separate pushes.
  void push(const PageId& page, std::vector<sync_protocol::Envelope> frames, std::optional<std::string> snapshot,
            std::uint8_t key = 0x33) {
    batch::BatchRequest request;
    request.vault = synced_vault();
    request.mode.value = batch::BatchMode::Push{0};
    batch::PageRequest leg{.page = page, .upload = std::move(frames)};
    if (snapshot) {
      Nonce nonce{};
      nonce.fill(0x6e);
      leg.snapshot = batch::SealedSnapshot{nonce, seal_page_snapshot(generation_key(key), nonce, synced_vault(), page, *snapshot)};
    }
    request.pages.push_back(std::move(leg));
    auto answer = post_sync_batch(context, request);
    if (!answer) throw std::runtime_error("push: " + answer.error().message());
  }
  // A sealed-looking frame of the peer's: the relay stores it whatever it holds.
  static sync_protocol::Envelope frame(const PageId& page, std::uint64_t seq) {
    sync_protocol::Envelope e;
    e.vault = synced_vault();
    e.page = page;
    e.actor = 9;
    e.seq = seq;
    e.nonce.fill(0x21);
    // Filler that was never sealed, so it serves only where the presence of a frame on the relay
    // matters and not its content.
    e.ciphertext.assign(48, 0x5a);
    return e;
  }
};

}  // namespace tovel::sync::ingest_test
