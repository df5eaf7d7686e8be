/*
 * Builds test text from a small random generator whose state is shared by reference, so each
 * result depends on the seed and on the draws made before it. One function appends whole Markdown
 * constructs and keeps track of the current list depth, which makes its notes look plausible. The
 * other glues syntax fragments together with no regard for structure.
 */
#pragma once
// Deterministic generators of Markdown notes and of random syntax-heavy inputs, shared by the
// round-trip tests, the benchmark and the fuzz corpus.

#include <cstdint>
#include <string>

namespace tovel::markdown::testing {

// A copy would replay the same sequence as the original, which is why the functions below take it
// by reference.
class Rng {
 public:
  // Doubling and adding one makes the state odd and so never zero. From zero, the shifts and xors
  // in next() would give zero for ever.
  explicit Rng(std::uint64_t seed) : state_(seed * 2 + 1) {}
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Gives 0 to n - 1. The zero case avoids a division by zero and uses up no draw.
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
  // Draws from 0 to 99, so 0 percent never holds and 100 always does.
  bool chance(unsigned percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

// A plausible note: front matter, headings, nested lists and tasks, paragraphs with inline
// marks, code fences, tables, quotes, math, footnotes, HTML, rules, mixed indentation.
inline std::string generate_note(Rng& rng, std::size_t target_bytes) {
  static const char* words[] = {"alpha", "beta", "note", "the", "and", "project", "Été", "naïve", "日本",
                                "idea", "plan", "x", "2024", "draft", "todo", "meeting"};
  auto word = [&] { return std::string(words[rng.below(sizeof words / sizeof *words)]); };
  auto phrase = [&] {
    std::string s;
    const std::size_t n = 1 + rng.below(9);
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ' ';
      // Ten of the 14 values give a marked-up element and the other four a plain word, so most
      // phrases mix both.
      switch (rng.below(14)) {
        case 0: s += "**" + word() + "**"; break;
        case 1: s += "*" + word() + "*"; break;
        case 2: s += "`" + word() + "`"; break;
        case 3: s += "[[" + word() + (rng.chance(30) ? "#^ab1" : "") + "]]"; break;
        case 4: s += "#" + word(); break;
        case 5: s += "[" + word() + "](https://e.com/" + word() + ")"; break;
        case 6: s += "$x^2$"; break;
        case 7: s += "==" + word() + "=="; break;
        case 8: s += "~~" + word() + "~~"; break;
        case 9: s += "[^1]"; break;
        default: s += word(); break;
      }
    }
    // The letter after the number keeps the id in lowercase letters and digits, for example "
    // ^42a".
    if (rng.chance(10)) s += " ^" + std::to_string(rng.below(1000)) + "a";
    return s;
  };
  // Indentation style and line ending are drawn once and hold for the whole note: tabs, or 2 to 4
  // spaces for each level.
  const bool tabs = rng.chance(30);
  const std::size_t width = 2 + rng.below(3);
  auto indent = [&](std::size_t depth) { return tabs ? std::string(depth, '\t') : std::string(depth * width, ' '); };
  const char* nl = rng.chance(10) ? "\r\n" : "\n";

  std::string out;
  // Front matter counts only at the very start, so it has to be written before the loop.
  if (rng.chance(30)) out += std::string("---") + nl + "mode: outliner" + nl + "tags: [a, b]" + nl + "---" + nl;
  std::size_t depth = 0;
  // The size is checked only between constructs, so a note reaches the target and usually runs a
  // little past it.
  while (out.size() < target_bytes) {
    switch (rng.below(16)) {
      case 0: out += std::string(1 + rng.below(3), '#') + " " + phrase() + nl; depth = 0; break;
      case 1: case 2: case 3: {
        // Allows any level from 0 up to one below the last item: after depth 2 the result is 0 to
        // 3. A list therefore never skips a level on the way down.
        depth = rng.below(depth + 2);
        out += indent(depth) + (rng.chance(50) ? "- " : std::to_string(1 + rng.below(20)) + ". ") + phrase() + nl;
        break;
      }
      case 4: {
        depth = rng.below(depth + 2);
        const char* boxes[] = {"[ ]", "[x]", "[/]", "[-]", "[X]"};
        out += indent(depth) + "- " + boxes[rng.below(5)] + " " + phrase() + (rng.chance(30) ? " 📅 2024-05-01" : "") + nl;
        break;
      }
      case 5: out += phrase() + nl; break;
      case 6: out += nl; break;
      case 7: {
        // Under a nested item the block is indented to the depth of that item about half the time,
        // and otherwise starts at column zero.
        const std::string ind = depth > 0 && rng.chance(50) ? indent(depth) : "";
        out += ind + "```" + (rng.chance(50) ? "cpp" : "") + nl;
        // The count is drawn once, and the test compares before it decrements, so the unsigned
        // counter gives 0 to 3 rounds.
        for (std::size_t i = rng.below(4); i-- > 0;) out += ind + "int " + word() + " = 1;" + nl;
        out += ind + "```" + nl;
        break;
      }
      case 8: {
        const std::string ind = depth > 0 && rng.chance(50) ? indent(depth) : "";
        out += ind + "| " + word() + " | " + word() + " |" + nl + ind + "|:--|--:|" + nl;
        for (std::size_t i = rng.below(4); i-- > 0;) out += ind + "| " + phrase() + " | " + word() + " |" + nl;
        // The blank line ends the table. Without it the next construct could be read as one more
        // row.
        out += nl;
        break;
      }
      case 9: out += std::string(rng.chance(70) ? "> " : "> > ") + phrase() + nl; break;
      case 10: out += std::string("$$") + nl + "\\int_0^1 x\\,dx" + nl + "$$" + nl; break;
      case 11: out += std::string("[^1]: ") + phrase() + nl + nl; break;
      case 12: out += std::string("<div>") + nl + phrase() + nl + "</div>" + nl + nl; break;
      case 13: out += std::string(rng.chance(50) ? "---" : "***") + nl; break;
      case 14: out += std::string("    ") + word() + nl; break;
      // Plain text one level deeper than the last item, so that it can fall inside that item.
      default: out += indent(depth + 1) + phrase() + nl; break;
    }
  }
  return out;
}

// A short input drawn mostly from Markdown's syntax characters, with some raw bytes
// (invalid UTF-8 and NUL included).
inline std::string random_input(Rng& rng, std::size_t max_len) {
  // Newline and single space are listed twice to double their odds. The NUL piece is built by
  // length, because a literal would end at that byte and give an empty string.
  static const std::string pieces[] = {
      "\n", "\n", "\r\n", "\r", " ", " ", "  ", "\t", "-", "*", "+", "_", "#", ">", "`", "```", "~~~", "~", "$",
      "$$", "|", ":", "[", "]", "(", ")", "[[", "]]", "!", "^", "\\", "<", "</", ">", "=", "1.", "9)", "0",
      "a", "b", "x", "é", "日", "<div>", "<!--", "-->", "<?", "?>", "<pre", "[^1]:", "---", "...", "[ ]",
      "[x]", "\xff", std::string(1, '\0'), "\xc3", "\xe2\x80\xa8", "\u3000"};
  std::string out;
  // The length at which the loop stops adding, from 0 to max_len. The last piece is added whole,
  // so with n at 4 and 3 bytes written, "<div>" brings the result to 8.
  const std::size_t n = rng.below(max_len + 1);
  while (out.size() < n) out += pieces[rng.below(sizeof pieces / sizeof *pieces)];
  return out;
}

}  // namespace tovel::markdown::testing
