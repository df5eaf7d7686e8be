/*
 * Checks the finished HTML export and the style sheet built into it. model_of supplies a model
 * with fixed metadata, write_export_document turns it with artifact answers, optional KaTeX assets
 * and capability switches into a page and a manifest, and the tests compare the whole text or
 * search it for pieces. The script hash and the HTML syntax are judged by outside code, OpenSSL
 * and Python's html5lib, so an error in the exporter can't confirm itself. The last tests cover
 * comment stripping, inlined callout icons and the order of the joined sheets.
 */
#include "features/export/document.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fstream>

#include "export_fixtures.hpp"
#include "features/export/producer.hpp"
#include "support/temp_dir.hpp"

namespace tovel::exports {
namespace {

using namespace fixtures;

// Has 64 characters, the length of a SHA-256 in hex. The first eight reappear in the id of the
// manifest element.
const std::string kHash = "0123abcd" + std::string(56, 'e');

// The model keeps a pointer to the blocks, so the caller's vector must outlive it. The export time
// is fixed, which makes the output repeatable, and the generator keeps its default name.
ExportModel model_of(const std::vector<ExportBlock>* blocks) {
  ExportModel m;
  m.rel_path = "notes/a.md";
  m.title = "a";
  m.content_hash = kHash;
  m.exported_at = "2025-03-14T09:26:53+00:00";
  m.blocks = blocks;
  return m;
}

// Turns on each capability. Entries left out of such a list would be false, so a longer capability
// array would need more values here.
const std::array<bool, kCapabilityCount> kAll{true, true, true, true, true, true};

// An independent oracle: OpenSSL's SHA-256 and a plain base64 encoder.
std::string expected_script_source(std::string_view script) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(script.data(), script.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "sha256-";
  // Takes 3 bytes to 4 characters, counting missing bytes as 0. A digest of 32 bytes makes ten
  // full groups and a last one of 2 bytes, so the result ends in a single equals sign.
  for (unsigned int i = 0; i < length; i += 3) {
    const unsigned n = (digest[i] << 16) | ((i + 1 < length ? digest[i + 1] : 0) << 8) | (i + 2 < length ? digest[i + 2] : 0);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < length ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < length ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// The HTML5 parse errors of a document, one per line, leaving out the `</hr>` end tags rows write.
std::string html5_errors(const std::string& html) {
  testing::TempDir dir("tovel-export-doc");
  const auto path = dir.path() / "doc.html";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the parser opens it.
  std::ofstream(path, std::ios::binary) << html;
  // Error output joins the normal output, so a missing Python module shows up in the returned
  // text. Callers compare that text with the empty string, and a failure then prints the reason.
  const std::string command =
      "/usr/bin/python3 -c \"import sys, html5lib\n"
      "p = html5lib.HTMLParser()\n"
      "p.parse(open(sys.argv[1], 'rb').read())\n"
      "for pos, code, data in p.errors:\n"
      "    if not (code == 'unexpected-end-tag' and data.get('name') == 'hr'): print(pos, code, data)\n"
      "\" '" + path.string() + "' 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run the parser";
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  // A parser that fails without a word would otherwise look like a document free of errors.
  if (::pclose(pipe) != 0) out += "\nthe parser failed";
  return out;
}

// Gives the JSON of an empty census. indent is that of the key it follows, so the first brace has
// no padding: with indent 2, "totals" starts at 4 spaces, its counts at 6, and the closing brace
// at 2.
std::string census_json_text(int indent) {
  const std::string pad(indent, ' ');
  return "{\n" + pad + "  \"totals\": {\n" + pad + "    \"blocks_in\": 0,\n" + pad + "    \"rendered\": 0,\n" + pad +
         "    \"degraded\": 0,\n" + pad + "    \"dropped\": 0\n" + pad + "  },\n" + pad + "  \"by_construct\": []\n" +
         pad + "}";
}

TEST(ExportDocumentTest, ANoteWithoutBlocksIsWrittenByteForByte) {
  const std::vector<ExportBlock> none;
  const auto doc = write_export_document(model_of(&none), {}, std::nullopt, kAll);
  ASSERT_TRUE(doc.has_value());
  const std::string source = expected_script_source(export_fold_script());
  const std::string manifest = "{\n  \"version\": 1,\n  \"host\": " + census_json_text(2) +
                               ",\n  \"transcluded\": " + census_json_text(2) + ",\n  \"degradations\": []\n}";
  // The style sheet and script come from the functions that build them, so an edit to either
  // doesn't break this comparison, while the policy's hash comes from the independent encoder.
  // Quotes in the policy are written as character references, which the HTML parser turns back
  // before the policy is read. A note without blocks still gets its empty list.
  const std::string expected =
      "<!doctype html>\n<!--\nTovel export\nNote: notes/a.md\nContent hash: " + kHash +
      "\nExported: 2025-03-14T09:26:53+00:00\nBy: Tovel (beta)\n\nThis file is for reading. It can't be imported "
      "back into Tovel; your Markdown files are the originals.\n-->\n<html lang=\"en\">\n<head>\n<meta "
      "charset=\"utf-8\">\n<meta http-equiv=\"Content-Security-Policy\" content=\"default-src &#39;none&#39;; "
      "script-src &#39;" +
      source +
      "&#39;; style-src &#39;unsafe-inline&#39;; img-src data:; font-src data:; media-src file:; base-uri "
      "&#39;none&#39;; form-action &#39;none&#39;\">\n<meta name=\"viewport\" content=\"width=device-width, "
      "initial-scale=1\">\n<meta name=\"generator\" content=\"Tovel (beta)\">\n<title>a</title>\n<style>\n" +
      build_export_stylesheet() +
      "\n</style>\n</head>\n<body>\n<main class=\"ed-doc\"><ul class=\"ex-tree\"></ul></main><footer "
      "class=\"ex-footer\"><dl><dt>Note</dt><dd>notes/a.md</dd><dt>Content hash</dt><dd>" +
      kHash +
      "</dd><dt>Exported</dt><dd>2025-03-14T09:26:53+00:00</dd><dt>By</dt><dd>Tovel (beta)</dd></dl></footer>\n"
      "<script type=\"application/json\" id=\"tovel-0123abcd-manifest\">" +
      manifest + "</script>\n<script>" + std::string(export_fold_script()) + "</script>\n</body>\n</html>\n";
  EXPECT_EQ(doc->html, expected);
  EXPECT_EQ(doc->manifest.version, 1u);
  EXPECT_EQ(html5_errors(doc->html), "");
}

TEST(ExportDocumentTest, ThePolicyHashesTheScriptOnceAndFollowsItsBytes) {
  EXPECT_EQ(fold_script_csp_hash(), expected_script_source(export_fold_script()));
  // Equal addresses show that the hash is computed once and then shared.
  EXPECT_EQ(&fold_script_csp_hash(), &fold_script_csp_hash());
  std::string changed(export_fold_script());
  // Flips one bit in the middle of the script, the smallest change that must give another hash.
  changed[changed.size() / 2] ^= 1;
  EXPECT_NE(csp_script_source(changed), fold_script_csp_hash());
  const std::vector<ExportBlock> none;
  const auto a = write_export_document(model_of(&none), {}, std::nullopt, kAll);
  const auto b = write_export_document(model_of(&none), {}, std::nullopt, kAll);
  ASSERT_TRUE(a && b);
  // Two writes of the same model must agree byte for byte, so nothing in the page may depend on
  // the clock or on chance.
  EXPECT_EQ(a->html, b->html);
}

TEST(ExportDocumentTest, CommentLinesNeverHoldTwoHyphens) {
  // Hyphens become en dashes in runs of two or more and at the end of the line, where they could
  // join what follows into a comment end. A single hyphen inside a word stays.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a--b", "a\u2013\u2013b"}, {"a-", "a\u2013"}, {"a---", "a\u2013\u2013\u2013"},
      {"x-y", "x-y"},             {"", ""},          {"--", "\u2013\u2013"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(comment_safe_line(in), out) << in;
  const std::vector<ExportBlock> none;
  ExportModel m = model_of(&none);
  m.rel_path = "a--b/c-";
  const auto doc = write_export_document(m, {}, std::nullopt, kAll);
  ASSERT_TRUE(doc);
  // The search text is 5 characters long, so the piece starts after the opening mark and its line
  // break and stops before the closing mark. The comment's own hyphens therefore can't upset the
  // check below.
  const auto from = doc->html.find("<!--\n") + 5;
  const std::string comment = doc->html.substr(from, doc->html.find("\n-->\n") - from);
  EXPECT_NE(comment.find("Note: a\u2013\u2013b/c\u2013\n"), std::string::npos);
  EXPECT_EQ(comment.find("--"), std::string::npos);
  // The footer is ordinary HTML and shows the path unchanged.
  EXPECT_NE(doc->html.find("<dd>a--b/c-</dd>"), std::string::npos);
}

TEST(ExportDocumentTest, TitleAndGeneratorAreEscaped) {
  const std::vector<ExportBlock> none;
  ExportModel m = model_of(&none);
  m.title = "a<b&\"c\"";
  m.generator = "G<&\"";
  const auto doc = write_export_document(m, {}, std::nullopt, kAll);
  ASSERT_TRUE(doc);
  // Quotes have no meaning in element text and stay; in the attribute below they would end the
  // value, so they are escaped.
  EXPECT_NE(doc->html.find("<title>a&lt;b&amp;\"c\"</title>\n"), std::string::npos);
  EXPECT_NE(doc->html.find("<meta name=\"generator\" content=\"G&lt;&amp;&quot;\">\n"), std::string::npos);
  EXPECT_EQ(html5_errors(doc->html), "");
}

TEST(ExportDocumentTest, AScriptEndInTheManifestIsEscaped) {
  std::vector<ExportBlock> blocks{block(ConstructTag::Paragraph)};
  // A link to another note is recorded as a degradation, which carries its target into the
  // manifest's JSON. There each less-than sign is written as a JSON escape; a literal end tag
  // would close the script element early, while a JSON reader restores the original text.
  blocks[0].construct.runs = {link("</script><b>", LinkTargetKind::Note, {text("x")})};
  const auto doc = write_export_document(model_of(&blocks), {}, std::nullopt, kAll);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->html.find("\"target\": \"\\u003c/script>\\u003cb>\""), std::string::npos);
  // Only the manifest's and the fold script's own end tags.
  std::size_t ends = 0;
  for (auto at = doc->html.find("</script"); at != std::string::npos; at = doc->html.find("</script", at + 1)) ++ends;
  EXPECT_EQ(ends, 2u);
  ASSERT_EQ(doc->manifest.census.degradations.size(), 1u);
  EXPECT_EQ(html5_errors(doc->html), "");
}

TEST(ExportDocumentTest, KatexAssetsAddASecondStyleElement) {
  const std::vector<ExportBlock> none;
  const auto without = write_export_document(model_of(&none), {}, std::nullopt, kAll);
  const auto with = write_export_document(model_of(&none), {}, KatexAssets{".katex{color:red}", "used"}, kAll);
  ASSERT_TRUE(without && with);
  auto count = [](const std::string& s, std::string_view what) {
    std::size_t n = 0;
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
    return n;
  };
  // The searched text starts with the less-than sign, so end tags, which have a slash after it,
  // aren't counted.
  EXPECT_EQ(count(without->html, "<style"), 1u);
  EXPECT_EQ(count(with->html, "<style"), 2u);
  // The formula sheet comes after the main one and as the last thing in the head. The second
  // member of the assets ends up as the value of the element's data attribute.
  EXPECT_NE(with->html.find("</style>\n<style data-katex-faces=\"used\">\n.katex{color:red}\n</style>\n</head>"),
            std::string::npos);
}

TEST(ExportDocumentTest, EveryConstructMakesAWellFormedDocumentWithItsManifest) {
  const auto blocks = rich_blocks(tiny_png());
  const auto answers = rich_answers();
  const auto doc = write_export_document(model_of(&blocks), answers, std::nullopt, kAll);
  ASSERT_TRUE(doc);
  EXPECT_EQ(html5_errors(doc->html), "");
  const auto& census = doc->manifest.census;
  EXPECT_EQ(census.host.totals.blocks_in, 23u);
  // The unresolved wikilink, then the missing image.
  std::vector<std::string> kinds;
  // The order of the recorded causes is part of the check, as well as their names.
  for (const auto& d : census.degradations) kinds.emplace_back(cause_manifest_name(d.cause));
  EXPECT_EQ(kinds, (std::vector<std::string>{"cross-note-link", "asset-missing"}));
  EXPECT_NE(doc->html.find("src=\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
  // The rows and the footer sit on one line.
  const auto body = doc->html.substr(doc->html.find("<main"), doc->html.find("</footer>") - doc->html.find("<main"));
  EXPECT_EQ(body.find('\n'), std::string::npos);
}

// ---- Style sheet --------------------------------------------------------------------------------

TEST(ExportStylesheetTest, CommentsGoAndStringsAndUrlsStay) {
  // Nothing replaces a removed comment, and an unclosed one runs to the end. Marks inside strings
  // and url() stay, with url in any case and escaped quotes inside the string. A string left open
  // ends at the line break, so a comment after it is still removed. In the case with the backslash
  // the slash is escaped and opens no comment.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/* x */b", "ab"},
      {"a/* open", "a"},
      {"a{content:'/* kept */'}", "a{content:'/* kept */'}"},
      {"a{content:\"/*\\\"*/\"}/*x*/", "a{content:\"/*\\\"*/\"}"},
      {"b{background:url(/*not*/x.png)}", "b{background:url(/*not*/x.png)}"},
      {"b{background:URL( \"/*q*/\")}/**/", "b{background:URL( \"/*q*/\")}"},
      {"c{x:'unterminated\n}/*c*/", "c{x:'unterminated\n}"},
      {"d{x:\\/*y*/}", "d{x:\\/*y*/}"},
      {"e/**/f/***/g", "efg"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_css_comments(in), out) << in;
}

TEST(ExportStylesheetTest, CalloutIconsBecomeDataUrlsOfTheCarriedDrawings) {
  std::string sheet;
  // Builds one rule for each callout kind, so a kind without a carried drawing fails in the loop
  // below.
  for (std::uint8_t code = 0; code < kCalloutKindCount; ++code) {
    sheet += "[data-callout=\"" + std::string(callout_kind_name(code)) + "\"]{mask:url('./callout-icons/" +
             std::string(callout_kind_name(code)) + ".svg')}\n";
  }
  const std::string out = inline_callout_icons(sheet);
  EXPECT_EQ(out.find("callout-icons/"), std::string::npos);
  for (std::uint8_t code = 0; code < kCalloutKindCount; ++code) {
    const std::string kind(callout_kind_name(code));
    const std::string_view icon = export_embedded_text("callout-icons/" + kind + ".svg");
    SCOPED_TRACE(kind);
    ASSERT_FALSE(icon.empty());
    EXPECT_NE(icon.find("viewBox=\"0 0 24 24\""), std::string_view::npos);
    EXPECT_NE(icon.find("stroke-width=\"2\""), std::string_view::npos);
    // The drawing is placed in the sheet as base64, so the exported page needs no icon files
    // beside it.
    EXPECT_NE(out.find("url('data:image/svg+xml;base64," + encode_base64(icon) + "')"), std::string::npos);
  }
}

TEST(ExportStylesheetTest, TheSheetJoinsTheEditorSheetsAndTheExportRules) {
  const std::string sheet = build_export_stylesheet();
  EXPECT_EQ(sheet.find("/*"), std::string::npos);
  EXPECT_EQ(sheet.find("callout-icons/"), std::string::npos);
  for (const char* name : {"tokens.css", "variables.css", "editor.css", "export.css"}) {
    // Each source sheet goes through the same two steps as the joined one and must then appear in
    // it as one unbroken piece.
    const std::string part = strip_css_comments(inline_callout_icons(export_embedded_text(name)));
    ASSERT_FALSE(part.empty()) << name;
    EXPECT_NE(sheet.find(part), std::string::npos) << name;
  }
  // Order matters in CSS: between rules of equal weight the later one wins, so the export rules
  // must come after the tokens to override them.
  EXPECT_LT(sheet.find(strip_css_comments(export_embedded_text("tokens.css"))),
            sheet.find(strip_css_comments(export_embedded_text("export.css"))));
  for (const char* rule : {".ex-note", "--tovel-ex-canvas: #303446", "--tovel-doc-width: 820px", ".ex-footer dl"}) {
    EXPECT_NE(sheet.find(rule), std::string::npos) << rule;
  }
}

}  // namespace
}  // namespace tovel::exports
