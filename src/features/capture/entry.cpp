#include "features/capture/entry.hpp"

#include <deque>
#include <optional>

#include "components/markdown/inline.hpp"
#include "components/markdown/parse.hpp"
#include "components/markdown/reindent.hpp"
#include "components/markdown/render.hpp"
#include "components/markdown/splice.hpp"
#include "components/unicode/unicode.hpp"
#include "features/capture/inbox.hpp"
#include "features/capture/sanitize.hpp"
#include "kernel/log/log.hpp"

namespace tovel::capture {

namespace {

namespace md = markdown;
using md::Block;
using md::BlockKind;

constexpr std::string_view kTarget = "tovel::features::capture";

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::size_t count_characters(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

Block plain_bullet(std::string text, std::uint64_t depth) {
  Block b;
  b.kind = BlockKind::Bullet;
  b.depth = depth;
  b.text = std::move(text);
  return b;
}

// A note line: control characters blanked, then defused like every other text from outside.
std::string defuse_note_line(std::string_view raw) { return defuse_embeds_and_anchor(blank_control_characters(raw)); }

// A child with the arm it came from, for the logs.
struct Child {
  Block block;
  std::string_view arm;
};

void log_dropped_child(std::string_view arm, std::string_view text) {
  log::info(kTarget, "a capture's child could not be made safe to file and was dropped",
            {{"arm", arm}, {"chars", count_characters(text)}});
}

void push_capture_child(std::vector<Child>& children, std::string_view text, std::string_view arm) {
  if (auto safe = make_line_safe(text, "")) {
    children.push_back({plain_bullet(std::move(*safe), 1), arm});
    return;
  }
  log_dropped_child(arm, text);
}

// Each inline link's destination percent-encoded where that changes it; other text byte for byte.
std::string reencode_link_destinations(std::string text) {
  if (text.find("](") == std::string::npos) return text;
  std::vector<std::string> hrefs;
  for (const auto& run : md::parse_inline_runs(text)) {
    for (const auto& mark : run.marks) {
      if (mark.kind == md::MarkKind::Link) hrefs.push_back(mark.href);
    }
  }
  if (hrefs.empty()) return text;
  struct Edit {
    std::size_t at;
    std::size_t len;
    std::string with;
  };
  std::vector<Edit> edits;
  for (std::size_t pos = text.find("]("); pos != std::string::npos; pos = text.find("](", pos + 2)) {
    const auto dest = md::parse_link_destination(text, pos + 1);
    if (!dest || dest->destination.empty()) continue;
    bool is_link = false;
    for (const auto& h : hrefs) is_link = is_link || h == dest->destination;
    if (!is_link) continue;
    std::string escaped = escape_link_destination(dest->destination);
    if (escaped != dest->destination) edits.push_back({pos + 2, dest->destination.size(), std::move(escaped)});
  }
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) text.replace(it->at, it->len, it->with);
  return text;
}

// The Markdown marker of a heading or quote followed by its text; the text of any other block.
std::string marked_text(const Block& b) {
  if (b.kind == BlockKind::Heading) return std::string(b.heading_level.value_or(1), '#') + " " + b.text;
  if (b.kind == BlockKind::Quote) {
    std::string out;
    for (std::uint8_t i = 0; i < b.quote_depth.value_or(1); ++i) out += "> ";
    return out + b.text;
  }
  return b.text.str();
}

std::string line_endings(std::string_view text, bool crlf) {
  std::string lf = md::normalize_line_endings(text);
  if (!crlf) return lf;
  std::string out;
  out.reserve(lf.size() + lf.size() / 16);
  for (const char c : lf) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct BodyChild {
  Block block;
  std::size_t source = 0;
};

void flatten_block(const Block& b, std::size_t source, std::vector<BodyChild>& out) {
  const std::string text = marked_text(b);  // the pieces below point into it
  for (const auto piece : split_lines(text)) {
    std::string line = blank_control_characters(piece);
    if (line.empty()) continue;
    line = defuse_embeds_and_anchor(reencode_link_destinations(std::move(line)));
    if (auto safe = make_line_safe(line, "")) out.push_back({plain_bullet(std::move(*safe), 1), source});
  }
}

std::vector<BodyChild> convert_body(const std::vector<const Block*>& sources, const std::vector<bool>& marked,
                                    const NoteStyle& style) {
  std::vector<BodyChild> out;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const Block& b = *sources[i];
    if (marked[i]) {
      flatten_block(b, i, out);
      continue;
    }
    switch (b.kind) {
      case BlockKind::Paragraph:
      case BlockKind::Heading:
      case BlockKind::Quote: {
        Block child = plain_bullet(defuse_embeds_and_anchor(reencode_link_destinations(marked_text(b))), 1);
        // The heading and quote levels the text carries when it is written as a bullet.
        const auto alone = md::parse_document("- " + child.text + "\n");
        if (!alone.blocks.empty()) {
          child.heading_level = alone.blocks[0].block.heading_level;
          child.quote_depth = alone.blocks[0].block.quote_depth;
        }
        out.push_back({std::move(child), i});
        break;
      }
      case BlockKind::Bullet:
      case BlockKind::Ordered:
      case BlockKind::Task:
      case BlockKind::Code: {
        Block child = b;
        child.marker_memo.reset();
        child.text = line_endings(child.text, style.crlf);
        if (b.kind == BlockKind::Code) {
          if (!child.text.ends_with('\n')) child.text += style.crlf ? "\r\n" : "\n";
        } else {
          child.text = defuse_embeds_and_anchor(reencode_link_destinations(child.text.str()));
        }
        out.push_back({std::move(child), i});
        break;
      }
      case BlockKind::Raw:
        if (b.layout_kind(false) == md::LayoutKind::Table) {
          Block child = b;
          child.marker_memo.reset();
          child.text = line_endings(child.text, style.crlf);
          // A table row ending in " ^id" must not read as an anchor either.
          if (md::find_block_anchor(child.text)) {
            flatten_block(b, i, out);
          } else {
            out.push_back({std::move(child), i});
          }
          break;
        }
        flatten_block(b, i, out);
        break;
      case BlockKind::Rule:
        flatten_block(b, i, out);
        break;
    }
  }
  return out;
}

bool same_block(const Block& a, const Block& b) {
  return a.kind == b.kind && a.depth == b.depth && a.text == b.text && a.heading_level == b.heading_level &&
         a.quote_depth == b.quote_depth && a.task_state == b.task_state && a.ordinal == b.ordinal && a.lang == b.lang;
}

// "- lead" with the children spliced after it in the note's style, rendered and parsed again: the
// parsed document, or nothing when the splice fails.
std::optional<md::Document> parse_back(std::string_view lead_line, const std::vector<Block>& children,
                                       const NoteStyle& style) {
  std::string text = "- ";
  text += lead_line;
  text += style.crlf ? "\r\n" : "\n";
  md::Document doc = md::parse_document(text);
  doc.use_spaces = style.use_spaces ? 1 : 0;
  doc.indent_width = style.indent_width;
  doc.crlf = style.crlf;
  const std::size_t start = doc.blocks.size();
  std::vector<md::SpliceEdit> edits;
  edits.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) edits.push_back(md::SpliceEdit::insert(start + i, children[i]));
  if (!md::splice_blocks(doc, edits)) return std::nullopt;
  md::normalize_block_indent(doc);
  md::resolve_block_depths(doc, start, start + children.size());
  return md::parse_document(md::render_document(doc));
}

// Whether the lead is still the one top-level bullet it was written as.
bool lead_intact(const md::Document& back, std::string_view lead_line) {
  return !back.blocks.empty() && back.blocks[0].block.kind == BlockKind::Bullet && back.blocks[0].block.depth == 0 &&
         back.blocks[0].block.text == lead_line;
}

// The indexes of the children that do not parse back as built under the lead line; all of them when
// the lead or the number of blocks changes.
std::vector<std::size_t> verify_capture_children(std::string_view lead_line, const std::vector<Block>& children,
                                                 const NoteStyle& style) {
  if (children.empty()) return {};
  std::vector<std::size_t> all(children.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const auto back = parse_back(lead_line, children, style);
  if (!back || back->blocks.size() != 1 + children.size() || !lead_intact(*back, lead_line)) return all;
  std::vector<std::size_t> differing;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!same_block(children[i], back->blocks[1 + i].block)) differing.push_back(i);
  }
  return differing;
}

// How many children, from the first, parse back in their places with the lead intact.
std::size_t intact_prefix(std::string_view lead_line, const std::vector<Block>& children, const NoteStyle& style) {
  const auto back = parse_back(lead_line, children, style);
  if (!back || !lead_intact(*back, lead_line)) return 0;
  std::size_t n = 0;
  while (n < children.size() && 1 + n < back->blocks.size() && same_block(children[n], back->blocks[1 + n].block)) ++n;
  return n;
}

std::vector<Block> write_capture_body(std::string_view body, std::string_view lead_line, const NoteStyle& style) {
  const md::Document parsed = md::parse_document(body);
  std::vector<const Block*> sources;
  for (const auto& pb : parsed.blocks) {
    if (pb.block.kind == BlockKind::Raw && unicode::trim_white_space(pb.block.text).empty()) continue;
    sources.push_back(&pb.block);
  }
  std::vector<bool> marked(sources.size(), false);
  bool cap_logged = false;
  for (int pass = 0; pass < 3; ++pass) {
    std::vector<BodyChild> children = convert_body(sources, marked, style);
    if (children.size() > kMaxCaptureBodyBlocks) {
      if (!cap_logged) {
        log::info(kTarget, "a capture's body files more blocks than this build writes; its tail was dropped",
                  {{"arm", "body"}, {"blocks", children.size()}, {"kept", kMaxCaptureBodyBlocks}});
        cap_logged = true;
      }
      children.resize(kMaxCaptureBodyBlocks);
    }
    std::vector<Block> blocks;
    blocks.reserve(children.size());
    for (const auto& c : children) blocks.push_back(c.block);
    const auto differing = verify_capture_children(lead_line, blocks, style);
    if (differing.empty()) return blocks;
    if (pass == 0) {
      for (const std::size_t i : differing) marked[children[i].source] = true;
    } else {
      marked.assign(marked.size(), true);
    }
  }
  log::info(kTarget, "a capture's Markdown body did not survive verification and was left out",
            {{"arm", "body"}, {"blocks", sources.size()}});
  return {};
}

// Every child must parse back as built under the lead in the company of the others: a line that is a
// plain bullet on its own can still join its neighbour once nested (a lone "|" as the first child turns
// the lead and itself into a table). One verification of the whole list settles the usual case.
// Otherwise each child is checked next to the one kept before it, and kept as built, escaped with a
// backslash or dropped; should the list still not read back, the children from the first that does not
// are dropped. Every step parses a bounded text, so a hostile capture costs linear time.
std::vector<Block> settle_children(std::string_view lead_line, std::vector<Child> children, const NoteStyle& style) {
  std::vector<Block> all;
  all.reserve(children.size());
  for (const auto& c : children) all.push_back(c.block);
  if (verify_capture_children(lead_line, all, style).empty()) return all;

  std::vector<Block> kept;
  std::vector<std::string_view> arms;
  auto fits = [&](const Block& b) {
    std::vector<Block> window;
    if (!kept.empty()) window.push_back(kept.back());
    window.push_back(b);
    return verify_capture_children(lead_line, window, style).empty();
  };
  for (auto& c : children) {
    if (fits(c.block)) {
      kept.push_back(std::move(c.block));
      arms.push_back(c.arm);
      continue;
    }
    const bool plain = c.block.kind == BlockKind::Bullet && !c.block.heading_level && !c.block.quote_depth;
    if (plain && !c.block.text.starts_with('\\')) {
      Block escaped = c.block;
      escaped.text.insert(0, "\\");
      if (fits(escaped)) {
        kept.push_back(std::move(escaped));
        arms.push_back(c.arm);
        continue;
      }
    }
    log_dropped_child(c.arm, c.block.text);
  }
  if (verify_capture_children(lead_line, kept, style).empty()) return kept;

  std::size_t n = intact_prefix(lead_line, kept, style);
  // A child can change the one before it: the last of the prefix goes too unless the rest reads back.
  std::vector<Block> prefix(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n));
  while (!prefix.empty() && !verify_capture_children(lead_line, prefix, style).empty()) {
    prefix.pop_back();
    --n;
  }
  for (std::size_t i = n; i < kept.size(); ++i) log_dropped_child(arms[i], kept[i].text);
  return prefix;
}

std::optional<RenderedEntry> render_entry(const CaptureRecord& record, const NoteStyle& style,
                                         const std::vector<std::string>& placed_assets, bool with_children);

}  // namespace

NoteStyle note_style_of(const md::Document& document) {
  return NoteStyle{document.use_spaces != 0, document.indent_width, document.crlf};
}

std::optional<RenderedEntry> render_capture_entry(const CaptureRecord& record, const NoteStyle& style,
                                                  const std::vector<std::string>& placed_assets) {
  return render_entry(record, style, placed_assets, true);
}

std::optional<std::string> render_capture_preview(const CaptureRecord& record) {
  // Only the lead is wanted: the children (and the body's verification) are not built.
  auto entry = render_entry(record, NoteStyle{}, {}, false);
  if (!entry) return std::nullopt;
  return std::move(entry->lead);
}

namespace {

std::optional<RenderedEntry> render_entry(const CaptureRecord& record, const NoteStyle& style,
                                         const std::vector<std::string>& placed_assets, bool with_children) {
  if (!is_anchor_capture_id(record.id)) return std::nullopt;
  const std::string suffix = " ^" + record.id;

  std::optional<std::string> link;
  if (record.url && is_web_url(*record.url)) {
    std::string text = record.title ? neutralize_link_brackets(*record.title) : std::string();
    if (text.empty()) text = neutralize_link_brackets(*record.url);
    if (text.empty()) text = "Untitled link";
    link = "[" + text + "](" + escape_link_destination(*record.url) + ")";
  }

  std::deque<std::string> notes;
  if (record.note) {
    const std::string title = record.title ? blank_control_characters(*record.title) : std::string();
    const bool repeats_title = !title.empty() && title == blank_control_characters(*record.note);
    if (!repeats_title) {
      for (const auto piece : split_lines(*record.note)) {
        std::string line = defuse_note_line(piece);
        if (!line.empty()) notes.push_back(std::move(line));
      }
    }
  }

  const bool markdown_body = record.body && record.body_format == BodyFormat::Markdown && link;
  std::deque<std::string> body_lines;
  if (record.body && !markdown_body) {
    for (const auto piece : split_lines(*record.body)) {
      std::string line = defuse_captured_line(piece);
      if (!line.empty()) body_lines.push_back(std::move(line));
    }
  }

  std::deque<std::string> images;
  for (const auto& path : placed_assets) images.push_back("![[" + path + "]]");

  // The lead: the first candidate that can be made safe.
  enum class Source { Note, Body, Image, Link };
  const bool shared = !record.attachments.empty();
  std::vector<Source> order;
  if (shared) {
    order = {Source::Note, Source::Body, Source::Image, Source::Link};
  } else {
    order = {Source::Link, Source::Body};
    if (record.url) order.push_back(Source::Note);
  }
  std::optional<std::string> lead;
  while (!lead) {
    std::optional<std::string> candidate;
    for (const Source s : order) {
      auto take = [&](std::deque<std::string>& list) {
        if (list.empty()) return false;
        candidate = std::move(list.front());
        list.pop_front();
        return true;
      };
      if (s == Source::Note && take(notes)) break;
      if (s == Source::Body && take(body_lines)) break;
      if (s == Source::Image && take(images)) break;
      if (s == Source::Link && link) {
        candidate = std::move(*link);
        link.reset();
        break;
      }
    }
    if (!candidate) return std::nullopt;
    if (auto safe = make_line_safe(*candidate, suffix)) {
      lead = std::move(*safe);
    } else {
      log::info(kTarget, "a capture's lead could not be made safe; the next leads");
    }
  }

  RenderedEntry entry;
  entry.lead = std::move(*lead);
  if (!with_children) return entry;
  std::vector<Child> children;
  for (const auto& line : notes) push_capture_child(children, line, "note");
  for (const auto& image : images) push_capture_child(children, image, "image");
  if (link) push_capture_child(children, *link, "link");
  if (markdown_body) {
    for (auto& b : write_capture_body(*record.body, entry.lead + suffix, style)) children.push_back({std::move(b), "body"});
  } else {
    for (const auto& line : body_lines) push_capture_child(children, line, "body");
  }
  entry.children = settle_children(entry.lead + suffix, std::move(children), style);
  return entry;
}

}  // namespace

}  // namespace tovel::capture
