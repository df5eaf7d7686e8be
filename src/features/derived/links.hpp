#pragma once
// Which page a wiki link names, decided when it is read against the pages as
// they are now, and the reads built on it: resolving a target, following a
// link (a journal day or a new note when nothing is named), the links that
// name no page, and block references.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "features/derived/context.hpp"
#include "features/derived/page_keys.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/index_upkeep.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel {
class AppHandle;
}

namespace tovel::derived {

// Title keys and path keys to the winning page, built once from a page list:
// the shortest rel_path wins, then the bytewise smallest, whatever the order.
class LinkResolver {
 public:
  explicit LinkResolver(const std::vector<PageRow>& pages);
  // The page a normalised target names: by path key when it holds "/", else by title key.
  const PageRow* pick(std::string_view target) const;
  // The winners of a title key and a path key picked again among `pages`, after pages holding
  // them changed.
  void repick(const std::string& title_key, const std::string& path_key, std::span<const PageKey> pages);

 private:
  std::map<std::string, PageRow, std::less<>> by_title_;
  std::map<std::string, PageRow, std::less<>> by_path_;
};

std::optional<PageRow> pick_link_target_page(std::string_view target, const std::vector<PageRow>& pages);

struct FollowTarget {
  std::string rel_path;
  std::optional<std::uint32_t> seq;
  friend bool operator==(const FollowTarget&, const FollowTarget&) = default;
};

struct WikilinkRow {
  std::string target;
  std::string display;
  std::string rel_path;
  std::string title;
  std::uint32_t seq = 0;
  std::string block_type;
  std::string content;
  std::optional<std::string> anchor;
  std::int64_t depth = 0;
};

struct ReferenceHit {
  std::string rel_path;
  std::string title;
  std::uint32_t seq = 0;
  std::string block_type;
  std::string snippet;
  std::optional<BlockContext> context;
  std::string target;
};

// Every wiki link row of the vault (templates included), by source path and seq.
Result<std::vector<WikilinkRow>> read_wikilink_rows(sqlite::Connection& conn);
// The rows of a bound statement selecting the same columns as that read.
Result<std::vector<WikilinkRow>> read_wikilink_rows_from(sqlite::Statement& stmt);
ReferenceHit to_reference_hit(const WikilinkRow& row, const ContextOutline& outline);

// Bodies on a cache.db connection.
Result<std::optional<PageRow>> resolve_link_body(sqlite::Connection& conn, std::string_view normalised_target);
Result<std::vector<ReferenceHit>> unresolved_link_hits(sqlite::Connection& conn);
// The block of the named page carrying exactly `anchor`: (rel_path, title) and its seq.
struct AnchorBlock {
  PageRow page;
  std::uint32_t seq = 0;
};
Result<std::optional<AnchorBlock>> find_anchor_block(sqlite::Connection& conn, std::string_view normalised_page,
                                                     std::string_view anchor);

// The commands' bodies on a running application (index query frame included).
Result<std::optional<PageRow>> resolve_link_query(AppHandle& app, std::string_view vault_id, std::string_view target);
Result<FollowTarget> follow_link_core(AppHandle& app, std::string_view vault_id, std::string_view target);
Result<std::vector<ReferenceHit>> unresolved_links_query(AppHandle& app, std::string_view vault_id);
Result<FollowTarget> follow_block_ref_query(AppHandle& app, std::string_view vault_id, std::string_view page,
                                            std::string_view anchor);

}  // namespace tovel::derived
