/*
 * Turns a resolved embed into the JSON of a reply. A resolution writes its rows, a block row
 * writes its runs and their marks, and a row that is itself an embed goes back to the resolution
 * writer, so the JSON nests as the resolved data does. The ordered JSON type keeps keys as they
 * were inserted, so the order of the assignments is the order of the fields in the reply.
 */
#include "features/embeds/embed_json.hpp"

#include <cstdint>
#include <optional>
#include <type_traits>

namespace tovel::embeds {

namespace {

template <class T>
ReplyJson or_null(const std::optional<T>& value) {
  // An absent value is written as null, so its key stays in the object.
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, std::uint8_t>) {
    return static_cast<unsigned>(*value);
  } else {
    return *value;
  }
}

// There is no default case, so a compiler with switch warnings can point out a kind that was added
// and not handled. A kind without a name gives the empty text, which mark_json takes as the sign
// to leave the mark out.
std::string_view mark_kind_name(markdown::MarkKind kind) {
  switch (kind) {
    case markdown::MarkKind::Strong: return "Strong";
    case markdown::MarkKind::Em: return "Em";
    case markdown::MarkKind::Code: return "Code";
    case markdown::MarkKind::Strike: return "Strike";
    case markdown::MarkKind::Highlight: return "Highlight";
    case markdown::MarkKind::Link: return "Link";
    case markdown::MarkKind::Wikilink: return "Wikilink";
    case markdown::MarkKind::Tag: return "Tag";
    case markdown::MarkKind::InlineMath: return "InlineMath";
    case markdown::MarkKind::FootnoteRef: return "FootnoteRef";
    case markdown::MarkKind::TaskFields: break;
  }
  return {};
}

}  // namespace

std::optional<ReplyJson> mark_json(const markdown::Mark& mark) {
  const std::string_view name = mark_kind_name(mark.kind);
  // Task metadata belongs to the task list, not to an embed's text.
  if (name.empty()) return std::nullopt;
  ReplyJson out = ReplyJson::object();
  out["kind"] = name;
  switch (mark.kind) {
    case markdown::MarkKind::Link: out["href"] = mark.href; break;
    case markdown::MarkKind::Wikilink:
      out["target"] = mark.target;
      out["anchor"] = or_null(mark.anchor);
      break;
    case markdown::MarkKind::Tag: out["name"] = mark.name; break;
    default: break;
  }
  return out;
}

ReplyJson inline_run_json(const markdown::InlineRun& run) {
  ReplyJson marks = ReplyJson::array();
  for (const auto& mark : run.marks) {
    // A mark without a JSON form is skipped, while the run's text is still written in full.
    if (auto written = mark_json(mark)) marks.push_back(std::move(*written));
  }
  ReplyJson out = ReplyJson::object();
  out["text"] = run.text;
  out["marks"] = std::move(marks);
  out["syntax"] = run.syntax;
  out["conceal"] = run.conceal;
  out["reference"] = run.reference;
  return out;
}

ReplyJson embed_row_json(const exports::EmbedRow& row) {
  ReplyJson out = ReplyJson::object();
  // An embed row returns early with its own set of keys; the block keys below are not added to it.
  if (row.kind == exports::EmbedRow::Kind::Embed) {
    out["node"] = "Embed";
    out["depth"] = row.depth;
    out["target"] = row.target;
    out["anchor"] = or_null(row.anchor);
    out["embed"] = embed_resolution_json(row.embed);
    return out;
  }
  out["node"] = "Block";
  out["tag"] = row.tag;
  out["depth"] = row.depth;
  out["heading_level"] = or_null(row.heading_level);
  out["quote_depth"] = or_null(row.quote_depth);
  out["ordinal"] = or_null(row.ordinal);
  out["state"] = or_null(row.state);
  out["lang"] = or_null(row.lang);
  out["content"] = row.content;
  ReplyJson runs = ReplyJson::array();
  // A block without runs still gets an empty array, so a reader finds a list under this key for
  // every block.
  if (row.runs) {
    for (const auto& run : *row.runs) runs.push_back(inline_run_json(run));
  }
  out["runs"] = std::move(runs);
  return out;
}

// Works in turn with embed_row_json, which comes back here for a nested embed. The recursion ends
// at a resolution that has no rows or only block rows.
ReplyJson embed_resolution_json(const exports::TransclusionResolution& resolution) {
  ReplyJson out = ReplyJson::object();
  out["kind"] = exports::resolution_name(resolution.outcome);
  if (resolution.has_rows()) {
    ReplyJson rows = ReplyJson::array();
    for (const auto& row : resolution.rows) rows.push_back(embed_row_json(row));
    out["rows"] = std::move(rows);
  }
  return out;
}

}  // namespace tovel::embeds
