/*
 * Turns chord text into strokes, and strokes back into either a canonical spelling or a label for
 * people. parse_chord cuts the text at white space and hands each token to parse_stroke, which
 * reads the pieces before the last plus as modifiers and the last piece as the key. The first
 * error ends the parse and comes back through std::expected, so no partial sequence is returned.
 * Collision checks and the platform reading work on parsed strokes and reduce physical key codes
 * to the key their character gives. The key tables are compile-time constants and there is no
 * mutable shared state.
 */
#include "components/keymap/chord.hpp"

#include <array>
#include <charconv>

#include "components/unicode/unicode.hpp"
#include "components/unicode/ascii.hpp"

namespace tovel::keymap {

namespace {

// Several spellings may share a key. Parsing accepts each of them, while key_text writes the first
// match, so swapping "escape" and "esc" in the table would change the canonical text.
struct NamedForm {
  std::string_view text;
  NamedKey key;
};

// Every written form; the first of each key is its canonical one.
constexpr std::array<NamedForm, 20> kNamedForms = {{
    {"enter", NamedKey::Enter},         {"return", NamedKey::Enter},    {"tab", NamedKey::Tab},
    {"escape", NamedKey::Escape},       {"esc", NamedKey::Escape},      {"space", NamedKey::Space},
    {"backspace", NamedKey::Backspace}, {"delete", NamedKey::Delete},   {"del", NamedKey::Delete},
    {"up", NamedKey::Up},               {"down", NamedKey::Down},       {"left", NamedKey::Left},
    {"right", NamedKey::Right},         {"home", NamedKey::Home},       {"end", NamedKey::End},
    {"pageup", NamedKey::PageUp},       {"pagedown", NamedKey::PageDown}, {"minus", NamedKey::Minus},
    {"equals", NamedKey::Equals},       {"backslash", NamedKey::Backslash},
}};

// Indexed by the NamedKey value, so the order must follow the enum. Function has value 17 and no
// entry here; key_label answers it before reading this array.
constexpr std::array<std::string_view, 17> kNamedLabels = {
    "Enter", "Tab", "Esc",    "Space", "Backspace", "Delete", "Up", "Down", "Left",
    "Right", "Home", "End", "PageUp", "PageDown", "-",         "=",  "\\"};

// A parsed key stores only its position in the table below ("KeyA" is 0, "Period" is 45), so
// moving an entry changes what an existing code means.
struct KeyCode {
  std::string_view name;
  char32_t character;
};

// The physical keys of the printable characters.
constexpr std::array<KeyCode, 47> kKeyCodes = {{
    {"KeyA", 'a'},       {"KeyB", 'b'},         {"KeyC", 'c'},         {"KeyD", 'd'},      {"KeyE", 'e'},
    {"KeyF", 'f'},       {"KeyG", 'g'},         {"KeyH", 'h'},         {"KeyI", 'i'},      {"KeyJ", 'j'},
    {"KeyK", 'k'},       {"KeyL", 'l'},         {"KeyM", 'm'},         {"KeyN", 'n'},      {"KeyO", 'o'},
    {"KeyP", 'p'},       {"KeyQ", 'q'},         {"KeyR", 'r'},         {"KeyS", 's'},      {"KeyT", 't'},
    {"KeyU", 'u'},       {"KeyV", 'v'},         {"KeyW", 'w'},         {"KeyX", 'x'},      {"KeyY", 'y'},
    {"KeyZ", 'z'},       {"Digit0", '0'},       {"Digit1", '1'},       {"Digit2", '2'},    {"Digit3", '3'},
    {"Digit4", '4'},     {"Digit5", '5'},       {"Digit6", '6'},       {"Digit7", '7'},    {"Digit8", '8'},
    {"Digit9", '9'},     {"Backquote", '`'},    {"Minus", '-'},        {"Equal", '='},     {"BracketLeft", '['},
    {"BracketRight", ']'}, {"Backslash", '\\'}, {"Semicolon", ';'},    {"Quote", '\''},    {"Comma", ','},
    {"Period", '.'},     {"Slash", '/'},
}};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }


std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = unicode::decode_utf8(text, i);
    out.push_back(d.cp);
    i += d.len;
  }
  return out;
}

std::string utf8(char32_t c) {
  std::string out;
  unicode::append_utf8(out, c);
  return out;
}

// The one character of `text`, when it holds exactly one.
std::optional<char32_t> single_character(std::string_view text) {
  const auto cps = code_points(text);
  if (cps.size() != 1) return std::nullopt;
  return cps.front();
}

// The key a character written alone gives.
ChordKey character_rule(char32_t c) {
  // These characters become named keys, so "-" and "minus" parse to equal strokes and both are
  // written back as "minus".
  switch (c) {
    case U' ': return ChordKey::of_named(NamedKey::Space);
    case U'-':
    case U'_': return ChordKey::of_named(NamedKey::Minus);
    case U'=':
    case U'+': return ChordKey::of_named(NamedKey::Equals);
    case U'\\':
    case U'|': return ChordKey::of_named(NamedKey::Backslash);
    default: break;
  }
  if (auto lower = single_character(unicode::to_lower_full(utf8(c)))) return ChordKey::of_character(*lower);
  return ChordKey::of_character(c);
}

// "f" and n from 1 to 12 without leading zeros.
std::optional<std::uint8_t> function_number(std::string_view piece) {
  // A lone "f" is the letter and is left for character_rule.
  if (piece.size() < 2 || piece.front() != 'f') return std::nullopt;
  const std::string_view digits = piece.substr(1);
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint8_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // "f256" does not fit the eight-bit number and ends here; "f13" fits and is turned away by the
  // range check.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (n < 1 || n > 12) return std::nullopt;
  // Writing the number back catches leading zeros: "f01" reads as 1, and "1" is not "01".
  if (digits != std::to_string(n)) return std::nullopt;
  return n;
}

std::expected<ChordKey, ChordError> parse_key(std::string_view piece) {
  const auto cps = code_points(piece);
  // Something must stand between the brackets, so a lone "[" goes on to be read as a character and
  // "[]" ends as an unknown key.
  if (cps.size() > 2 && piece.front() == '[' && piece.back() == ']') {
    const std::string_view inner = piece.substr(1, piece.size() - 2);
    for (std::size_t i = 0; i < kKeyCodes.size(); ++i)
      if (ascii_iequal(inner, kKeyCodes[i].name)) return ChordKey::of_code(static_cast<std::uint8_t>(i));
    // A bracketed piece does not fall through to the other forms: "[enter]" is an error, not the
    // Enter key.
    return std::unexpected(ChordError{ChordError::Kind::ScanCodeReserved, {}});
  }
  for (const NamedForm& form : kNamedForms)
    if (piece == form.text) return ChordKey::of_named(form.key);
  if (auto n = function_number(piece)) return ChordKey::of_function(*n);
  if (cps.size() == 1) return character_rule(cps.front());
  return std::unexpected(ChordError{ChordError::Kind::UnknownKey, std::string(piece)});
}

std::string key_text(const ChordKey& key) {
  switch (key.form) {
    case ChordKey::Form::Character: return utf8(key.character);
    case ChordKey::Form::Code: {
      std::string out = "[";
      // The table holds mixed-case names while parsed text is lower-cased, so the canonical
      // spelling is lower case: code 45 is written "[period]".
      for (const char c : kKeyCodes[key.code].name) out.push_back(ascii_lower(c));
      return out + "]";
    }
    case ChordKey::Form::Named: break;
  }
  if (key.named == NamedKey::Function) return "f" + std::to_string(key.function);
  for (const NamedForm& form : kNamedForms)
    if (form.key == key.named) return std::string(form.text);
  return {};
}

// Upper case when that is one character that lower-cases back to the character's own lower case.
std::string display_form(char32_t c) {
  const std::string own = utf8(c);
  const std::string upper = unicode::to_upper_full(own);
  // "ß", whose full upper case is the two letters "SS", keeps its own form; so does the dotless
  // "ı", because its capital "I" lower-cases to a dotted "i".
  if (single_character(upper) && unicode::to_lower_full(upper) == unicode::to_lower_full(own)) return upper;
  return own;
}

std::string key_label(const ChordKey& key) {
  switch (key.form) {
    case ChordKey::Form::Character: return display_form(key.character);
    case ChordKey::Form::Code: return display_form(kKeyCodes[key.code].character);
    case ChordKey::Form::Named: break;
  }
  if (key.named == NamedKey::Function) return "F" + std::to_string(key.function);
  return std::string(kNamedLabels[static_cast<std::size_t>(key.named)]);
}

// Uses the same rule as parsing, so "[comma]" compares equal to "," and "[backslash]" to the named
// Backslash key.
ChordKey comparable_key(const ChordKey& key) {
  if (key.form == ChordKey::Form::Code) return character_rule(kKeyCodes[key.code].character);
  return key;
}

std::string stroke_label(const Chord& chord) {
  std::string out;
  // mod and ctrl share one "Ctrl+", so "mod+z" and "ctrl+z" get the same label although they are
  // different strokes.
  if (chord.mod || chord.ctrl) out += "Ctrl+";
  if (chord.alt) out += "Alt+";
  if (chord.shift) out += "Shift+";
  if (chord.meta) out += "Super+";
  return out + key_label(chord.key);
}

}  // namespace

std::expected<Chord, ChordError> parse_stroke(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  if (trimmed.empty()) return std::unexpected(ChordError{ChordError::Kind::Empty, {}});
  // The pieces below are views into this string, so it must outlive them; errors copy their token
  // out.
  const std::string lowered = unicode::to_lower_full(trimmed);

  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t plus = lowered.find('+', start);
    if (plus == std::string::npos) {
      // After a trailing plus, start equals the length and this piece is empty: "mod+" gives "mod"
      // and "", which is reported below as MissingKey.
      pieces.push_back(std::string_view(lowered).substr(start));
      break;
    }
    pieces.push_back(std::string_view(lowered).substr(start, plus - start));
    start = plus + 1;
  }

  Chord chord;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    // Empty here means a leading plus or two in a row. The plus sign therefore cannot be written
    // as a key: "ctrl++" stops at this check, while "ctrl+equals" parses.
    if (piece.empty()) return std::unexpected(ChordError{ChordError::Kind::MissingKey, {}});
    bool* flag = piece == "mod"     ? &chord.mod
                 : piece == "ctrl"  ? &chord.ctrl
                 : piece == "alt"   ? &chord.alt
                 : piece == "shift" ? &chord.shift
                 : piece == "meta"  ? &chord.meta
                                    : nullptr;
    if (!flag) return std::unexpected(ChordError{ChordError::Kind::UnknownModifier, std::string(piece)});
    if (*flag) return std::unexpected(ChordError{ChordError::Kind::DuplicateModifier, std::string(piece)});
    *flag = true;
  }
  // A modifier name standing alone is read as the key, so "ctrl" gives UnknownKey with that token,
  // not MissingKey.
  const std::string_view last = pieces.back();
  if (last.empty()) return std::unexpected(ChordError{ChordError::Kind::MissingKey, {}});
  auto key = parse_key(last);
  if (!key) return std::unexpected(std::move(key.error()));
  chord.key = *key;

  // Only the Character form is limited: "shift+1" is refused, while "shift+[digit1]",
  // "shift+minus" and "shift+f10" pass.
  if (chord.shift && chord.key.form == ChordKey::Form::Character) {
    const char32_t c = chord.key.character;
    const bool ascii_letter = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    if (!ascii_letter && !(c >= 0xAA && unicode::is_alphabetic(c))) {
      return std::unexpected(ChordError{ChordError::Kind::ShiftNotComposable, {}});
    }
  }
  // Comes after the key is parsed, so "mod+ctrl+foo" reports the unknown key instead. ctrl
  // together with meta is allowed.
  if (chord.mod && (chord.ctrl || chord.meta)) {
    return std::unexpected(ChordError{ChordError::Kind::RedundantModifier, {}});
  }
  return chord;
}

// White space is split before plus signs are looked at, so "ctrl + k" is three tokens and fails at
// the first one.
std::expected<ChordSequence, ChordError> parse_chord(std::string_view text) {
  ChordSequence sequence;
  bool any = false;
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip a run of white space, then take the token up to the next one.
    while (i < text.size()) {
      const auto d = unicode::decode_utf8(text, i);
      if (!unicode::is_white_space(d.cp)) break;
      i += d.len;
    }
    const std::size_t start = i;
    while (i < text.size()) {
      const auto d = unicode::decode_utf8(text, i);
      if (unicode::is_white_space(d.cp)) break;
      i += d.len;
    }
    // Only trailing white space was left. Without this stop, the empty token would make
    // parse_stroke report Empty for a valid chord.
    if (i == start) break;
    any = true;
    auto stroke = parse_stroke(text.substr(start, i - start));
    if (!stroke) return std::unexpected(std::move(stroke.error()));
    sequence.push_back(*stroke);
  }
  if (!any) return std::unexpected(ChordError{ChordError::Kind::Empty, {}});
  return sequence;
}

// The modifier order is fixed, whatever was typed: "Shift+Mod+Esc" comes back as
// "mod+shift+escape".
std::string format_stroke(const Chord& chord) {
  std::string out;
  if (chord.mod) out += "mod+";
  if (chord.ctrl) out += "ctrl+";
  if (chord.alt) out += "alt+";
  if (chord.shift) out += "shift+";
  if (chord.meta) out += "meta+";
  return out + key_text(chord.key);
}

std::string format_chord(const ChordSequence& sequence) {
  std::string out;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    if (i > 0) out += ' ';
    out += format_stroke(sequence[i]);
  }
  return out;
}

std::string shown_label(const ChordSequence& sequence) {
  std::string out;
  for (std::size_t i = 0; i < sequence.size(); ++i) {
    if (i > 0) out += ' ';
    out += stroke_label(sequence[i]);
  }
  return out;
}

std::string shown_label(std::string_view text) {
  auto sequence = parse_chord(text);
  if (!sequence) return std::string(text);
  return shown_label(*sequence);
}

// Two strokes collide when they are the same with mod read as ctrl in both, or with mod read as
// meta in both. "mod+z" collides with "ctrl+z" and with "meta+z", yet those two do not collide
// with each other, so collisions cannot be used to sort chords into groups.
bool chords_collide(const Chord& a, const Chord& b) {
  if (a.alt != b.alt || a.shift != b.shift) return false;
  if (comparable_key(a.key) != comparable_key(b.key)) return false;
  // The other modifier must still match by itself: "mod+z" and "ctrl+meta+z" differ in meta here
  // and in ctrl on the next line, so they do not collide.
  const bool as_ctrl = (a.mod || a.ctrl) == (b.mod || b.ctrl) && a.meta == b.meta;
  const bool as_meta = (a.mod || a.meta) == (b.mod || b.meta) && a.ctrl == b.ctrl;
  return as_ctrl || as_meta;
}

// Unlike chords_collide this settles on ctrl, so results can be compared with ==: "mod+[comma]"
// and "mod+," both become ctrl with the character ",".
Chord platform_reading(const Chord& chord) {
  Chord out = chord;
  out.key = comparable_key(chord.key);
  if (out.mod) {
    out.mod = false;
    out.ctrl = true;
  }
  return out;
}

std::string_view chord_error_kind_name(ChordError::Kind kind) {
  switch (kind) {
    case ChordError::Kind::Empty: return "empty";
    case ChordError::Kind::UnknownModifier: return "unknown_modifier";
    case ChordError::Kind::UnknownKey: return "unknown_key";
    case ChordError::Kind::DuplicateModifier: return "duplicate_modifier";
    case ChordError::Kind::MissingKey: return "missing_key";
    case ChordError::Kind::ShiftNotComposable: return "shift_not_composable";
    case ChordError::Kind::ScanCodeReserved: return "scan_code_reserved";
    case ChordError::Kind::RedundantModifier: return "redundant_modifier";
  }
  // Reached only by a value outside the listed kinds.
  return "empty";
}

// Must agree with the errors that parse_stroke and parse_key build with a token, and with the
// messages that quote it in format_chord_error.
bool chord_error_has_token(ChordError::Kind kind) {
  return kind == ChordError::Kind::UnknownModifier || kind == ChordError::Kind::UnknownKey ||
         kind == ChordError::Kind::DuplicateModifier;
}

std::string format_chord_error(const ChordError& error) {
  switch (error.kind) {
    case ChordError::Kind::Empty: return "empty chord";
    case ChordError::Kind::UnknownModifier: return "unknown modifier `" + error.token + "`";
    case ChordError::Kind::UnknownKey: return "unknown key `" + error.token + "`";
    case ChordError::Kind::DuplicateModifier: return "repeated modifier `" + error.token + "`";
    case ChordError::Kind::MissingKey: return "modifiers with no key";
    case ChordError::Kind::ShiftNotComposable: return "shift composes only with letters and named keys";
    case ChordError::Kind::ScanCodeReserved: return "bracketed spellings cover only the printable keys";
    case ChordError::Kind::RedundantModifier: return "`mod` is already ctrl or meta \u2014 write one of them, not both";
  }
  return {};
}

}  // namespace tovel::keymap
