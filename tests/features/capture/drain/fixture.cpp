/*
 * Sets up a registered, active vault and a capture inbox, then drives the capture drain against
 * them. A test makes a record, attaches pictures, stages it as JSON and drains; the page and the
 * witness then show what reached the journal and the cache. Staging, draining and reading back
 * rely on the id, root and inbox that SetUp fills.
 */
#include "fixture.hpp"

#include "features/vaults/active_vault.hpp"
#include "features/vaults/managed.hpp"
#include "features/vaults/registry.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/sqlite.hpp"
#include "features/capture/drain/witness.hpp"
#include "support/file_bytes.hpp"

namespace tovel::capture::testing {

namespace fs = std::filesystem;

void DrainFixture::SetUp() {
  // The lambdas read the fields at each call, so a test moves time by assigning now_ms or steady.
  // They hold this fixture's address, which is why TearDown has to remove the clock.
  set_capture_clock_for_tests(CaptureClock{[this] { return now_ms; }, [this] { return steady; }});
  fs::create_directories(h.root() / "vault");
  auto vault = vaults::register_vault_folder(state(), h.root() / "vault", std::nullopt);
  ASSERT_TRUE(vault) << vault.error().message();
  id = vault->id;
  root = vault->path;
  inbox = data_root() / "inbox";
  fs::create_directories(inbox);
  activate(id);
}

CacheDb& DrainFixture::cache() { return *h.app().states().get<CacheDb>(); }
AppState& DrainFixture::state() { return *h.app().states().get<AppState>(); }

CaptureRecord DrainFixture::worked_example(std::string capture_id) {
  CaptureRecord r;
  r.id = std::move(capture_id);
  r.url = "https://example.org/tides";
  r.title = "Tide tables";
  r.note = "Read later";
  r.body = "High water 06:12\nLow water 12:40 [approx]";
  r.captured_at = "2025-05-14T08:30:00Z";
  return r;
}

fs::path DrainFixture::stage(const CaptureRecord& record, std::string stem) {
  const fs::path path = inbox / ((stem.empty() ? record.id : stem) + ".json");
  auto written = write_capture_record(path, record);
  // ASSERT needs a void function, so a failed write is recorded here and the path is returned all
  // the same.
  EXPECT_TRUE(written) << written.error().message();
  return path;
}

void DrainFixture::attach(CaptureRecord& record, const std::string& name, std::string_view bytes) {
  fs::create_directories(inbox / record.id);
  tovel::testing::spit(inbox / record.id / name, bytes);
  // This changes the record in memory only: attach has to come before stage, or the JSON on disk
  // does not name the picture.
  record.attachments.push_back(StagedAttachment{record.id + "/" + name, std::nullopt});
}

CaptureDrainReport DrainFixture::drain(DrainMode mode, std::optional<std::string> requested) {
  return drain_capture_inbox(h.app(), id, inbox, requested, mode);
}

std::string DrainFixture::page(std::string_view day) const {
  const fs::path path = root / "journal" / (std::string(day) + ".md");
  // A day without a page reads as empty text, so tests can search the result without checking for
  // the file.
  return fs::exists(path) ? tovel::testing::slurp(path) : std::string();
}

std::optional<std::string> DrainFixture::witness_day(std::string_view capture_id) {
  auto day = query_capture_witness_day(cache(), id, capture_id);
  EXPECT_TRUE(day) << day.error().message();
  return day ? *day : std::nullopt;
}

void DrainFixture::forget_witness(std::string_view capture_id) {
  auto guard = cache().lock();
  ASSERT_TRUE(guard);
  // The connection is obtained under the held lock; guard is declared first and so outlives the
  // statement.
  auto conn = cache().connection(*guard, id);
  ASSERT_TRUE(conn);
  auto stmt = (*conn)->prepare("DELETE FROM capture_witness WHERE id = ?1");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(stmt->bind(1, capture_id));
  ASSERT_TRUE(stmt->run());
}

void DrainFixture::activate(std::optional<std::string> vault) {
  auto active = h.app().states().get<vaults::ActiveVaultState>();
  auto guard = active->lock();
  ASSERT_TRUE(guard);
  **guard = std::move(vault);
}

}  // namespace tovel::capture::testing
