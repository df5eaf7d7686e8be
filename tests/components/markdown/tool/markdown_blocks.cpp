// Prints the parsed blocks of a note (a file argument, or standard input) as JSON.
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "components/markdown/inline.hpp"
#include "components/markdown/parse.hpp"

namespace md = tovel::markdown;

namespace {

// Turns one inline mark into an object that holds its kind and only the fields which that kind
// uses.
nlohmann::ordered_json mark_json(const md::Mark& m) {
  // Indexed by the enum's integer value without a range check, so the names must stay in the order
  // of MarkKind, and a new kind needs its entry here at the same position.
  static constexpr const char* names[] = {"strong", "em", "code", "strike", "highlight", "link",
                                          "wikilink", "tag", "inline_math", "footnote_ref", "task_fields"};
  nlohmann::ordered_json j;
  j["kind"] = names[static_cast<int>(m.kind)];
  switch (m.kind) {
    case md::MarkKind::Link: j["href"] = m.href; break;
    case md::MarkKind::Wikilink:
      j["target"] = m.target;
      // The key is written even without an anchor, as null, so a missing anchor differs from an
      // empty one.
      j["anchor"] = m.anchor ? nlohmann::ordered_json(*m.anchor) : nlohmann::ordered_json(nullptr);
      j["embed"] = m.embed;
      break;
    case md::MarkKind::Tag: j["name"] = m.name; break;
    default: break;
  }
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  std::string text;
  if (argc > 1) {
    // Binary mode keeps CR LF pairs as they are in the file, which the crlf answer and the byte
    // spans depend on.
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::cerr << "markdown-blocks: cannot open " << argv[1] << "\n";
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(in), {});
  } else {
    text.assign(std::istreambuf_iterator<char>(std::cin), {});
  }
  const auto doc = md::parse_document(text);
  nlohmann::ordered_json out;
  out["use_spaces"] = doc.use_spaces;
  out["indent_width"] = doc.indent_width;
  out["crlf"] = doc.crlf;
  // ordered_json stores an object's members in a vector, so adding a key to out may move the
  // earlier ones and leave this reference dangling. The other top-level keys are therefore set
  // first.
  auto& blocks = out["blocks"] = nlohmann::ordered_json::array();
  for (const auto& pb : doc.blocks) {
    const auto& b = pb.block;
    nlohmann::ordered_json j;
    j["kind"] = std::string(md::block_type_name(b.kind));
    j["depth"] = b.depth;
    if (pb.span) j["span"] = {pb.span->first, pb.span->second};
    j["prefix"] = nlohmann::ordered_json(pb.prefix);
    j["text"] = b.text;
    j["suffix"] = pb.suffix;
    if (b.ordinal) j["ordinal"] = *b.ordinal;
    if (b.lang) j["lang"] = *b.lang;
    if (b.heading_level) j["heading_level"] = *b.heading_level;
    if (b.quote_depth) j["quote_depth"] = *b.quote_depth;
    if (b.task_state) j["task_state"] = std::string(b.task_state->token());
    // Code and raw text is not parsed for inline marks, so these blocks have no runs key at all,
    // which differs from an empty array.
    if (b.kind != md::BlockKind::Code && b.kind != md::BlockKind::Raw) {
      auto& runs = j["runs"] = nlohmann::ordered_json::array();
      for (const auto& r : md::parse_inline_runs(b.text)) {
        nlohmann::ordered_json rj;
        rj["text"] = r.text;
        // This reference is valid only until the next key is added to rj, so the marks are filled
        // in before syntax is set.
        auto& marks = rj["marks"] = nlohmann::ordered_json::array();
        for (const auto& m : r.marks) marks.push_back(mark_json(m));
        rj["syntax"] = r.syntax;
        rj["conceal"] = r.conceal;
        rj["reference"] = r.reference;
        runs.push_back(std::move(rj));
      }
    }
    blocks.push_back(std::move(j));
  }
  // Invalid UTF-8 in a note is replaced in the printout only; the parse itself keeps bytes.
  std::cout << out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  return 0;
}
