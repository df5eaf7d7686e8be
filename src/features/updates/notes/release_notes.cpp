/*
 * Turns the release notes text, written in a narrow subset of Markdown, into blocks and then into
 * JSON. parse_release_notes checks the front matter, scan_body accepts or refuses the body line by
 * line, and only an accepted body is built into headings, paragraphs and lists, with runs_of
 * handling inline marks. The strict scan comes first because the building step relies on its order
 * rules. load_whats_new joins the parsed notes with the build's version, and the JSON functions
 * mirror the block structure.
 */
#include "features/updates/notes/release_notes.hpp"

#include "components/markdown/inline.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::updates {

std::string_view embedded_notes_text(std::string_view name);

namespace {

using unicode::trim_white_space;

// True for text that is not empty and has no white space at either end.
bool unpadded(std::string_view s) { return !s.empty() && trim_white_space(s) == s; }

// Lines split at line feeds; a final line feed ends the last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // Blank lines are kept as empty views, since scan_body gives them meaning: "a\n\nb\n" yields
  // "a", "" and "b". The views point into the input.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Recognises text that Markdown could read as a block of its own, so that it is refused and not
// shown as plain words. "12. Next" counts as a numbered item, while "Version 2. Next" does not,
// because the part before the first ". " is not all digits.
bool begins_block(std::string_view text) {
  if (const auto dot = text.find(". "); dot != std::string_view::npos && dot > 0) {
    bool digits = true;
    for (char c : text.substr(0, dot)) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  if (!text.empty() && std::string_view("#>|<-").find(text.front()) != std::string_view::npos) return true;
  for (std::string_view opener : {"* ", "+ ", "```", "~~~", "!["}) {
    if (text.starts_with(opener)) return true;
  }
  return false;
}

// Marks add up on a run, so bold text inside a link can carry both. A link that leads elsewhere
// than the website keeps its text but gets no href.
NoteRuns runs_of(std::string_view text, std::string_view website_origin) {
  NoteRuns runs;
  // The slash ends the host name, so a longer host that merely begins with the origin does not
  // match.
  const std::string site_prefix = std::string(website_origin) + "/";
  for (const auto& span : markdown::parse_inline_runs(text)) {
    if (span.syntax) continue;  // delimiters are not shown
    NoteRun run;
    run.text = span.text;
    for (const auto& mark : span.marks) {
      switch (mark.kind) {
        case markdown::MarkKind::Strong: run.strong = true; break;
        case markdown::MarkKind::Em: run.em = true; break;
        case markdown::MarkKind::Code: run.code = true; break;
        case markdown::MarkKind::Link:
          if (mark.href.size() > 25 && mark.href.starts_with(site_prefix)) run.href = mark.href;
          break;
        default: break;
      }
    }
    runs.push_back(std::move(run));
  }
  return runs;
}

// One accepted line with its marker removed. depth_or_level is 2 or 3 for a heading, 0 or 1 for a
// bullet and 0 for a paragraph; text is a view into the notes, which must outlive it.
struct BodyLine {
  enum class Kind : std::uint8_t { Heading, Paragraph, Bullet };
  Kind kind;
  int depth_or_level;
  std::string_view text;
};

// Walks the lines with one step of memory: the kind of the previous line decides what may follow.
// The first offending line ends the scan, and its text usually goes into the message.
std::expected<std::vector<BodyLine>, std::string> scan_body(const std::vector<std::string_view>& lines,
                                                            std::size_t first) {
  enum class Previous { Start, Blank, Heading, Paragraph, Bullet } previous = Previous::Start;
  bool after_fixed = false;
  std::vector<BodyLine> kept;
  auto fail = [](std::string_view what, std::string_view line) {
    return std::unexpected(std::string(what) + std::string(line));
  };
  for (std::size_t i = first; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty()) {
      // Covers a blank line at the very start and a second one in a row.
      if (previous == Previous::Start || previous == Previous::Blank) {
        return std::unexpected(std::string("the body holds a blank line where none belongs"));
      }
      previous = Previous::Blank;
      continue;
    }
    // "### " does not match the first test, as its third character is not a space. Deeper or
    // single-hash headings get 0 and are refused further down by begins_block.
    const int level = line.starts_with("## ") ? 2 : line.starts_with("### ") ? 3 : 0;
    if (level != 0) {
      const std::string_view text = line.substr(static_cast<std::size_t>(level) + 1);
      if (!unpadded(text)) return fail("the body holds an empty or padded line: ", line);
      // The flag stays set through the lines under "## Fixed", so that section has to be the last
      // one; even a "### " heading inside it is refused.
      if (after_fixed) return fail("a heading follows the fixes: ", line);
      after_fixed = level == 2 && text == "Fixed";
      kept.push_back({BodyLine::Kind::Heading, level, text});
      previous = Previous::Heading;
      continue;
    }
    // Only these two indents are bullets. A line indented further fails the padding check for
    // paragraphs below.
    const int depth = line.starts_with("- ") ? 0 : line.starts_with("  - ") ? 1 : -1;
    if (depth >= 0) {
      const std::string_view text = line.substr(depth == 0 ? 2 : 4);
      if (!unpadded(text)) return fail("the body holds an empty or padded line: ", line);
      if (text.starts_with("Fixed: ")) return fail("a fix belongs under `## Fixed`: ", line);
      if (begins_block(text)) return fail("a bullet holds a block: ", line);
      // A top-level bullet may follow anything but a paragraph line, so a blank line is needed
      // after a paragraph. A nested one needs a bullet directly before it, not even a blank line
      // between.
      if (previous == Previous::Paragraph || (depth == 1 && previous != Previous::Bullet)) {
        return fail("a bullet is out of place: ", line);
      }
      kept.push_back({BodyLine::Kind::Bullet, depth, text});
      previous = Previous::Bullet;
      continue;
    }
    if (!unpadded(line)) return fail("the body holds an empty or padded line: ", line);
    if (begins_block(line)) return fail("the body holds a block it may not: ", line);
    // Text on the line after a paragraph or bullet would be a continuation in Markdown, and
    // wrapped lines are not supported; a blank line has to separate them.
    if (previous == Previous::Paragraph || previous == Previous::Bullet) return fail("a paragraph is one line: ", line);
    kept.push_back({BodyLine::Kind::Paragraph, 0, line});
    previous = Previous::Paragraph;
  }
  // Reached with an empty body or when the last line is a heading.
  if (previous == Previous::Start || previous == Previous::Heading) {
    return std::unexpected(std::string("the body has nothing to read under its last heading"));
  }
  if (previous == Previous::Blank) return std::unexpected(std::string("the body ends in a blank line"));
  return kept;
}

}  // namespace

std::expected<ReleaseNotes, std::string> parse_release_notes(std::string_view text, std::string_view website_origin) {
  const auto lines = split_lines(text);
  if (lines.empty() || lines[0] != "---") return std::unexpected(std::string("line 1 is not `---`"));
  constexpr std::string_view kSummary = "summary: ";
  if (lines.size() < 2 || !lines[1].starts_with(kSummary)) {
    return std::unexpected(std::string("line 2 does not start with `summary: `"));
  }
  // The summary is tested trimmed but kept as written, with any surrounding white space.
  const std::string_view summary = lines[1].substr(kSummary.size());
  if (trim_white_space(summary).empty()) return std::unexpected(std::string("the summary is empty"));
  std::size_t at = 2;
  // The date line is optional and its value is not read. The closing "---" has 3 characters and
  // skips this branch; a line of 6 or more must be the date, and other short lines fail the next
  // check.
  if (at < lines.size() && lines[at].size() > 5) {
    if (!lines[at].starts_with("date: ")) {
      return std::unexpected(std::string("the front matter does not close with `---` after the summary"));
    }
    ++at;
  }
  if (at >= lines.size() || lines[at] != "---") {
    return std::unexpected(std::string("the front matter does not close with `---` after the summary"));
  }
  // The body starts on the line straight after the closing "---", so a blank line there is refused
  // by the scan.
  auto body = scan_body(lines, at + 1);
  if (!body) return std::unexpected(std::move(body.error()));

  ReleaseNotes notes;
  notes.summary = std::string(summary);
  for (const BodyLine& line : *body) {
    switch (line.kind) {
      case BodyLine::Kind::Heading: {
        NoteBlock block;
        block.kind = NoteBlock::Kind::Heading;
        block.level = line.depth_or_level;
        block.runs = runs_of(line.text, website_origin);
        notes.blocks.push_back(std::move(block));
        break;
      }
      case BodyLine::Kind::Paragraph: {
        NoteBlock block;
        block.kind = NoteBlock::Kind::Paragraph;
        block.runs = runs_of(line.text, website_origin);
        notes.blocks.push_back(std::move(block));
        break;
      }
      case BodyLine::Kind::Bullet:
        if (line.depth_or_level == 0) {
          // A new list opens only when the last block is not one. Blank lines leave no block
          // behind, so bullets separated by a blank line end up in the same list.
          if (notes.blocks.empty() || notes.blocks.back().kind != NoteBlock::Kind::List) {
            NoteBlock block;
            block.kind = NoteBlock::Kind::List;
            notes.blocks.push_back(std::move(block));
          }
          notes.blocks.back().items.push_back(NoteItem{runs_of(line.text, website_origin), {}});
        } else {
          // The scan admits a nested bullet only right after another bullet, so a list is open.
          notes.blocks.back().items.back().children.push_back(runs_of(line.text, website_origin));
        }
        break;
    }
  }
  return notes;
}

// An unreadable version returns an empty result without looking at the notes. Notes that do not
// parse leave version_ok true and notes empty, so update checks remain available and only the
// notes are missing.
WhatsNew load_whats_new(const UpdateBuild& build, std::string_view notes_text) {
  WhatsNew out;
  const auto version = build.version();
  if (!version) return out;
  out.version_ok = true;
  out.version = *version;
  if (auto notes = parse_release_notes(notes_text, build.website_origin)) out.notes = std::move(*notes);
  return out;
}

WhatsNew load_whats_new() { return load_whats_new(update_build(), shipped_release_notes()); }

std::string_view shipped_release_notes() { return embedded_notes_text("release-notes.md"); }

// Each flag is written even when false, and href is null without a link, so the runs have one
// shape throughout.
Json note_runs_json(const NoteRuns& runs) {
  Json out = Json::array();
  for (const NoteRun& run : runs) {
    Json item;
    item["text"] = run.text;
    item["strong"] = run.strong;
    item["em"] = run.em;
    item["code"] = run.code;
    item["href"] = run.href ? Json(*run.href) : Json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

// Headings alone carry a level, and lists carry items in place of runs. An item's children are an
// array even when empty; they hold plain run lists, as nesting stops at one level.
Json note_blocks_json(const std::vector<NoteBlock>& blocks) {
  Json out = Json::array();
  for (const NoteBlock& block : blocks) {
    Json item;
    switch (block.kind) {
      case NoteBlock::Kind::Paragraph:
        item["kind"] = "paragraph";
        item["runs"] = note_runs_json(block.runs);
        break;
      case NoteBlock::Kind::Heading:
        item["kind"] = "heading";
        item["level"] = block.level;
        item["runs"] = note_runs_json(block.runs);
        break;
      case NoteBlock::Kind::List: {
        item["kind"] = "list";
        Json items = Json::array();
        for (const NoteItem& note_item : block.items) {
          Json entry;
          entry["runs"] = note_runs_json(note_item.runs);
          Json children = Json::array();
          for (const NoteRuns& child : note_item.children) children.push_back(note_runs_json(child));
          entry["children"] = std::move(children);
          items.push_back(std::move(entry));
        }
        item["items"] = std::move(items);
        break;
      }
    }
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace tovel::updates
