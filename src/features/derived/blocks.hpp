#pragma once
// The blocks of one note read straight from its file, with their anchors, so
// that the front end can pick a block to reference; and the giving of an
// anchor to one block (the only write of the derived index into a vault).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel {
class AppState;
class RandomSource;
namespace files {
struct FilesContext;
}
namespace markdown {
struct Document;
}
}  // namespace tovel

namespace tovel::derived {

struct PageBlockEntry {
  std::uint32_t seq = 0;
  std::string block_type;
  std::string content;
  std::optional<std::string> anchor;
  friend bool operator==(const PageBlockEntry&, const PageBlockEntry&) = default;
};

std::vector<PageBlockEntry> page_block_entries(const markdown::Document& document);

// Reads the note under the registered vault; nothing in cache.db is touched.
Result<std::vector<PageBlockEntry>> list_page_blocks(AppState& state, std::string_view vault_id,
                                                     std::string_view rel_path);

// Lower-case base 36 of the value, most significant digit first, "0" for zero.
std::string anchor_id_of(std::uint64_t value);

// The block's anchor, minted and written through the checked note write when it has none.
Result<std::string> mint_block_anchor(const files::FilesContext& ctx, RandomSource& random, std::string_view vault_id,
                                      std::string_view rel_path, std::uint32_t block_index);

}  // namespace tovel::derived
