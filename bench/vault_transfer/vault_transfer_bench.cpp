// Exporting a vault of 10,000 notes (1 to 8 KiB, in 200 folders) with its sync store and a
// history store of 30,000 revisions, beside its peer measured in the same run on the same disk:
// GNU tar with zstd (default level) writing one archive of the vault folder and the two store
// files, then an fsync of the archive. The export may take at most twice the peer. The import of
// the package the export wrote is reported beside the peer's extraction of its archive (with a
// filesystem sync, so both are durable).

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

#include "../seed_pages.hpp"
#include "features/history/db/mod.hpp"
#include "features/sync/account/store.hpp"
#include "features/sync/db/connection.hpp"
#include "features/sync/db/registry_access.hpp"
#include "features/sync/scheduler/thread.hpp"
#include "features/sync/transfer/vault_transfer.hpp"
#include "harness/harness.hpp"
#include "kernel/store/cache_db.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;
using bench::check;

// A single Vault, built on first use, writes the notes, opens them as a vault through the app, and
// fills the sync and history stores directly with SQL. The export benchmark times tar and the
// export one after the other in each iteration and leaves numbered archives and packages in the
// out folder. The import benchmark reads number 0 of each, so it has to run after the export in
// the same process. Helpers and setup steps throw on failure, while a missed ceiling or a missing
// input is reported through the benchmark state.
constexpr int kNotes = 10000;
constexpr int kFolders = 200;
constexpr int kRevisions = 30000;
constexpr double kCeiling = 2.0;

// The size depends only on the note number and runs from 1,024 to at most 8,191 bytes. Note 1
// gives 7919 % 7168 = 751, so it is 1,775 bytes long.
std::string note_text(int i) {
  // 1 KiB to 8 KiB of prose-like text, different for every note.
  const std::size_t size = 1024 + static_cast<std::size_t>((i * 7919) % (7 * 1024));
  std::string out = "# Note " + std::to_string(i) + "\n\n";
  const char* words[] = {"plan ", "meeting ", "notes ", "the ", "garden ", "- [ ] task ", "[[link]] ", "and "};
  // The word choice starts from the note number, so each run produces the same text. For note 0, w
  // goes 0, 7, 224 and picks "plan ", "and ", "plan ". Overflow of the unsigned w just wraps
  // around.
  for (std::size_t w = static_cast<std::size_t>(i); out.size() < size; w = w * 31 + 7) out += words[w % 8];
  // The last word may run past the target, so the text is cut to the exact size.
  out.resize(size);
  return out;
}

// Spreads the notes evenly, 50 to a folder: note 205 becomes "folder 5/note 205.md". The stores
// must use this same function so that their paths match the files.
std::string note_path(int i) { return "folder " + std::to_string(i % kFolders) + "/note " + std::to_string(i) + ".md"; }

// Measures wall time, which covers child processes and waits for the disk. An exception from body
// passes straight through, and no time is returned.
double seconds_of(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A failed command throws, so a tar run that stopped early can't enter the totals as a fast peer.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The archive was written by another process, but fsync works on the file and not on the writer,
// so a read-only descriptor opened afterwards is enough.
void fsync_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) throw std::runtime_error("fsync " + p.string());
  ::close(fd);
}

// Flushes the whole filesystem that holds p. An fsync of the folder alone would not cover the
// contents of the many files below it.
void sync_folder_fs(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::syncfs(fd) != 0) throw std::runtime_error("syncfs " + p.string());
  ::close(fd);
}

// One running app with its own data root. The sync thread is stopped at once so that it does no
// work beside the measurements.
struct Side {
  explicit Side(const char* config) : h(testing::HarnessOptions{config, {}, {}}) { sync::stop_sync_thread(h.app()); }
  // The context points into states owned by this app, so it must not outlive the Side it came
  // from.
  sync::TransferContext context() {
    auto& s = h.app().states();
    return sync::TransferContext{*s.get<sync::SyncDb>(), *s.get<history::HistoryDb>(), *s.get<AppState>(),
                                 s.get<sync::AccountStore>().get(), s.get<CacheDb>().get(), {}};
  }
  testing::Harness h;
};

constexpr const char* kConfig = "[sync]\nrelay_url = \"http://127.0.0.1:9\"\nemail = \"bench@example.com\"\n";

// The constructor's order matters: the notes are on disk before the vault is opened, opening
// yields the id, and the id is needed to fill both stores and to find their files.
struct Vault {
  Vault() : exporter(kConfig) {
    folder = exporter.h.root() / "home" / "Notes";
    for (int i = 0; i < kNotes; ++i) {
      const fs::path p = folder / note_path(i);
      fs::create_directories(p.parent_path());
      std::FILE* f = std::fopen(p.c_str(), "wb");
      const std::string text = note_text(i);
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
    }
    auto opened = exporter.h.invoke("open_vault", {{"path", folder.string()}});
    if (!opened.ok) throw std::runtime_error(opened.value.dump());
    id = opened.value["id"];
    auto& states = exporter.h.app().states();
    auto& db = *states.get<sync::SyncDb>();
    sync::VaultId vault{};
    vault.fill(0x3c);
    check(sync::store_vault_id(db, id, vault), "vault id");
    fill_sync(db);
    fill_history(*states.get<history::HistoryDb>());
    sync_store = sync::sync_db_path(db.data_root(), id).value();
    history_store = history::history_db_path(db.data_root(), id).value();
    out = exporter.h.root() / "out";
    fs::create_directories(out);
    // Flushes the seeded notes and stores now, so that their delayed writes don't land in the
    // first measured run.
    sync_folder_fs(out);
  }

  // Gives every note a registry row and one frame of 200 bytes, all within a single write call.
  // The first failing step returns its error, which check receives at the end.
  void fill_sync(sync::SyncDb& db) {
    check(db.write(id, [&](sqlite::Connection& conn) -> Result<void> {
      // Both statements are prepared once and reused for all notes. SQLite refuses new bindings on
      // a statement that has run until it is reset, hence the reset after each run.
      auto registry = conn.prepare("INSERT INTO page_registry (path, page_id) VALUES (?1, ?2)");
      auto frame = conn.prepare("INSERT INTO sync_frames (page, actor, seq, frame) VALUES (?1, ?2, ?3, ?4)");
      if (!registry || !frame) return std::unexpected(AppError::sync("prepare"));
      const std::string envelope(200, 'e');
      for (int i = 0; i < kNotes; ++i) {
        const sync::PageId page = bench::numbered_page(i);
        const std::string path = note_path(i);
        // Both binds are carried out while the list is built; the loop then returns the first
        // failure. The bound path and page are locals that stay alive until the statement has run.
        for (auto r : {registry->bind(1, std::string_view(path)), registry->bind_blob(2, std::span<const std::uint8_t>(page))}) {
          if (!r) return r;
        }
        if (auto r = registry->run(); !r) return r;
        if (auto r = registry->reset(); !r) return r;
        for (auto r : {frame->bind_blob(1, std::span<const std::uint8_t>(page)), frame->bind(2, std::int64_t{7}),
                       frame->bind(3, std::int64_t{1}), frame->bind_blob(4, std::string_view(envelope))}) {
          if (!r) return r;
        }
        if (auto r = frame->run(); !r) return r;
        if (auto r = frame->reset(); !r) return r;
      }
      return {};
    }), "sync store");
  }

  // Three revisions of every note, each with its own text, written in one transaction.
  void fill_history(history::HistoryDb& history) {
    // The guard must be held until the commit, because conn refers to the connection inside it.
    auto slot = history.vault_slot(id).value();
    auto guard = history.lock_connection(*slot, history::ConnectionRole::Writer);
    // The slot may not have a writer connection yet, so one is opened here and left in the slot.
    if (!guard->has_value()) *guard = history.store_for_vault(*slot).value();
    sqlite::Connection& conn = **guard;
    // Without an explicit transaction SQLite would commit each insert on its own, which would make
    // this setup of 70,000 rows very slow.
    check(conn.exec("BEGIN"), "begin");
    auto page = conn.prepare("INSERT INTO history_pages (id, path) VALUES (?1, ?2)").value();
    auto content = conn.prepare("INSERT INTO history_content (hash, bytes, utf8) VALUES (?1, ?2, 1)").value();
    auto record = conn.prepare(
                          "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
                          "path, revision_kind, actors, provenance, content, content_state) VALUES (x'00', "
                          "x'0000000000000007', ?1, 'revision', ?2, ?3, 1, 2, ?4, 'edit', x'07', 'local', ?5, "
                          "'present')")
                      .value();
    // Page rows go in first, so each page id and path exists before a revision refers to it.
    for (int i = 0; i < kNotes; ++i) {
      const sync::PageId id_bytes = bench::numbered_page(i);
      const std::string path = note_path(i);
      check(page.bind_blob(1, std::span<const std::uint8_t>(id_bytes)), "bind");
      check(page.bind(2, std::string_view(path)), "bind");
      check(page.run(), "page");
      check(page.reset(), "reset");
    }
    for (int r = 0; r < kRevisions; ++r) {
      // Goes through all notes before starting again, so revisions 0, 10,000 and 20,000 belong to
      // note 0.
      const int note = r % kNotes;
      const sync::PageId id_bytes = bench::numbered_page(note);
      const std::string text = note_text(note) + "\nrevision " + std::to_string(r) + "\n";
      // The content key is made from a number, not from the text. Counting from kNotes gives
      // 10,000 to 39,999, apart from the page numbers 0 to 9,999.
      const sync::PageId hash = bench::numbered_page(kNotes + r);
      check(content.bind_blob(1, std::span<const std::uint8_t>(hash)), "bind");
      check(content.bind_blob(2, std::string_view(text)), "bind");
      check(content.run(), "content");
      check(content.reset(), "reset");
      const std::string path = note_path(note);
      // Sequence numbers start at 1, and the times rise by 1 ms per revision, so both follow the
      // insertion order.
      for (auto res : {record.bind(1, std::int64_t{r + 1}), record.bind_blob(2, std::span<const std::uint8_t>(id_bytes)),
                       record.bind(3, std::int64_t{1'700'000'000'000} + r), record.bind(4, std::string_view(path)),
                       record.bind_blob(5, std::span<const std::uint8_t>(hash))}) {
        check(res, "bind");
      }
      check(record.run(), "record");
      check(record.reset(), "reset");
    }
    check(conn.exec("COMMIT"), "commit");
  }

  Side exporter;
  fs::path folder;
  std::string id;
  fs::path sync_store;
  fs::path history_store;
  fs::path out;
};

Vault& vault() {
  // Built by whichever benchmark asks first. Both ask before their loop, so the setup is not part
  // of the measured time.
  static Vault v;
  return v;
}

void BM_ExportAgainstTarZstd(benchmark::State& state) {
  Vault& v = vault();
  double export_total = 0;
  double peer_total = 0;
  int n = 0;
  for (auto _ : state) {
    // A new number in each iteration means that neither side writes over an earlier result, and
    // the files of iteration 0 remain for the import.
    const fs::path archive = v.out / ("peer-" + std::to_string(n) + ".tar.zst");
    const fs::path package = v.out / ("package-" + std::to_string(n));
    ++n;
    peer_total += seconds_of([&] {
      // The second -C moves tar to the folder of the stores, so sync.db and history.db are stored
      // by bare name and must lie in the same folder.
      run("tar --zstd -cf " + quoted(archive) + " -C " + quoted(v.folder.parent_path()) + " Notes -C " +
          quoted(v.sync_store.parent_path()) + " sync.db history.db");
      // Part of the timed body, so the peer is charged for getting its archive onto the disk.
      fsync_file(archive);
    });
    export_total += seconds_of([&] {
      auto exported = sync::export_vault_stores(v.exporter.context(), v.id, package.string(), true);
      if (!exported) throw std::runtime_error(exported.error().message());
    });
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["export_ms"] = export_total / iterations * 1e3;
  state.counters["tar_zstd_ms"] = peer_total / iterations * 1e3;
  state.counters["ratio"] = export_total / peer_total;
  state.counters["ceiling"] = kCeiling;
  std::fprintf(stderr, "export %.1f ms, tar --zstd %.1f ms, ratio %.2f (ceiling %.1f)\n", export_total / iterations * 1e3,
               peer_total / iterations * 1e3, export_total / peer_total, kCeiling);
  // The limit is applied to the totals of all iterations, not to each one, so a single slow export
  // does not decide alone.
  if (export_total > kCeiling * peer_total) state.SkipWithError("the export took more than twice tar --zstd");
}
// The library's own time covers tar and export together; the counters set above keep them apart.
BENCHMARK(BM_ExportAgainstTarZstd)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ImportOfThePackageAgainstTarExtraction(benchmark::State& state) {
  Vault& v = vault();
  // These names match iteration 0 of the export benchmark, which is registered first and therefore
  // runs first. With a filter that selects only the import, the files are absent and the run is
  // skipped.
  const fs::path package = v.out / "package-0";
  const fs::path archive = v.out / "peer-0.tar.zst";
  if (!fs::exists(package) || !fs::exists(archive)) {
    state.SkipWithError("run the export benchmark first: it writes the package and the archive");
    return;
  }
  double import_total = 0;
  double peer_total = 0;
  int n = 0;
  for (auto _ : state) {
    // A data root of its own each time: a second import of one synced vault is refused on a data
    // root that already holds it.
    state.PauseTiming();
    Side importer(kConfig);
    // Both the extraction and the import write below this folder, so the two sides use the same
    // filesystem.
    const fs::path home = importer.h.root() / "home";
    fs::create_directories(home);
    state.ResumeTiming();
    const fs::path into = home / ("extracted-" + std::to_string(n));
    const fs::path dest = home / ("Imported " + std::to_string(n));
    ++n;
    fs::create_directories(into);
    peer_total += seconds_of([&] {
      run("tar --zstd -xf " + quoted(archive) + " -C " + quoted(into));
      sync_folder_fs(into);
    });
    import_total += seconds_of([&] {
      auto imported = sync::import_vault_stores(importer.context(), package.string(), dest.string(), false);
      if (!imported) throw std::runtime_error(imported.error().message());
    });
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["import_ms"] = import_total / iterations * 1e3;
  state.counters["tar_extract_ms"] = peer_total / iterations * 1e3;
  state.counters["ratio"] = import_total / peer_total;
  // Unlike the export, the import has no ceiling: its ratio is reported and can't fail the run.
  std::fprintf(stderr, "import %.1f ms, tar extraction %.1f ms, ratio %.2f\n", import_total / iterations * 1e3,
               peer_total / iterations * 1e3, import_total / peer_total);
}
BENCHMARK(BM_ImportOfThePackageAgainstTarExtraction)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
