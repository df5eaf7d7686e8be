// Feeds arbitrary bytes to the parser and checks that no byte is lost: rendering the parsed
// document gives the input back, and the inline runs and tables of every block are readable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "components/markdown/frontmatter.hpp"
#include "components/markdown/inline.hpp"
#include "components/markdown/parse.hpp"
#include "components/markdown/render.hpp"
#include "components/markdown/table.hpp"

namespace md = tovel::markdown;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The blocks share the parser's copy of the note: kept past the document, they still hold it.
  md::Document kept;
  kept.blocks = md::parse_document(text).blocks;
  if (md::render_document(kept) != text) std::abort();
  const auto doc = md::parse_document(text);
  if (md::render_document(doc) != text) std::abort();
  std::size_t at = 0;
  for (const auto& b : doc.blocks) {
    if (!b.span || b.span->first != at) std::abort();
    at = b.span->second;
    if (b.block.kind == md::BlockKind::Raw) {
      (void)md::parse_table(b.block.text);
      continue;
    }
    std::size_t joined = 0;
    for (const auto& r : md::parse_inline_runs(b.block.text)) joined += r.text.size();
    if (joined != b.block.text.size()) std::abort();
  }
  if (at != text.size()) std::abort();
  (void)md::read_note_mode(doc.blocks.empty() ? nullptr : &doc.blocks[0]);
  return 0;
}
