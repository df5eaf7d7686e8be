// The document writer, the policy with its script hash, the manifest JSON and
// the inline style sheet.

#include "features/export/document.hpp"

#include <sodium.h>

#include <mutex>

#include "features/export/census_json.hpp"
#include "features/export/node.hpp"
#include "features/export/producer.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::exports {
namespace {

// Opens and closes outline rows in the written page. A row's state is its ed-collapsed class;
// setCollapsed brings the button's aria-expanded and the list's hidden attribute in line with it,
// at load as well as on a click. "until-found" hides a list but lets the browser's page search
// find text in it. Before printing, the collapsed rows are remembered and opened, and afterwards
// just those are closed again.
constexpr std::string_view kFoldScript =
    R"JS((function () {
  "use strict";
  function setCollapsed(row, collapsed) {
    var list = row.querySelector(":scope > ul");
    var button = row.querySelector(":scope > .ed-fold");
    row.classList.toggle("ed-collapsed", collapsed);
    if (button) button.setAttribute("aria-expanded", collapsed ? "false" : "true");
    if (list) {
      if (collapsed) list.setAttribute("hidden", "until-found");
      else list.removeAttribute("hidden");
    }
  }
  document.querySelectorAll("li.ed-has-fold").forEach(function (row) {
    setCollapsed(row, row.classList.contains("ed-collapsed"));
  });
  document.addEventListener("click", function (event) {
    var target = event.target;
    var button = target && target.closest ? target.closest(".ed-fold") : null;
    var row = button ? button.parentElement : null;
    if (row) setCollapsed(row, !row.classList.contains("ed-collapsed"));
  });
  var printed = [];
  window.addEventListener("beforeprint", function () {
    printed = Array.prototype.slice.call(document.querySelectorAll("li.ed-collapsed"));
    printed.forEach(function (row) { setCollapsed(row, false); });
  });
  window.addEventListener("afterprint", function () {
    printed.forEach(function (row) { setCollapsed(row, true); });
    printed = [];
  });
})();
)JS";

constexpr std::string_view kEnDash = "\xE2\x80\x93";

// Only the values are escaped; tag and attribute names are written as given and must be valid
// already.
void start_tag(std::string& out, std::string_view name,
               std::initializer_list<std::pair<std::string_view, std::string_view>> attrs) {
  out += '<';
  out += name;
  for (const auto& [n, v] : attrs) {
    out += ' ';
    out += n;
    out += "=\"";
    out += escape_html_attribute(v);
    out += '"';
  }
  out += '>';
}

ExportNode text_element(std::string tag, std::string text) {
  ExportNode node = ExportNode::element(std::move(tag));
  node.push_child(text_node(std::move(text)));
  return node;
}

bool is_css_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Tells whether the parenthesis at this position follows "url" in upper or lower case. The length
// check comes first because the three characters before it are read without further tests.
bool after_url(std::string_view sheet, std::size_t paren) {
  if (paren < 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(sheet[paren - 3]) == 'u' && lower(sheet[paren - 2]) == 'r' && lower(sheet[paren - 1]) == 'l';
}

}  // namespace

std::string_view export_fold_script() { return kFoldScript; }

// Builds the policy's source expression: "sha256-" and the Base64 of the raw 32-byte digest, not
// of its hex form. The browser hashes the exact text of the script element, so every byte counts,
// line feeds included.
std::string csp_script_source(std::string_view script) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(script.data()), script.size());
  return "sha256-" + encode_base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Computed on first use and kept, since the script is a constant; call_once lets several exports
// ask at the same time.
const std::string& fold_script_csp_hash() {
  static std::once_flag once;
  static std::string hash;
  std::call_once(once, [] { hash = csp_script_source(kFoldScript); });
  return hash;
}

// Everything is denied and then the page's own needs are allowed: the one script by its hash,
// inline styles, images and fonts as data URLs, and audio from local files. base-uri and
// form-action are spelt out because they don't fall back to default-src.
std::string export_content_security_policy() {
  return "default-src 'none'; script-src '" + fold_script_csp_hash() +
         "'; style-src 'unsafe-inline'; img-src data:; font-src data:; media-src file:; base-uri 'none'; "
         "form-action 'none'";
}

std::string strip_css_comments(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  std::size_t i = 0;
  // Copies a quoted string from its opening quote to its closing quote or the line feed before it.
  auto copy_string = [&] {
    const char quote = s[i];
    out += s[i++];
    while (i < n) {
      const char c = s[i];
      // The escaped character is copied together with its backslash, so that \" doesn't end the
      // string. At the end of the input i may pass n by one, which the loop conditions allow.
      if (c == '\\') {
        out += c;
        if (i + 1 < n) out += s[i + 1];
        i += 2;
        continue;
      }
      // A string can't run over a line end. The line feed is left for the main loop, so a missing
      // quote affects its own line and not the rest of the sheet.
      if (c == '\n') return;
      out += c;
      ++i;
      if (c == quote) return;
    }
  };
  while (i < n) {
    const char c = s[i];
    if (c == '\'' || c == '"') {
      copy_string();
    } else if (c == '\\') {
      out += c;
      if (i + 1 < n) out += s[i + 1];
      i += 2;
    } else if (c == '(' && after_url(s, i)) {
      out += s[i++];
      while (i < n && is_css_space(s[i])) out += s[i++];
      if (i < n && (s[i] == '\'' || s[i] == '"')) continue;  // a quoted URL is a string
      // Copies up to the closing parenthesis, which the main loop then takes. An escaped ")" is
      // copied as a pair and doesn't end the URL.
      while (i < n && s[i] != ')') {
        if (s[i] == '\\' && i + 1 < n) out += s[i++];
        out += s[i++];
      }
    } else if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      const auto end = s.find("*/", i + 2);
      // An unclosed comment swallows the rest of the sheet, as it does in CSS.
      i = end == std::string_view::npos ? n : end + 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

// Replaces the icon files the sheet refers to with data URLs, since the exported page stands alone
// and its policy admits images only as data. The reference must be spelt exactly as below, with
// single quotes and the leading "./"; any other spelling stays untouched.
std::string inline_callout_icons(std::string_view sheet) {
  std::string out(sheet);
  for (std::uint8_t code = 0; code < kCalloutKindCount; ++code) {
    const std::string kind(callout_kind_name(code));
    const std::string from = "url('./callout-icons/" + kind + ".svg')";
    const std::string to =
        "url('data:image/svg+xml;base64," + encode_base64(export_embedded_text("callout-icons/" + kind + ".svg")) +
        "')";
    // The search goes on behind the inserted text, so the long data URLs are not scanned again.
    for (auto pos = out.find(from); pos != std::string::npos; pos = out.find(from, pos + to.size())) {
      out.replace(pos, from.size(), to);
    }
  }
  return out;
}

// The order of the sheets matters: with equal specificity a later rule wins, so export.css can
// override the editor's rules. The icons are put in before the comments are stripped; being
// quoted, the data URLs pass through as strings.
std::string build_export_stylesheet() {
  std::string out = strip_css_comments(export_embedded_text("tokens.css"));
  out += '\n';
  out += strip_css_comments(export_embedded_text("variables.css"));
  out += '\n';
  out += strip_css_comments(inline_callout_icons(export_embedded_text("editor.css")));
  out += '\n';
  out += strip_css_comments(export_embedded_text("export.css"));
  return out;
}

// Makes a line fit for an HTML comment, where "--" could end it early. Both hyphens of a pair
// become en dashes, while a single one inside the line stays: "a-b--c" gives "a-b––c".
std::string comment_safe_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 8);
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '-' && i + 1 < line.size() && line[i + 1] == '-') {
      out += kEnDash;
      out += kEnDash;
      ++i;
    } else {
      out += line[i];
    }
  }
  // A hyphen left at the end is replaced too. For "---" the loop turns the first two into dashes
  // and copies the third, which is changed here.
  if (!out.empty() && out.back() == '-') {
    out.pop_back();
    out += kEnDash;
  }
  return out;
}

// Turns the census into JSON that can stand inside a script element. The census must be complete
// by then, as the counts are read here.
Result<std::string> export_manifest_json(const ExportManifest& manifest) {
  json::Value v = json::Value::object();
  v["version"] = manifest.version;
  v["host"] = serialize_census_object(manifest.census.host);
  v["transcluded"] = serialize_census_object(manifest.census.transcluded);
  json::Value list = json::Value::array();
  for (const auto& d : manifest.census.degradations) list.push_back(serialize_export_degradations(d));
  v["degradations"] = std::move(list);
  std::string text;
  try {
    // The strict handler throws on text that isn't valid UTF-8; the exception is turned into an
    // error, so the export fails rather than carry an altered manifest.
    text = v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::editor(std::string("the export manifest could not be written: ") + e.what()));
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// Produces the rows first, as this fills the census the manifest is made from, then renders them
// and puts the page together. The manifest is the only step here that can fail, and it comes
// before the costly rendering.
Result<ExportDocument> write_export_document(const ExportModel& model, const ArtifactAnswers& answers,
                                             const std::optional<KatexAssets>& katex,
                                             const std::array<bool, kCapabilityCount>& capabilities) {
  TranscodeContext ctx;
  ctx.answers = &answers;
  ctx.capabilities = capabilities;
  ctx.id_prefix = export_id_prefix(model.content_hash);

  ExportDocument doc;
  static const std::vector<ExportBlock> kNoBlocks;
  std::vector<ExportNode> rows =
      produce_export_blocks(model.blocks ? *model.blocks : kNoBlocks, transcoder_table(), ctx, doc.manifest.census);
  auto manifest = export_manifest_json(doc.manifest);
  if (!manifest) return std::unexpected(std::move(manifest).error());
  // Works on the finished rows and has to precede the rendering below, which frees each tree.
  mark_bullet_depth(rows);

  // Each row is written out on its own and its tree freed at once, so the inline images are held as
  // nodes or as text, never as both; the document is then sized exactly, since growing a buffer of
  // tens of MiB by doubling would hold the old and the new copy at once.
  std::vector<std::string> rendered_rows;
  rendered_rows.reserve(rows.size());
  std::size_t rows_bytes = 0;
  std::string scratch;  // grows once to the largest row; each kept copy is exactly its size
  for (auto& row : rows) {
    scratch.clear();
    render_export_node(row, scratch);
    row = ExportNode{};
    rendered_rows.emplace_back(scratch);
    rows_bytes += scratch.size();
  }
  std::string().swap(scratch);
  rows.clear();
  const std::string sheet = build_export_stylesheet();

  std::string& out = doc.html;
  // 65,536 bytes are set aside for the fixed markup, the header and the footer. This is an
  // estimate and not a limit; a longer text would only cost another allocation.
  out.reserve(65'536 + rows_bytes + sheet.size() + manifest->size() + (katex ? katex->css.size() : 0));
  out += "<!doctype html>\n<!--\n";
  const std::string lines[] = {"Tovel export",
                               "Note: " + model.rel_path,
                               "Content hash: " + model.content_hash,
                               "Exported: " + model.exported_at,
                               "By: " + model.generator,
                               "",
                               "This file is for reading. It can't be imported back into Tovel; your Markdown files "
                               "are the originals."};
  // The line feeds go between the lines and are not passed through comment_safe_line, which treats
  // each line on its own.
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    if (i > 0) out += '\n';
    out += comment_safe_line(lines[i]);
  }
  out += "\n-->\n";
  start_tag(out, "html", {{"lang", "en"}});
  out += "\n<head>\n";
  start_tag(out, "meta", {{"charset", "utf-8"}});
  out += '\n';
  const std::string policy = export_content_security_policy();
  // The policy stands ahead of the style and script elements because a policy in a meta element
  // governs only what follows it.
  start_tag(out, "meta", {{"http-equiv", "Content-Security-Policy"}, {"content", policy}});
  out += '\n';
  start_tag(out, "meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
  out += '\n';
  start_tag(out, "meta", {{"name", "generator"}, {"content", model.generator}});
  out += "\n<title>";
  out += escape_html_text(model.title);
  out += "</title>\n<style>\n";
  out += sheet;
  out += "\n</style>\n";
  // Without KaTeX styles the element is left out altogether. The attribute records which faces the
  // front end supplied.
  if (katex) {
    start_tag(out, "style", {{"data-katex-faces", katex->faces}});
    out += '\n';
    out += katex->css;
    out += "\n</style>\n";
  }
  out += "</head>\n<body>\n";
  {
    ExportNode main = ExportNode::element("main");
    main.set_attr("class", "ed-doc");
    ExportNode tree = ExportNode::element("ul");
    tree.set_attr("class", "ex-tree");
    // Only the start tags are rendered from nodes: the rows are text by now and can't be added as
    // children. The end tags after the loop are therefore written by hand and must match main and
    // ul.
    render_export_start_tag(main, out);
    render_export_start_tag(tree, out);
    for (auto& row : rendered_rows) {
      out += row;
      // Swapping with an empty string gives the memory back at once, where clear() would keep it,
      // so the rows shrink as the document grows.
      std::string().swap(row);
    }
    out += "</ul></main>";
    ExportNode dl = ExportNode::element("dl");
    // The same facts as in the comment at the top, here for the reader of the page. The values are
    // used as they are, without the replacement of hyphens.
    const std::pair<std::string_view, const std::string*> pairs[] = {{"Note", &model.rel_path},
                                                                     {"Content hash", &model.content_hash},
                                                                     {"Exported", &model.exported_at},
                                                                     {"By", &model.generator}};
    for (const auto& [label, value] : pairs) {
      dl.push_child(ExportNode::fragment(
          {text_element("dt", std::string(label)), text_element("dd", *value)}));
    }
    ExportNode footer = ExportNode::element("footer");
    footer.set_attr("class", "ex-footer");
    footer.push_child(std::move(dl));
    render_export_node(footer, out);
  }
  out += '\n';
  // The prefix comes from the content hash and is the one given to the transcoders, so the
  // manifest's id belongs to this note's content.
  const std::string manifest_id = ctx.id_prefix + "-manifest";
  start_tag(out, "script", {{"type", "application/json"}, {"id", manifest_id}});
  out += *manifest;
  // The script must follow its tag directly and end right before the closing one. A single added
  // line feed would change the hash, and the browser would refuse to run it. It stands after the
  // rows because it looks them up as soon as it runs.
  out += "</script>\n<script>";
  out += kFoldScript;
  out += "</script>\n</body>\n</html>\n";
  return doc;
}

}  // namespace tovel::exports
