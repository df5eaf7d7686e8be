/*
 * Rewrites captured text and URLs so they read as plain content inside a Markdown note, and tests
 * lines and asset paths before they are used there. Characters are decoded from UTF-8 where a rule
 * depends on the whole character, while bracket rules work on single ASCII bytes. Checks on the
 * shape of a line ask the Markdown parser itself instead of imitating its rules. For a captured
 * line the order is blanking, then brackets, then embeds and the anchor. Nothing is kept between
 * calls.
 */
#include "features/capture/sanitize.hpp"

#include "components/markdown/inline.hpp"
#include "components/markdown/parse.hpp"
#include "components/unicode/unicode.hpp"

namespace tovel::capture {

namespace {

// Takes a decoded character, not a byte: "À" is C3 80 in UTF-8, and a test on bytes would mistake
// its second one for a C1 control.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Control characters become spaces and each ill-formed sequence becomes U+FFFD, so a stray lead
// byte can never swallow the character after it; every other character is kept.
std::string blank_controls_untrimmed(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode_utf8(text, i);
    if (is_control(d.cp)) {
      out += ' ';
    } else if (d.cp == 0xFFFD && text.substr(i, d.len) != "\xEF\xBF\xBD") {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

}  // namespace

std::string blank_control_characters(std::string_view text) {
  return std::string(unicode::trim_white_space(blank_controls_untrimmed(text)));
}

// Pairs get no exemption here, unlike in defuse_captured_line: "[[a]]" becomes "((a))".
std::string neutralize_link_brackets(std::string_view text) {
  std::string out = blank_controls_untrimmed(text);
  for (char& c : out) {
    if (c == '[') c = '(';
    if (c == ']') c = ')';
  }
  return std::string(unicode::trim_white_space(out));
}

std::string escape_link_destination(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (std::size_t i = 0; i < url.size();) {
    const auto d = unicode::decode_utf8(url, i);
    const char32_t cp = d.cp;
    // "%" is not in this list, so an escape already in the URL is not encoded twice: "a%20b c"
    // gives "a%20b%20c".
    const bool encode = cp == '"' || cp == '(' || cp == ')' || cp == '<' || cp == '>' || cp == '\\' || cp == ' ' ||
                        is_control(cp) || unicode::is_white_space(cp);
    if (encode) {
      for (std::size_t k = i; k < i + d.len; ++k) {
        const auto b = static_cast<unsigned char>(url[k]);
        out += '%';
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    } else {
      out.append(url.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

bool is_web_url(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  // Only `a` is folded to lower case, so `b` has to be passed in lower case.
  auto equals_ascii = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  return equals_ascii(scheme, "http") || equals_ascii(scheme, "https");
}

bool is_plain_bullet_line(std::string_view text) {
  std::string line = "- ";
  line += text;
  line += '\n';
  const auto doc = markdown::parse_document(line);
  if (doc.blocks.size() != 1) return false;
  const auto& b = doc.blocks[0].block;
  // Comparing the text catches input the parser would trim or take apart even though it still
  // yields a single bullet.
  return b.kind == markdown::BlockKind::Bullet && b.depth == 0 && b.text == text && !b.task_state && !b.ordinal &&
         !b.heading_level && !b.quote_depth && !b.lang;
}

// The suffix takes part in the test but not in the result, so the caller has to append the same
// suffix for the verdict to hold.
std::optional<std::string> make_line_safe(std::string_view text, std::string_view suffix) {
  std::string candidate(text);
  if (is_plain_bullet_line(candidate + std::string(suffix))) return candidate;
  candidate.insert(candidate.begin(), '\\');
  if (is_plain_bullet_line(candidate + std::string(suffix))) return candidate;
  return std::nullopt;
}

std::string defuse_embeds_and_anchor(std::string text) {
  // The insertion makes the match four characters long, "! [[", and the search resumes right
  // behind it.
  for (std::size_t pos = text.find("![["); pos != std::string::npos; pos = text.find("![[", pos + 4)) {
    text.insert(pos + 1, " ");
  }
  // Looked up after the embeds are done, because each inserted space shifts what follows. The
  // position is that of the space before the caret: in "see ^a1" it is 3, and inserting at 4 gives
  // "see \^a1".
  if (const auto anchor = markdown::find_block_anchor(text)) text.insert(anchor->position + 1, "\\");
  return text;
}

std::string defuse_captured_line(std::string_view raw) {
  const std::string blanked = blank_control_characters(raw);
  std::string line;
  line.reserve(blanked.size() + 8);
  for (std::size_t i = 0; i < blanked.size(); ++i) {
    const char c = blanked[i];
    // Pairs are taken greedily from the left, so "[[[a" becomes "[[(a": the first two brackets
    // stay and the third counts as lone.
    if ((c == '[' || c == ']') && i + 1 < blanked.size() && blanked[i + 1] == c) {
      line += c;
      line += c;
      ++i;
    } else if (c == '[') {
      line += '(';
    } else if (c == ']') {
      line += ')';
    } else {
      line += c;
    }
  }
  return defuse_embeds_and_anchor(std::move(line));
}

std::optional<std::string_view> parse_asset_link_path(std::string_view text) {
  constexpr std::string_view kPrefix = "assets/";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  const std::string_view name = text.substr(kPrefix.size());
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) return std::nullopt;
  // A view into the caller's text, valid only as long as that text is.
  return name;
}

bool is_fileable_asset_link(std::string_view text) {
  const auto name = parse_asset_link_path(text);
  if (!name) return false;
  if (name->find("[[") != std::string_view::npos || name->find("]]") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < name->size();) {
    const auto d = unicode::decode_utf8(*name, i);
    if (is_control(d.cp)) return false;
    i += d.len;
  }
  return true;
}

}  // namespace tovel::capture
