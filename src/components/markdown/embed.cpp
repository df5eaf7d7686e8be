/*
 * Decides whether a block consists of exactly one embed, and sorts embed targets by extension and
 * by whether they stay inside the vault. The wikilink form is recognised by running the inline
 * parser and inspecting its runs, and the audio and image readers build on that result with their
 * own target checks. Images also have a Markdown form, tried only when the text is not a wikilink
 * embed.
 */
#include "components/markdown/embed.hpp"

#include "components/markdown/inline.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::markdown {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads "width=300" or "width=300 height=200", without the braces. One bad number rejects the
// whole block, so a size is never half read here.
std::optional<EmbedSize> read_attribute_block(std::string_view inner) {
  if (!inner.starts_with("width=")) return std::nullopt;
  const std::string_view rest = inner.substr(6);
  const std::size_t h = rest.find(" height=");
  if (h != std::string_view::npos) {
    const auto w = parse_embed_dimension(rest.substr(0, h));
    const auto hh = parse_embed_dimension(rest.substr(h + 8));
    if (!w || !hh) return std::nullopt;
    return EmbedSize{w, hh};
  }
  const auto w = parse_embed_dimension(rest);
  if (!w) return std::nullopt;
  return EmbedSize{w, std::nullopt};
}

}  // namespace

std::optional<EmbedLine> parse_embed_line(std::string_view text) {
  const std::string_view content = split_block_anchor(text).first;
  const InlineRun* found = nullptr;
  const auto runs = parse_inline_runs(content);
  for (const auto& run : runs) {
    if (run.syntax) continue;
    // A second run that is not syntax means there is other content, even a single space before the
    // embed.
    if (found != nullptr) return std::nullopt;
    found = &run;
  }
  if (found == nullptr || found->marks.size() != 1) return std::nullopt;
  const Mark& m = found->marks.front();
  if (m.kind != MarkKind::Wikilink || !m.embed) return std::nullopt;
  // An empty target is accepted when there is an anchor, as in "![[#^abc]]".
  if (m.target.empty() && !m.anchor) return std::nullopt;
  return EmbedLine{m.target, m.anchor, found->text};
}

std::optional<std::pair<std::string, std::optional<std::string>>> read_embed_target(std::string_view text) {
  auto line = parse_embed_line(text);
  if (!line) return std::nullopt;
  return std::make_pair(std::move(line->target), std::move(line->anchor));
}

std::optional<std::string> read_audio_embed(std::string_view text) {
  auto line = parse_embed_line(text);
  if (!line || line->anchor) return std::nullopt;
  if (!embed_target_extension(line->target, AUDIO_EXTENSIONS) || !is_vault_relative_target(line->target)) {
    return std::nullopt;
  }
  return std::move(line->target);
}

std::optional<ImageEmbed> parse_image_embed(std::string_view text) {
  if (auto line = parse_embed_line(text)) {
    // A wikilink embed that fails these checks ends the matter here; the Markdown form is not
    // tried for it.
    if (line->anchor || !embed_target_extension(line->target, IMAGE_EXTENSIONS) ||
        !is_vault_relative_target(line->target)) {
      return std::nullopt;
    }
    ImageEmbed image{line->target, "", {}};
    // With no "|" part the display text is the target itself, which must not be read as a size.
    if (line->text == line->target) return image;
    const std::string_view size_text = unicode::trim_white_space(line->text);
    const std::size_t x = size_text.find('x');
    // "300x200" sets both dimensions and "300" only the width. Text that is not a valid size
    // leaves the size empty, but the image is still returned.
    if (x != std::string_view::npos) {
      const auto w = parse_embed_dimension(size_text.substr(0, x));
      const auto h = parse_embed_dimension(size_text.substr(x + 1));
      if (w && h) image.size = EmbedSize{w, h};
    } else if (const auto w = parse_embed_dimension(size_text)) {
      image.size = EmbedSize{w, std::nullopt};
    }
    return image;
  }
  const std::string_view content = split_block_anchor(text).first;
  if (!content.starts_with('!')) return std::nullopt;
  std::string_view link = content.substr(1);
  EmbedSize size;
  if (link.ends_with('}')) {
    const std::size_t open = link.rfind('{', link.size() - 1);
    if (open != std::string_view::npos) {
      // An unreadable attribute block stays part of link, which then fails the full-length check
      // below, so the text is not an image.
      if (auto s = read_attribute_block(link.substr(open + 1, link.size() - open - 2))) {
        size = *s;
        link = link.substr(0, open);
      }
    }
  }
  const auto el = match_inline_at(link, 0);
  // The kind check is needed because a "[" can also open a wikilink or a footnote reference.
  if (!el || el->mark.kind != MarkKind::Link || el->consumed() != link.size()) return std::nullopt;
  // The extension is not tested in this form, unlike in the wikilink form.
  if (!is_vault_relative_target(el->mark.href)) return std::nullopt;
  return ImageEmbed{el->mark.href, std::string(link.substr(el->content_start, el->content_end - el->content_start)),
                    size};
}

// The entries of extensions must be lowercase, since only the target is lowercased.
bool embed_target_extension(std::string_view target, std::span<const std::string_view> extensions) {
  const std::size_t slash = target.find_last_of("/\\");
  const std::string_view segment = slash == std::string_view::npos ? target : target.substr(slash + 1);
  const std::size_t dot = segment.rfind('.');
  // The dot is sought in the last path segment only, so "a.b/c" has no extension, and neither has
  // a name that merely starts with a dot, such as ".png".
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = ascii_lower(segment.substr(dot + 1));
  if (ext.empty()) return false;
  for (const auto& e : extensions) {
    if (e == ext) return true;
  }
  return false;
}

bool is_media_embed_target(std::string_view target) {
  return embed_target_extension(target, IMAGE_EXTENSIONS) || embed_target_extension(target, AUDIO_EXTENSIONS) ||
         embed_target_extension(target, TRANSCRIPT_EXTENSIONS);
}

bool is_vault_relative_target(std::string_view target) {
  const std::string_view t = unicode::trim_white_space(target);
  if (t.empty()) return false;
  const std::string lower = ascii_lower(t);
  for (const std::string_view scheme : {"http://", "https://", "file:", "data:"}) {
    if (lower.starts_with(scheme)) return false;
  }
  if (t[0] == '/' || t[0] == '\\') return false;
  // Refuses drive paths such as "C:notes", with or without a separator after the colon.
  if (t.size() >= 2 && is_ascii_letter(t[0]) && t[1] == ':') return false;
  std::size_t start = 0;
  // After a trailing separator start equals the size, which substr accepts and answers with an
  // empty segment. Only a whole segment ".." is refused: "a/../b" fails and "a..b" passes.
  while (start <= t.size()) {
    const std::size_t sep = t.find_first_of("/\\", start);
    const std::size_t end = sep == std::string_view::npos ? t.size() : sep;
    if (t.substr(start, end - start) == "..") return false;
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return true;
}

std::optional<std::uint32_t> parse_embed_dimension(std::string_view text) {
  // Six digits at most keep v at 999999 or below, so the arithmetic cannot overflow. Leading zeros
  // are allowed: "007" is 7.
  if (text.empty() || text.size() > 6) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v < 1 || v > 100000) return std::nullopt;
  return v;
}

}  // namespace tovel::markdown
