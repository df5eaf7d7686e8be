/*
 * Recognizes journal day names and page paths by their form alone, and turns the journal template
 * into the body of a new page. Reading ends in usable text or in nothing, so a broken template
 * costs a warning and no error reaches the caller. Rendering is a separate step that works on text
 * only and touches no disk.
 */
#include "features/files/templates.hpp"

#include "components/markdown/inline.hpp"
#include "components/markdown/parse.hpp"
#include "components/markdown/render.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::files {

namespace {

constexpr std::string_view kTarget = "tovel::features::files";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

void warn_unreadable(const AppError& error) {
  const std::string text = error.message();
  log::warn(kTarget, "the journal template could not be read; ignoring it", {{"error", text}});
}

}  // namespace

bool is_journal_day_name(std::string_view text) {
  // The length is tested first, so the fixed indexes here and below stay in range.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i != 4 && i != 7 && !is_digit(text[i])) return false;
  }
  // Only digits are left at these positions: "2024-13-01" gives month 13 and fails, "2024-02-31"
  // gives 2 and 31 and passes.
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  const int day = (text[8] - '0') * 10 + (text[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool is_journal_page_path(std::string_view rel_path) {
  constexpr std::string_view kPrefix = "journal/";
  if (!rel_path.starts_with(kPrefix)) return false;
  std::string_view rest = rel_path.substr(kPrefix.size());
  if (!rest.ends_with(".md")) return false;
  rest.remove_suffix(3);
  return rest.find('/') == std::string_view::npos && is_journal_day_name(rest);
}

std::optional<std::string> read_journal_template(const std::filesystem::path& vault_root) {
  auto path = resolve_vault_path(vault_root, kJournalTemplatePath);
  if (!path) {
    warn_unreadable(path.error());
    return std::nullopt;
  }
  auto bytes = read_file_if_present(*path);
  if (!bytes) {
    warn_unreadable(bytes.error());
    return std::nullopt;
  }
  // A missing template is an ordinary state and gives no warning.
  if (!*bytes) return std::nullopt;
  if (!is_valid_utf8(**bytes)) {
    log::warn(kTarget, "the journal template is not valid UTF-8; ignoring it");
    return std::nullopt;
  }
  return std::move(**bytes);
}

std::string render_journal_template(std::string_view template_text) {
  const markdown::Document doc = markdown::parse_document(template_text);
  std::string body;
  body.reserve(template_text.size());
  for (std::size_t i = 0; i < doc.blocks.size(); ++i) {
    const markdown::ParsedBlock& b = doc.blocks[i];
    const markdown::LayoutKind layout = b.block.layout_kind(i == 0);
    const auto [content, anchor] = markdown::split_block_anchor(b.block.text);
    // In code and tables a trailing anchor is part of the content, so those blocks go through
    // render_block unchanged.
    if (anchor && layout != markdown::LayoutKind::Code && layout != markdown::LayoutKind::Table) {
      // Prefix and suffix come from the parsed block, so only the anchor is lost.
      body += b.prefix;
      body += content;
      body += b.suffix;
    } else {
      body += markdown::render_block(b);
    }
  }
  return body;
}

}  // namespace tovel::files
