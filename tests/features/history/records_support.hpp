#pragma once
// Writes history rows straight into a vault's store for the timeline and
// command tests: pages with paths or retired, aliases, content, revisions
// and named versions, and (with the checks lifted) rows no build would write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/history/db/mod.hpp"
#include "features/history/db/pages.hpp"
#include "features/history/types.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::history::testing {

HistoryPageId page_of(std::uint8_t n);
ContentHash hash_of(std::string_view text);

struct Rev {
  std::uint8_t page = 1;
  std::uint64_t actor = 1;
  std::int64_t seq = 1;
  std::int64_t ms = 0;
  std::string text = "text";
  std::string kind = "save";
  std::vector<std::uint64_t> actors{1};
  bool own = true;
  HistoryPlane plane{};
  std::string state = "present";  // "present", "none", "owed"
  bool binary = false;
  std::optional<std::uint64_t> source_actor;  // a restore's source (same page)
  std::int64_t source_seq = 0;
};

struct Named {
  std::uint8_t page = 1;
  std::uint64_t actor = 0;
  std::int64_t seq = 1;
  std::int64_t minted_ms = 0;
  std::int64_t at_ms = 0;
  std::uint8_t id = 1;
  std::optional<std::string> label;
  std::optional<std::string> text;  // none: content state "none"
};

class RecordWriter {
 public:
  // Creates the vault's store through `db` when it does not exist.
  RecordWriter(HistoryDb& db, std::string_view vault_id);
  sqlite::Connection& conn() { return conn_; }

  void page(std::uint8_t n, std::string_view path);
  void retired_page(std::uint8_t n, std::string_view retired_path, std::int64_t at_ms);
  void alias(std::uint8_t alias, std::uint8_t canonical);
  ContentHash content(std::string_view text, bool binary = false);
  void revision(const Rev& r);
  void named(const Named& n);
  void exec(std::string_view sql);
  std::int64_t count(std::string_view sql);

 private:
  sqlite::Connection conn_;
};

}  // namespace tovel::history::testing
