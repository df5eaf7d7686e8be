// Prints one digest of everything the parser answers (blocks, their fields and the inline runs
// of each) for N seeded generated notes and syntax-heavy inputs, then for each file argument.
// scripts/markdown_differential builds it against two revisions of the parser and compares.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "components/markdown/inline.hpp"
#include "components/markdown/note_generator.hpp"
#include "components/markdown/parse.hpp"

namespace md = tovel::markdown;

namespace {

// FNV-1a 64 over length-delimited fields.
struct Digest {
  std::uint64_t h = 1469598103934665603ULL;
  // Mixes in one field and then an end byte, so that "ab" followed by "c" gives another digest
  // than "a" followed by "bc".
  void bytes(std::string_view s) {
    // Reading as unsigned char keeps bytes above 0x7f from being sign-extended into the upper bits
    // of h.
    for (const unsigned char c : s) h = (h ^ c) * 1099511628211ULL;
    h = (h ^ 0xff) * 1099511628211ULL;
  }
  void num(std::uint64_t v) { bytes(std::to_string(v)); }
};

// Feeds each answer in a fixed order. Moving, adding or dropping a field changes the digest even
// when the parser answers the same.
void digest_document(Digest& d, const std::string& text) {
  const auto doc = md::parse_document(text);
  d.num(doc.use_spaces);
  d.num(doc.indent_width);
  d.num(doc.crlf);
  for (const auto& pb : doc.blocks) {
    const auto& b = pb.block;
    d.bytes(b.text);
    d.num(static_cast<int>(b.kind));
    d.num(b.depth);
    d.bytes(pb.prefix);
    d.bytes(pb.suffix);
    // Adding 1 keeps 0 free for "no span", so a span that starts at byte 0 is told apart from
    // none; the optional numbers below do the same.
    d.num(pb.span ? pb.span->first + 1 : 0);
    d.num(pb.span ? pb.span->second : 0);
    d.bytes(b.lang ? *b.lang : "\x01none");
    d.num(b.ordinal ? *b.ordinal + 1 : 0);
    d.num(b.heading_level ? *b.heading_level + 1 : 0);
    d.num(b.quote_depth ? *b.quote_depth + 1 : 0);
    d.num(b.task_state ? static_cast<int>(*b.task_state) + 1 : 0);
    d.num(b.marker_memo.has_value());
    if (b.marker_memo) {
      d.bytes(b.marker_memo->source_prefix);
      d.bytes(b.marker_memo->source_suffix);
      d.bytes(b.marker_memo->canonical_prefix);
      d.bytes(b.marker_memo->canonical_suffix);
    }
    for (const auto& r : md::parse_inline_runs(b.text)) {
      d.bytes(r.text);
      // Packs three flags into one number: syntax and reference without conceal give 1 + 4 = 5.
      d.num(r.syntax + 2 * r.conceal + 4 * r.reference);
      for (const auto& m : r.marks) {
        d.num(static_cast<int>(m.kind));
        d.bytes(m.href);
        d.bytes(m.target);
        d.bytes(m.anchor ? *m.anchor : "\x01none");
        d.num(m.embed);
        d.bytes(m.name);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <count> [file ...]\n", argv[0]);
    return 2;
  }
  // Text that does not start with a number reads as 0, and a count of 0 skips the generated inputs
  // and digests just the files.
  const long count = std::strtol(argv[1], nullptr, 10);
  Digest d;
  for (long i = 0; i < count; ++i) {
    // Each input has its own generator seeded with its index, so raising the count leaves the
    // earlier inputs alone. With a count of 10, inputs 0, 3, 6 and 9 are notes and the other six
    // random.
    md::testing::Rng rng(static_cast<std::uint64_t>(i));
    digest_document(d, i % 3 == 0 ? md::testing::generate_note(rng, 600) : md::testing::random_input(rng, 300));
  }
  for (int a = 2; a < argc; ++a) {
    std::ifstream in(argv[a], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    digest_document(d, text.str());
  }
  std::printf("%016llx\n", static_cast<unsigned long long>(d.h));
  return 0;
}
