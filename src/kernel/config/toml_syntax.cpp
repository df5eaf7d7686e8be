// Reads TOML text into the lossless syntax tree and checks everything that a single pass can see:
// string escapes, number and date spellings, line structure. Table and key rules are checked later
// on the tree (toml_document.cpp).
#include <charconv>
#include <cmath>
#include <limits>

#include "kernel/config/toml_syntax.hpp"

namespace tovel::toml::syntax {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Encodes one code point as one to four bytes: the lead byte carries the length mark and the top
// bits, and each later byte carries six bits. U+20AC takes the three-byte branch and becomes E2 82
// AC. Nothing is checked here; escape() has already refused surrogates and values above 0x10FFFF.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Offset of the first invalid UTF-8 sequence, or npos.
std::size_t invalid_utf8_at(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The lead-byte ranges leave out 0x80-0xBF (bare continuation bytes), 0xC0 and 0xC1 (which
    // could only start overlong forms) and 0xF5 and up (beyond U+10FFFF).
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte, and the loop below
    // may then index s[i + k] freely.
    if (i + len > s.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses what the lead byte alone can't rule out: overlong forms (E0 80 80 decodes to 0),
    // values past the Unicode range (F4 90 80 80 decodes to 0x110000) and surrogates. Two-byte
    // forms need no test, since a lead of at least 0xC2 gives at least 0x80.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return i;
    i += len;
  }
  return std::string_view::npos;
}

// Gregorian rule: 2000 is a leap year, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, as it indexes the table directly; date_time() tests the month before it calls
// this.
int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

// Recursive-descent reader with a single cursor, p_. While it decodes values it also cuts the
// source text into raw pieces (prefix, key, spacing, value, suffix) that render_tree() joins again
// in the same order, so a byte that is skipped without being stored would be lost on rendering.
// Errors leave from any depth as a thrown SyntaxFailure. Meant for one run() per object, since the
// cursor is not reset.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Tree run() {
    // Checked once up front, so the rest of the parser can look for ASCII characters only and copy
    // bytes of 0x80 and above through unchanged.
    if (auto bad = invalid_utf8_at(s_); bad != std::string_view::npos)
      fail(bad, "invalid UTF-8 sequence");
    Tree tree;
    // The first line break decides the newline style recorded for the whole tree, even if later
    // lines differ. The raw pieces keep their own line breaks either way.
    if (auto nl = s_.find('\n'); nl != std::string_view::npos && nl > 0 && s_[nl - 1] == '\r')
      tree.newline = "\r\n";
    // Section 0 is the root and has no header. It must exist before the loop, because keys are
    // added to sections.back().
    tree.sections.emplace_back();
    tree.sections[0].is_root = true;
    if (s_.starts_with("\xEF\xBB\xBF")) {  // some editors save one; keep it
      tree.bom = std::string(s_.substr(0, 3));
      p_ = 3;
    }
    // Collects blank lines, comment lines and indentation until a key or header turns up; that
    // item then takes them as its prefix. Whatever is left at the end of the text becomes
    // tree.trailing.
    std::string pending;
    while (true) {
      std::size_t line_start = p_;
      skip_ws();
      if (eof()) {
        // The last line may be nothing but spaces with no line break; they are kept too.
        pending.append(s_.substr(line_start));
        break;
      }
      if (peek() == '#') {
        skip_comment();
        expect_newline_or_eof();
        pending.append(s_.substr(line_start, p_ - line_start));
        continue;
      }
      if (at_newline()) {
        consume_newline();
        pending.append(s_.substr(line_start, p_ - line_start));
        continue;
      }
      // The line holds an item, so only its indentation is added here; p_ already stands on the
      // first character of the key or header.
      pending.append(s_.substr(line_start, p_ - line_start));
      if (peek() == '[') {
        Section sec;
        sec.prefix = std::move(pending);
        // A moved-from string has an unspecified value, so it is cleared before it collects text
        // again.
        pending.clear();
        parse_header(sec);
        tree.sections.push_back(std::move(sec));
      } else {
        Entry e;
        e.prefix = std::move(pending);
        pending.clear();
        parse_entry(e);
        // A key belongs to the section opened last, or to the root before the first header.
        tree.sections.back().entries.push_back(std::move(e));
      }
    }
    tree.trailing = std::move(pending);
    return tree;
  }

 private:
  // A view, not a copy: the text must outlive the parser. The tree holds its own strings.
  std::string_view s_;
  // Byte offset into s_, counting a byte order mark if there is one. It must not pass s_.size(),
  // because substr() throws beyond that.
  std::size_t p_ = 0;
  // Arrays and inline tables are read recursively: a bound on their nesting keeps a hostile or
  // damaged file from exhausting the stack of whichever thread loads it.
  static constexpr int kMaxNesting = 64;
  int nesting_ = 0;
  // Counts one level of nesting for as long as it lives. Side-by-side values don't add up: [[1],
  // [2]] reaches a depth of 2, not 3.
  struct Nested {
    Parser& parser;
    explicit Nested(Parser& p, std::size_t at) : parser(p) {
      if (++parser.nesting_ > kMaxNesting) {
        // The destructor doesn't run for an object whose constructor throws, so the count is put
        // back by hand before fail().
        --parser.nesting_;
        parser.fail(at, "arrays and inline tables are nested too deeply");
      }
    }
    ~Nested() { --parser.nesting_; }
  };

  [[noreturn]] void fail(std::size_t at, std::string msg) { throw SyntaxFailure{at, std::move(msg)}; }
  bool eof() const { return p_ >= s_.size(); }
  // Gives '\0' past the end, so callers can look ahead without a bounds check. A real NUL byte in
  // the text looks the same, which is why loops that consume characters test eof() separately.
  char peek(std::size_t k = 0) const { return p_ + k < s_.size() ? s_[p_ + k] : '\0'; }
  bool starts(std::string_view t) const { return s_.substr(p_, t.size()) == t; }
  // A line break is LF or CRLF. A lone carriage return is not one and ends up in the
  // control-character checks.
  bool at_newline() const { return peek() == '\n' || (peek() == '\r' && peek(1) == '\n'); }
  // Call only when at_newline() holds; otherwise it would step over an ordinary character.
  void consume_newline() { p_ += peek() == '\r' ? 2 : 1; }
  void skip_ws() {
    while (!eof() && (peek() == ' ' || peek() == '\t')) ++p_;
  }
  std::string take_ws() {
    std::size_t b = p_;
    skip_ws();
    return std::string(s_.substr(b, p_ - b));
  }
  // Takes an unsigned char on purpose: with a signed char, the bytes of multi-byte characters
  // would be negative and count as control characters.
  static bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

  void skip_comment() {  // at '#'
    ++p_;
    while (!eof() && !at_newline()) {
      auto c = static_cast<unsigned char>(peek());
      if (is_control(c)) fail(p_, c == '\r' ? "carriage return without line feed" : "control character in comment");
      ++p_;
    }
  }
  void expect_newline_or_eof() {
    if (eof()) return;
    if (at_newline()) {
      consume_newline();
      return;
    }
    if (peek() == '\r') fail(p_, "carriage return without line feed");
    fail(p_, "expected a line break after the value");
  }
  // Spaces, an optional comment and the line break (or the end of the file).
  std::string take_line_end() {
    // The returned text includes the line break, so a suffix that is empty or lacks one marks the
    // last line of a file without a final newline.
    std::size_t b = p_;
    skip_ws();
    if (peek() == '#') skip_comment();
    expect_newline_or_eof();
    return std::string(s_.substr(b, p_ - b));
  }
  // Whitespace, line breaks and comments (inside arrays).
  std::string take_array_space() {
    std::size_t b = p_;
    while (!eof()) {
      if (peek() == ' ' || peek() == '\t') {
        ++p_;
      } else if (at_newline()) {
        consume_newline();
      } else if (peek() == '#') {
        skip_comment();
      } else {
        break;
      }
    }
    return std::string(s_.substr(b, p_ - b));
  }

  // ---- keys ----
  std::string simple_key() {
    // Returns the decoded name, without quotes and with escapes resolved; the spelling is saved by
    // key() in raw. A quoted key may be empty, a bare one may not.
    if (peek() == '"') {
      // Without this test, three quotes would read as an empty key followed by a stray quote, and
      // the error would be harder to understand.
      if (starts("\"\"\"")) fail(p_, "multi-line strings are not allowed as keys");
      return basic_string();
    }
    if (peek() == '\'') {
      if (starts("'''")) fail(p_, "multi-line strings are not allowed as keys");
      return literal_string();
    }
    std::size_t b = p_;
    while (!eof() && is_bare_key_char(peek())) ++p_;
    if (p_ == b) {
      if (eof() || at_newline() || peek() == '=' || peek() == ' ' || peek() == '\t') fail(p_, "expected a key");
      fail(p_, std::string("invalid character in key: '") + peek() + "'");
    }
    return std::string(s_.substr(b, p_ - b));
  }
  Key key() {
    Key k;
    k.offset = p_;
    k.parts.push_back(simple_key());
    while (true) {
      // Whitespace counts as part of the key only if a dot follows; otherwise the cursor goes back
      // and the caller takes it. For "a . b = 1", raw is "a . b" and the space before the equals
      // sign goes to before_eq.
      std::size_t save = p_;
      skip_ws();
      if (peek() != '.') {
        p_ = save;
        break;
      }
      ++p_;
      skip_ws();
      k.parts.push_back(simple_key());
    }
    k.raw = std::string(s_.substr(k.offset, p_ - k.offset));
    return k;
  }

  void parse_header(Section& sec) {
    sec.offset = p_;
    std::size_t b = p_;
    ++p_;
    // The second bracket must follow at once. In "[ [a]]" the space makes this a plain header, and
    // the inner bracket is then refused as a key character.
    if (peek() == '[') {
      sec.array_of_tables = true;
      ++p_;
    }
    skip_ws();
    sec.key = key();
    skip_ws();
    if (sec.array_of_tables) {
      if (!starts("]]")) fail(p_, "expected \"]]\" to close the array-of-tables header");
      p_ += 2;
    } else {
      if (peek() != ']') fail(p_, "expected \"]\" to close the table header");
      ++p_;
    }
    // The header is kept as one slice, brackets and inner spacing included, so the spaces skipped
    // above are not lost.
    sec.header = std::string(s_.substr(b, p_ - b));
    sec.suffix = take_line_end();
  }

  // Splits a line into the pieces render_tree() writes back. "a = 1 # x" gives key "a", before_eq
  // " ", after_eq " ", value "1" and the suffix " # x" with its line break.
  void parse_entry(Entry& e) {
    e.key = key();
    e.before_eq = take_ws();
    if (peek() != '=') fail(p_, "expected \"=\" after the key");
    ++p_;
    e.after_eq = take_ws();
    value(e.value);
    e.suffix = take_line_end();
  }

  // ---- values ----
  void value(ValueNode& v) {
    v.offset = p_;
    // A value must start on the line of its key; the caller has skipped only spaces and tabs.
    if (eof() || at_newline()) fail(p_, "expected a value");
    char c = peek();
    std::size_t b = p_;
    if (c == '"' || c == '\'') {
      std::string text;
      // Triple quotes must be tried first, or they would read as an empty string followed by a
      // stray quote.
      if (starts("\"\"\"")) text = ml_basic_string();
      else if (starts("'''")) text = ml_literal_string();
      else if (c == '"') text = basic_string();
      else text = literal_string();
      v.kind = ValueKind::Scalar;
      v.scalar_kind = Kind::String;
      v.scalar = Value(std::move(text));
      v.raw = std::string(s_.substr(b, p_ - b));
      return;
    }
    if (c == '[' || c == '{') {
      // The guard lives until the nested call has returned, so the count covers everything inside
      // the brackets.
      Nested guard(*this, p_);
      return c == '[' ? array(v) : inline_table(v);
    }
    if (starts("true") || starts("false")) {
      bool t = starts("true");
      p_ += t ? 4 : 5;
      // Refuses longer words that merely begin with a boolean, such as "trueish".
      if (!eof() && is_bare_key_char(peek())) fail(b, "invalid value");
      v.scalar_kind = Kind::Boolean;
      v.scalar = Value(t);
      v.raw = std::string(s_.substr(b, p_ - b));
      return;
    }
    // The letters let inf and nan through; number() refuses other words that start with them.
    if (is_digit(c) || c == '+' || c == '-' || c == 'i' || c == 'n') return number_or_date(v);
    fail(p_, "expected a value");
  }

  // Text before an item goes to its prefix and text after it, up to the comma or bracket, to its
  // suffix. Line breaks and comments are allowed in both.
  void array(ValueNode& v) {
    v.kind = ValueKind::Array;
    ++p_;
    while (true) {
      std::string space = take_array_space();
      if (eof()) fail(p_, "unterminated array");
      if (peek() == ']') {
        ++p_;
        v.trailing = std::move(space);
        // With items already read, the bracket can be reached here only after a comma. "[1, ]"
        // therefore sets the flag and keeps the space in trailing, while "[ ]" keeps the space
        // without a comma.
        v.trailing_comma = !v.items.empty();
        return;
      }
      ArrayItem item;
      item.prefix = std::move(space);
      value(item.value);
      item.suffix = take_array_space();
      v.items.push_back(std::move(item));
      if (eof()) fail(p_, "unterminated array");
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (peek() == ']') {
        ++p_;
        return;
      }
      fail(p_, "expected \",\" or \"]\" in array");
    }
  }

  // Stays on one line: take_ws() doesn't cross line breaks, though a value inside, such as an
  // array, may span several. Whitespace before the closing brace is the suffix of the last entry;
  // trailing is filled only for an empty table.
  void inline_table(ValueNode& v) {
    v.kind = ValueKind::InlineTable;
    std::size_t open = p_;
    ++p_;
    std::string space = take_ws();
    if (peek() == '}') {
      ++p_;
      v.trailing = std::move(space);
      return;
    }
    while (true) {
      if (eof()) fail(open, "unterminated inline table");
      if (at_newline()) fail(p_, "line breaks are not allowed in inline tables");
      // Reachable only after a comma, since the empty table has returned above.
      if (peek() == '}') fail(p_, "trailing comma is not allowed in inline tables");
      InlineEntry e;
      e.prefix = std::move(space);
      e.key = key();
      e.before_eq = take_ws();
      if (peek() != '=') fail(p_, "expected \"=\" after the key");
      ++p_;
      e.after_eq = take_ws();
      if (at_newline()) fail(p_, "line breaks are not allowed in inline tables");
      value(e.value);
      e.suffix = take_ws();
      v.entries.push_back(std::move(e));
      if (eof()) fail(open, "unterminated inline table");
      if (peek() == ',') {
        ++p_;
        space = take_ws();
        continue;
      }
      if (peek() == '}') {
        ++p_;
        return;
      }
      if (at_newline()) fail(p_, "line breaks are not allowed in inline tables");
      fail(p_, "expected \",\" or \"}\" in inline table");
    }
  }

  // ---- strings ----
  void escape(std::string& out) {  // at '\\'
    // Errors point at the backslash rather than at the character that was wrong.
    std::size_t at = p_;
    ++p_;
    if (eof()) fail(at, "unterminated string");
    char e = peek();
    ++p_;
    switch (e) {
      case 'b': out += '\b'; return;
      case 't': out += '\t'; return;
      case 'n': out += '\n'; return;
      case 'f': out += '\f'; return;
      case 'r': out += '\r'; return;
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case 'u':
      case 'U': {
        int n = e == 'u' ? 4 : 8;
        std::uint32_t cp = 0;
        for (int i = 0; i < n; ++i) {
          // At the end of the text peek() gives '\0', which is not a hex digit, so a cut-off
          // escape fails here instead of running past the end.
          char h = peek();
          if (!is_hex(h)) fail(at, std::string("invalid \\") + e + " escape: expected " + std::to_string(n) + " hexadecimal digits");
          // Setting bit 0x20 turns A-F into a-f. Eight digits fill 32 bits exactly, so cp can't
          // overflow.
          cp = cp * 16 + static_cast<std::uint32_t>(is_digit(h) ? h - '0' : (h | 0x20) - 'a' + 10);
          ++p_;
        }
        // Also the guarantee append_utf8() relies on.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
          fail(at, "escape is not a Unicode scalar value");
        append_utf8(out, cp);
        return;
      }
      default:
        fail(at, std::string("invalid escape sequence \\") + e);
    }
  }
  std::string basic_string() {  // at '"'
    std::size_t open = p_;
    ++p_;
    std::string out;
    while (true) {
      // Reported at the opening quote, because the place where the quote was forgotten can't be
      // known.
      if (eof() || at_newline() || peek() == '\n') fail(open, "unterminated string");
      char c = peek();
      if (c == '"') {
        ++p_;
        return out;
      }
      if (c == '\\') {
        escape(out);
        continue;
      }
      if (is_control(static_cast<unsigned char>(c))) fail(p_, "control character in string");
      out += c;
      ++p_;
    }
  }
  std::string literal_string() {  // at '\''
    std::size_t open = p_;
    ++p_;
    std::size_t b = p_;
    while (true) {
      if (eof() || at_newline() || peek() == '\n') fail(open, "unterminated string");
      char c = peek();
      if (c == '\'') {
        // No escapes here: a backslash is an ordinary character, so the value is a plain slice of
        // the source.
        std::string out(s_.substr(b, p_ - b));
        ++p_;
        return out;
      }
      if (is_control(static_cast<unsigned char>(c))) fail(p_, "control character in string");
      ++p_;
    }
  }
  // The closing delimiter of a multi-line string may be preceded by up to two quote characters.
  bool ml_close(char q, std::string& out) {
    // Fewer than three quotes are content; the caller then copies them one at a time.
    if (!(peek() == q && peek(1) == q && peek(2) == q)) return false;
    std::size_t n = 3;
    while (peek(n) == q) ++n;
    // Three quotes close the string and the ones before them belong to the text: a run of five
    // adds two quotes to out, a run of six is refused.
    if (n > 5) fail(p_, "too many quotes at the end of a multi-line string");
    out.append(n - 3, q);
    p_ += n;
    return true;
  }
  // A line break right after the opening delimiter is not part of the value.
  void skip_first_newline() {
    if (at_newline()) consume_newline();
  }
  std::string ml_basic_string() {
    std::size_t open = p_;
    p_ += 3;
    skip_first_newline();
    std::string out;
    while (true) {
      if (eof()) fail(open, "unterminated multi-line string");
      if (ml_close('"', out)) return out;
      char c = peek();
      if (c == '\\') {
        // A backslash at the end of a line drops it and the whitespace that follows.
        std::size_t q = p_ + 1;
        while (q < s_.size() && (s_[q] == ' ' || s_[q] == '\t')) ++q;
        // Looks ahead with q and moves p_ only when a line break really follows. A backslash
        // followed by a space and more text falls through to escape(), which refuses it.
        if (q < s_.size() && (s_[q] == '\n' || (s_[q] == '\r' && q + 1 < s_.size() && s_[q + 1] == '\n'))) {
          p_ = q;
          // Skips blank lines and the next line's indentation as well, up to the first other
          // character or the end of the text.
          while (!eof() && (peek() == ' ' || peek() == '\t' || at_newline())) {
            if (at_newline()) consume_newline();
            else ++p_;
          }
          continue;
        }
        escape(out);
        continue;
      }
      if (at_newline()) {
        // CRLF becomes a single '\n' in the value; the raw text keeps the original bytes.
        consume_newline();
        out += '\n';
        continue;
      }
      if (is_control(static_cast<unsigned char>(c)))
        fail(p_, c == '\r' ? "carriage return without line feed" : "control character in string");
      out += c;
      ++p_;
    }
  }
  std::string ml_literal_string() {
    std::size_t open = p_;
    p_ += 3;
    skip_first_newline();
    std::string out;
    while (true) {
      if (eof()) fail(open, "unterminated multi-line string");
      if (ml_close('\'', out)) return out;
      if (at_newline()) {
        consume_newline();
        out += '\n';
        continue;
      }
      char c = peek();
      if (is_control(static_cast<unsigned char>(c)))
        fail(p_, c == '\r' ? "carriage return without line feed" : "control character in string");
      out += c;
      ++p_;
    }
  }

  // ---- numbers and dates ----
  static bool token_char(char c) { return is_bare_key_char(c) || c == '+' || c == '.' || c == ':'; }

  // Takes the longest run of characters that could belong to a number or date, then decides by
  // shape which one it is. Taking the whole run means "12abc" is refused as one bad number instead
  // of leaving "abc" behind.
  void number_or_date(ValueNode& v) {
    std::size_t b = p_;
    while (!eof() && token_char(peek())) ++p_;
    std::string_view tok = s_.substr(b, p_ - b);
    // "1979-05-27 07:32:00": a date followed by a space and a time is one value.
    if (tok.size() == 10 && tok[4] == '-' && peek() == ' ' && is_digit(peek(1)) && is_digit(peek(2)) &&
        peek(3) == ':') {
      ++p_;
      while (!eof() && token_char(peek())) ++p_;
      tok = s_.substr(b, p_ - b);
    }
    v.kind = ValueKind::Scalar;
    v.raw = std::string(tok);
    // Two digits and a colon mean a time, four digits and a dash mean a date. This must be settled
    // before number(), which would refuse the dashes and colons.
    bool datey = (tok.size() >= 3 && is_digit(tok[0]) && is_digit(tok[1]) && tok[2] == ':') ||
                 (tok.size() >= 5 && is_digit(tok[0]) && is_digit(tok[1]) && is_digit(tok[2]) &&
                  is_digit(tok[3]) && tok[4] == '-');
    if (datey) return date_time(v, tok, b);
    number(v, tok, b);
  }

  // digits with single underscores between them; returns them without underscores
  static bool digits(std::string_view s, bool (*ok)(char), std::string& out) {
    // First and last character must be digits, which also keeps s[i - 1] and s[i + 1] below within
    // bounds. "1_000" gives "1000"; "1__0" and "_1" are refused. On failure out may hold part of
    // the digits.
    if (s.empty() || !ok(s.front()) || !ok(s.back())) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '_') {
        if (!ok(s[i + 1]) || !ok(s[i - 1])) return false;
        continue;
      }
      if (!ok(s[i])) return false;
      out += s[i];
    }
    return true;
  }

  void number(ValueNode& v, std::string_view tok, std::size_t at) {
    std::string_view body = tok;
    bool neg = false;
    bool signed_ = false;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
      neg = body[0] == '-';
      signed_ = true;
      body.remove_prefix(1);
    }
    // The sign was removed above, so signed spellings such as "+inf" and "-nan" match too.
    if (body == "inf" || body == "nan") {
      v.scalar_kind = Kind::Float;
      double d = body == "inf" ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
      v.scalar = Value(neg ? -d : d);
      return;
    }
    // A bare "0x" has no digits and falls through to the decimal branch, where it fails. The
    // prefix letters are lower case only.
    if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o' || body[1] == 'b')) {
      if (signed_) fail(at, "a sign is not allowed on hexadecimal, octal or binary integers");
      int base = body[1] == 'x' ? 16 : body[1] == 'o' ? 8 : 2;
      bool (*ok)(char) = base == 16 ? +[](char c) { return is_hex(c); }
                         : base == 8 ? +[](char c) { return c >= '0' && c <= '7'; }
                                     : +[](char c) { return c == '0' || c == '1'; };
      std::string clean;
      if (!digits(body.substr(2), ok, clean)) fail(at, "invalid integer");
      std::uint64_t u = 0;
      auto r = std::from_chars(clean.data(), clean.data() + clean.size(), u, base);
      // Read as unsigned and then compared with the signed maximum: 0x7FFFFFFFFFFFFFFF is
      // accepted, 0x8000000000000000 is out of range rather than turning negative.
      if (r.ec != std::errc() || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        fail(at, "integer out of range");
      v.scalar_kind = Kind::Integer;
      v.scalar = Value(static_cast<std::int64_t>(u));
      return;
    }
    // Decimal integer or float: int part, optional fraction, optional exponent.
    std::size_t end_int = body.find_first_of(".eE");
    std::string_view ip = body.substr(0, end_int);
    // The minus sign is parsed together with the digits, because -9223372036854775808 fits in 64
    // bits while its positive counterpart does not. A plus sign is left out, as from_chars does
    // not accept a leading one.
    std::string clean = neg ? "-" : "";
    auto dec = +[](char c) { return is_digit(c); };
    if (!digits(ip, dec, clean)) fail(at, "invalid number");
    // Applies to floats too: "0" and "0.5" pass, "007" and "01.5" don't.
    if (ip.size() > 1 && ip[0] == '0') fail(at, "leading zeros are not allowed");
    if (end_int == std::string_view::npos) {
      std::int64_t i = 0;
      auto r = std::from_chars(clean.data(), clean.data() + clean.size(), i);
      if (r.ec != std::errc()) fail(at, "integer out of range");
      v.scalar_kind = Kind::Integer;
      v.scalar = Value(i);
      return;
    }
    std::string_view rest = body.substr(end_int);
    if (rest[0] == '.') {
      std::size_t e = rest.find_first_of("eE");
      // For ".25e3", e is 3 and the fraction is the two characters "25". "1." and "1.e5" give an
      // empty fraction, which digits() refuses.
      std::string_view frac = rest.substr(1, e == std::string_view::npos ? std::string_view::npos : e - 1);
      clean += '.';
      if (!digits(frac, dec, clean)) fail(at, "invalid float: expected digits after the decimal point");
      rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e);
    }
    if (!rest.empty()) {  // at 'e' or 'E'
      // clean is now a spelling from_chars can read: "-1_000.5E+3" becomes "-1000.5e+3". Leading
      // zeros are allowed in the exponent.
      clean += 'e';
      std::string_view ex = rest.substr(1);
      if (!ex.empty() && (ex[0] == '+' || ex[0] == '-')) {
        clean += ex[0];
        ex.remove_prefix(1);
      }
      if (!digits(ex, dec, clean)) fail(at, "invalid float exponent");
    }
    double d = 0;
    auto r = std::from_chars(clean.data(), clean.data() + clean.size(), d);
    if (r.ptr != clean.data() + clean.size()) fail(at, "invalid float");
    if (r.ec == std::errc::result_out_of_range) {
      // Too small to represent reads as zero, as in other readers; too large is refused.
      if (clean.find("e-") == std::string::npos) fail(at, "float out of range");
      // The sign survives: -1e-400 reads as -0.0.
      d = neg ? -0.0 : 0.0;
    }
    v.scalar_kind = Kind::Float;
    v.scalar = Value(d);
  }

  // Returns -1 unless two digits stand at i, including when the text is too short, so callers can
  // test several fields at once.
  static int two(std::string_view s, std::size_t i) {
    if (i + 2 > s.size() || !is_digit(s[i]) || !is_digit(s[i + 1])) return -1;
    return (s[i] - '0') * 10 + (s[i + 1] - '0');
  }

  // HH:MM:SS(.fraction)? starting at i; returns the end
  std::size_t time_part(std::string_view t, std::size_t i, Time& out, std::size_t at) {
    // A missing colon also yields -1. For "07:32" the seconds are -1, so a time without seconds is
    // refused.
    int h = two(t, i), m = i + 2 < t.size() && t[i + 2] == ':' ? two(t, i + 3) : -1;
    int s = i + 5 < t.size() && t[i + 5] == ':' ? two(t, i + 6) : -1;
    if (h < 0 || m < 0 || s < 0) fail(at, "invalid time: expected HH:MM:SS");
    // Second 60 is refused, so a leap second can't be written.
    if (h > 23 || m > 59 || s > 59) fail(at, "invalid time: out of range");
    out = Time{h, m, s, 0};
    i += 8;
    if (i < t.size() && t[i] == '.') {
      ++i;
      std::size_t b = i;
      std::uint32_t ns = 0;
      int n = 0;
      while (i < t.size() && is_digit(t[i])) {
        // Digits after the ninth are read but dropped, not rounded. This also keeps ns below one
        // billion, well within 32 bits.
        if (n < 9) {
          ns = ns * 10 + static_cast<std::uint32_t>(t[i] - '0');
          ++n;
        }
        ++i;
      }
      if (i == b) fail(at, "invalid time: expected digits after the decimal point");
      // Scales a short fraction to nanoseconds: ".123" is 123 and becomes 123000000.
      while (n < 9) {
        ns *= 10;
        ++n;
      }
      out.nanosecond = ns;
    }
    return i;
  }

  // Tells the four date and time kinds apart by how much of the token is present. The whole token
  // must be used up; leftover characters are an error.
  void date_time(ValueNode& v, std::string_view t, std::size_t at) {
    DateTime dt;
    if (t.size() >= 3 && t[2] == ':') {
      Time tm;
      // A time without a date can't carry an offset: "07:32:00Z" stops at the Z and is refused.
      if (time_part(t, 0, tm, at) != t.size()) fail(at, "invalid time");
      dt.time = tm;
      v.scalar_kind = Kind::LocalTime;
      v.scalar = Value(dt);
      return;
    }
    if (t.size() < 10 || t[4] != '-' || t[7] != '-') fail(at, "invalid date: expected YYYY-MM-DD");
    int y = 0;
    // The four characters are known to be digits from the test in number_or_date().
    for (int k = 0; k < 4; ++k) y = y * 10 + (t[k] - '0');
    int mo = two(t, 5), d = two(t, 8);
    if (mo < 0 || d < 0) fail(at, "invalid date: expected YYYY-MM-DD");
    // The month is tested first because days_in_month() indexes a table with it. 2023-02-29 is
    // refused, 2024-02-29 is accepted.
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo)) fail(at, "invalid date: out of range");
    dt.date = Date{y, mo, d};
    if (t.size() == 10) {
      v.scalar_kind = Kind::LocalDate;
      v.scalar = Value(dt);
      return;
    }
    // The space form gets here only because number_or_date() joined the two halves into one token.
    if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') fail(at, "invalid date-time");
    Time tm;
    std::size_t i = time_part(t, 11, tm, at);
    dt.time = tm;
    if (i == t.size()) {
      v.scalar_kind = Kind::LocalDateTime;
      v.scalar = Value(dt);
      return;
    }
    if ((t[i] == 'Z' || t[i] == 'z') && i + 1 == t.size()) {
      dt.offset_minutes = 0;
    } else if ((t[i] == '+' || t[i] == '-') && i + 6 == t.size() && t[i + 3] == ':') {
      // The length test above fixes the form to a sign and HH:MM. "-07:30" gives -(7 * 60 + 30) =
      // -450 minutes.
      int oh = two(t, i + 1), om = two(t, i + 4);
      if (oh < 0 || om < 0 || oh > 23 || om > 59) fail(at, "invalid date-time offset");
      dt.offset_minutes = (t[i] == '-' ? -1 : 1) * (oh * 60 + om);
    } else {
      fail(at, "invalid date-time offset");
    }
    v.scalar_kind = Kind::OffsetDateTime;
    v.scalar = Value(dt);
  }
};

}  // namespace


// Throws SyntaxFailure on bad input. The tree does not refer to text afterwards.
Tree parse_tree(std::string_view text) { return Parser(text).run(); }

// Appends the source form of a value to out, in the order the parser cut it up. Scalars are
// written from raw, so changing only the decoded scalar of a node would not show in the output.
void render_value(const ValueNode& v, std::string& out) {
  switch (v.kind) {
    case ValueKind::Scalar:
      out += v.raw;
      return;
    case ValueKind::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        const auto& it = v.items[i];
        out += it.prefix;
        render_value(it.value, out);
        out += it.suffix;
        // Commas are not stored as text but derived from the position. The flag adds the one after
        // the last item, so "[1, 2,]" comes back unchanged.
        if (i + 1 < v.items.size() || v.trailing_comma) out += ',';
      }
      out += v.trailing;
      out += ']';
      return;
    case ValueKind::InlineTable:
      out += '{';
      for (std::size_t i = 0; i < v.entries.size(); ++i) {
        const auto& e = v.entries[i];
        out += e.prefix;
        out += e.key.raw;
        out += e.before_eq;
        out += '=';
        out += e.after_eq;
        render_value(e.value, out);
        out += e.suffix;
        if (i + 1 < v.entries.size()) out += ',';
      }
      out += v.trailing;
      out += '}';
      return;
  }
}

void render_tree(const Tree& tree, std::string& out) {
  out += tree.bom;
  for (const auto& sec : tree.sections) {
    // The root has no header to write. Comments at the top of a file are in the prefix of the
    // first key or header, or in trailing if there is neither.
    if (!sec.is_root) {
      out += sec.prefix;
      out += sec.header;
      out += sec.suffix;
    }
    for (const auto& e : sec.entries) {
      out += e.prefix;
      out += e.key.raw;
      out += e.before_eq;
      out += '=';
      out += e.after_eq;
      render_value(e.value, out);
      out += e.suffix;
    }
  }
  out += tree.trailing;
}

// Builds a node for a new value, with spacing chosen here since there is no source text: "[1, 2]",
// "{ a = 1 }", "[]" and "{}". Nested values are built the same way, so tables inside come out in
// inline form.
ValueNode make_value_node(const Value& value) {
  ValueNode n;
  switch (value.type()) {
    case Value::Type::Array: {
      n.kind = ValueKind::Array;
      const auto& a = *value.as_array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        ArrayItem item;
        item.prefix = i == 0 ? "" : " ";
        item.value = make_value_node(a[i]);
        n.items.push_back(std::move(item));
      }
      return n;
    }
    case Value::Type::Table: {
      n.kind = ValueKind::InlineTable;
      const auto& t = *value.as_table();
      for (const auto& [k, v] : t) {
        InlineEntry e;
        e.prefix = " ";
        e.key.raw = key_to_toml(k);
        // One part even if the name contains a dot; the quoting in raw must keep it a single key
        // when the text is read again.
        e.key.parts = {k};
        e.before_eq = " ";
        e.after_eq = " ";
        e.value = make_value_node(v);
        n.entries.push_back(std::move(e));
      }
      // The space before the closing brace goes to trailing here, while the parser would store it
      // as the last entry's suffix. Both render to the same bytes.
      if (!t.empty()) n.trailing = " ";
      return n;
    }
    default:
      n.kind = ValueKind::Scalar;
      n.scalar_kind = kind_of(value);
      n.scalar = value;
      // Both forms are filled in: scalar for reading the value, raw for rendering it.
      n.raw = to_toml(value);
      return n;
  }
}

}  // namespace tovel::toml::syntax
