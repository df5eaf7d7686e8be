/*
 * Builds the world a note-file test runs in: a case folder, a one-vault configuration, and a
 * context wired to a lock, a cache and a pages-only index. The fixture's constructor creates the
 * vault folder, parses a configuration naming it, then points the context at objects the fixture
 * itself holds. Tests place and read files directly on disk, while index lookups go through the
 * cache's lock and its connection for the vault. Index work is a chain of results in which the
 * first failure ends the work and is returned.
 */
#include "support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "features/files/listing.hpp"
#include "harness/desktop_trash.hpp"
#include "kernel/config/toml_document.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::files::testing {

namespace fs = std::filesystem;

namespace {

// Fills from the last digit backwards and keeps leading zeros, so 0x1f becomes fourteen zeros and
// then 1f. Tests compare this text with hash_hex, so the two must agree digit for digit.
std::string hex64(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, v >>= 4) out[static_cast<std::size_t>(i)] = kDigits[v & 0xF];
  return out;
}

}  // namespace

const fs::path& temp_area() { return tovel::testing::desktop_trash_area(); }
fs::path trash_files_dir() { return tovel::testing::trash_files_dir(); }

// chmod ignores the umask, so the folder is 0755 under whatever mask the test runs.
TempDir::TempDir() : tovel::testing::TempDir("case", temp_area()) { ::chmod(path().c_str(), 0755); }

// Runs before the base destructor, so the folders are open again when the base removes them. The
// error code keeps the walk from throwing out of a destructor.
TempDir::~TempDir() {
  std::error_code ec;
  // Folders a test locked must be opened again before they can be removed.
  for (auto it = fs::recursive_directory_iterator(path(), fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Must come before the increment, which is what opens the folder to descend into it. Links are
    // left out because chmod would follow them and change their target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  // The shared base removes the folder.
}

Result<void> PagesIndex::index_page(sqlite::Connection& conn, std::string_view rel_path, std::string_view text) const {
  // Cleared before returning, so only one call fails; it fails before touching the database, so an
  // existing row stays.
  if (corrupt_once) {
    corrupt_once = false;
    return std::unexpected(sqlite::failure(sqlite::kCorrupt, "database disk image is malformed"));
  }
  // Removing the old row first means that indexing a path twice leaves one row.
  if (auto r = unindex_page(conn, rel_path); !r) return r;
  auto stmt = conn.prepare("INSERT INTO pages (rel_path, title, content_hash) VALUES (?1, ?2, ?3)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const std::string title = fs::path(std::string(rel_path)).stem().string();
  const std::string hash = hex64(fnv1a64(text));
  Result<void> r = stmt->bind(1, rel_path);
  if (r) r = stmt->bind(2, std::string_view(title));
  if (r) r = stmt->bind(3, std::string_view(hash));
  if (r) r = stmt->run();
  return r;
}

// A path without a row is a success, which index_page relies on for a new note.
Result<void> PagesIndex::unindex_page(sqlite::Connection& conn, std::string_view rel_path) const {
  auto stmt = conn.prepare("DELETE FROM pages WHERE rel_path = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind(1, rel_path); !r) return r;
  return stmt->run();
}

// Counts attempts, not successes: the counter rises before the transaction begins. The commit is
// reached only when the listing and each index_page succeed.
Result<void> PagesIndex::rebuild(sqlite::Connection& conn, const fs::path& root) const {
  ++rebuilds;
  auto tx = sqlite::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = conn.exec("DELETE FROM pages"); !r) return r;
  auto notes = list_vault_notes(root);
  if (!notes) return std::unexpected(std::move(notes.error()));
  for (const auto& note : *notes) {
    auto bytes = read_file_if_present(root / note.rel_path);
    // A note that cannot be read, or is gone since the listing, gets no row but does not fail the
    // rebuild.
    if (!bytes || !*bytes) continue;
    if (auto r = index_page(conn, note.rel_path, **bytes); !r) return r;
  }
  return tx->commit();
}

// Both paths derive from temp, so temp must stay declared ahead of them.
VaultFixture::VaultFixture() : root(temp.path() / "vault"), data_root(temp.path() / "data") {
  fs::create_directories(root);
  ::chmod(root.c_str(), 0755);
  const fs::path config = temp.path() / "config.toml";
  const std::string text = "version = 1\n\n[[vaults]]\nid = \"" + std::string(kVaultId) + "\"\nname = \"vault\"\npath = \"" +
                           root.string() + "\"\n";
  auto doc = toml::Document::parse(text);
  if (!doc) throw std::runtime_error("bad test configuration");
  state = std::make_shared<AppState>(config, std::move(*doc), std::nullopt);
  cache = std::make_shared<CacheDb>(data_root, exhaustion, index);
  ctx.state = state.get();
  // The context points into this very object, so it must not be used after the fixture is gone.
  ctx.write_lock = &lock;
  ctx.cache = cache.get();
  ctx.exhaustion = exhaustion.get();
  ctx.data_root = data_root;
}

void VaultFixture::record_services() {
  // Each callback holds its own share of the record, so it stays valid however long the callback
  // lives.
  auto c = calls;
  ctx.services.capture_history_after_write = [c](const HistoryCapture& h) {
    c->captures.push_back(std::string(h.rel_path) + "|" + std::string(h.revision_kind) + "|" +
                          std::string(h.contents));
  };
  ctx.services.schedule_history_retention = [c](std::string_view) { ++c->retention; };
  ctx.services.reconcile_notifications_after_change = [c](std::string_view) { ++c->notifications; };
  ctx.services.history_retire_deleted_path = [c](std::string_view, std::string_view rel) {
    c->retired.emplace_back(rel);
  };
  ctx.services.note_vault_changed = [c](std::string_view) { ++c->rounds; };
}

// Goes straight to disk, without lock, index or service calls, and replaces what was there.
void VaultFixture::write(std::string_view rel, std::string_view bytes) const {
  const fs::path path = root / std::string(rel);
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// An empty file gives an empty string; nothing means it could not be opened.
std::optional<std::string> VaultFixture::read(std::string_view rel) const {
  std::ifstream in(root / std::string(rel), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::optional<std::string> VaultFixture::indexed_hash(std::string_view rel) {
  // The guard has to outlive the connection and the statement below.
  auto guard = cache->lock();
  if (!guard) return std::nullopt;
  auto conn = cache->connection(*guard, kVaultId);
  if (!conn) return std::nullopt;
  auto stmt = (*conn)->prepare("SELECT content_hash FROM pages WHERE rel_path = ?1");
  if (!stmt || !stmt->bind(1, rel)) return std::nullopt;
  auto row = stmt->step();
  if (!row || !*row) return std::nullopt;
  return stmt->column_text(0);
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  // Follows links. The mask drops the file type, so 0100644 gives 0644; a failed stat gives 0.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The mask can only be read by setting it, so it is 0 for a moment in the whole process; no other
// thread should create files meanwhile.
unsigned current_umask() {
  const mode_t old = ::umask(0);
  ::umask(old);
  return old;
}

}  // namespace tovel::files::testing
