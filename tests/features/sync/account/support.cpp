/*
 * Runs an account store in a temporary folder on scripted ids and a fake clock, so that minted
 * actors and quarantine names can be predicted. Raw connections reach the same file beside the
 * store, and their failures become exceptions that end the test.
 */
#include "support.hpp"

#include <cstring>
#include <stdexcept>

namespace tovel::sync::test {

Result<void> ScriptedRandom::fill(std::span<std::uint8_t> out) {
  // A refused draw does not advance next_, and a request for other than 8 bytes is refused even
  // while ids remain.
  if (next_ >= ids_.size() || out.size() != 8) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "random source exhausted")));
  }
  const std::uint64_t id = ids_[next_++];
  std::memcpy(out.data(), &id, 8);
  return {};
}

std::shared_ptr<AccountStore> AccountFixture::open() {
  AccountStoreOptions options;
  options.db.clock = &clock;
  options.random = &random;
  return AccountStore::open(data_root, exhaustion, nullptr, options);
}

sqlite::Connection AccountFixture::raw() {
  std::filesystem::create_directories(data_root);
  auto conn = sqlite::Connection::open(file, sqlite::kOpenReadWriteCreate);
  if (!conn) throw std::runtime_error(conn.error().message());
  return std::move(*conn);
}

void AccountFixture::exec(std::string_view sql) {
  auto conn = raw();
  if (auto r = conn.exec(sql); !r) throw std::runtime_error(r.error().message());
}

std::int64_t AccountFixture::count(std::string_view sql) {
  auto conn = raw();
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().message());
  auto row = stmt->step();
  if (!row || !*row) throw std::runtime_error("no answer");
  return stmt->column_int(0);
}

}  // namespace tovel::sync::test
