#pragma once
// The exported document: one self-contained HTML file holding the rows, the
// editor's style sheets, a policy that lets only the fold script run, the
// footer and a JSON manifest of what was shown in a fallback form and why.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/export/census.hpp"
#include "features/export/collect.hpp"
#include "features/export/fulfil.hpp"
#include "kernel/error/error.hpp"

namespace tovel::exports {

// What the document writer reads of a note.
struct ExportModel {
  std::string rel_path;
  std::string title;
  std::string content_hash;  // 64 lower-case hex digits
  std::string exported_at;
  std::string generator{kExportGenerator};
  const std::vector<ExportBlock>* blocks = nullptr;  // top level
};

struct ExportManifest {
  std::uint32_t version = 1;
  CensusRecorder census;  // host and transcluded counts, degradations in recording order
};

struct ExportDocument {
  std::string html;
  ExportManifest manifest;
};

// The fold script embedded in every document, byte for byte.
std::string_view export_fold_script();
// "sha256-" and the base64 of the script's SHA-256; computed once per process.
const std::string& fold_script_csp_hash();
// The same source for any script text.
std::string csp_script_source(std::string_view script);
// The document's Content-Security-Policy, unescaped.
std::string export_content_security_policy();

// Removes CSS comments, leaving strings and url(…) untouched.
std::string strip_css_comments(std::string_view sheet);
// Replaces every url('./callout-icons/{kind}.svg') of the 13 kinds by the icon's data URL.
std::string inline_callout_icons(std::string_view sheet);
// The token, variables, editor and export sheets, icons inlined, comments removed, joined by "\n".
std::string build_export_stylesheet();

// "--" becomes two en dashes and a final "-" one, so the line is safe inside an HTML comment.
std::string comment_safe_line(std::string_view line);

// The manifest as indented JSON with every "<" written as "\u003c"; fails when a text cannot be
// written as JSON.
Result<std::string> export_manifest_json(const ExportManifest& manifest);

Result<ExportDocument> write_export_document(const ExportModel& model, const ArtifactAnswers& answers,
                                             const std::optional<KatexAssets>& katex,
                                             const std::array<bool, kCapabilityCount>& capabilities);

// The generated table of embedded files ("editor.css", "callout-icons/note.svg", …).
std::string_view export_embedded_text(std::string_view name);

}  // namespace tovel::exports
