// Chord strings: one key press with its modifiers ("mod+shift+z"), or several presses separated by
// white space. Parsing gives strokes; the canonical text is what the configuration file receives;
// the label is what the user sees on this platform, where `mod` is Ctrl.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovel::keymap {

enum class NamedKey : std::uint8_t {
  Enter,
  Tab,
  Escape,
  Space,
  Backspace,
  Delete,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Minus,
  Equals,
  Backslash,
  Function,  // F1 to F12, numbered by `ChordKey::function`
};

// A character, a named key, or the code of a physical printable key ("[period]"). Fields that do
// not belong to the form stay zero, so equality is field by field.
struct ChordKey {
  enum class Form : std::uint8_t { Character, Named, Code };
  Form form = Form::Character;
  char32_t character = 0;
  NamedKey named = NamedKey::Enter;
  std::uint8_t function = 0;
  std::uint8_t code = 0;  // index into the 47 key codes

  static ChordKey of_character(char32_t c) { return {Form::Character, c, NamedKey::Enter, 0, 0}; }
  static ChordKey of_named(NamedKey k) { return {Form::Named, 0, k, 0, 0}; }
  static ChordKey of_function(std::uint8_t n) { return {Form::Named, 0, NamedKey::Function, n, 0}; }
  static ChordKey of_code(std::uint8_t index) { return {Form::Code, 0, NamedKey::Enter, 0, index}; }
  friend bool operator==(const ChordKey&, const ChordKey&) = default;
};

// One stroke. `mod` is the platform's primary modifier: it meets either ctrl or meta, and a parsed
// stroke never has it together with either.
struct Chord {
  ChordKey key;
  bool mod = false;
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  friend bool operator==(const Chord&, const Chord&) = default;
};

// A non-empty list of strokes in the order they are pressed. Equality is stroke by stroke, a key
// code equal only to the same key code.
using ChordSequence = std::vector<Chord>;

struct ChordError {
  enum class Kind : std::uint8_t {
    Empty,
    UnknownModifier,
    UnknownKey,
    DuplicateModifier,
    MissingKey,
    ShiftNotComposable,
    ScanCodeReserved,
    RedundantModifier,
  };
  Kind kind;
  std::string token;  // for the three kinds that name the offending piece: trimmed and lower-cased
  friend bool operator==(const ChordError&, const ChordError&) = default;
};

std::expected<ChordSequence, ChordError> parse_chord(std::string_view text);
std::expected<Chord, ChordError> parse_stroke(std::string_view text);

std::string format_stroke(const Chord& chord);
std::string format_chord(const ChordSequence& sequence);

std::string shown_label(const ChordSequence& sequence);
// The label of a chord string; a string that does not parse is shown as it is.
std::string shown_label(std::string_view text);

bool chords_collide(const Chord& a, const Chord& b);

// The stroke as this platform reads it: `mod` as ctrl and a key code as the key its character gives.
// Two sequences whose strokes read the same are shown once.
Chord platform_reading(const Chord& chord);

std::string format_chord_error(const ChordError& error);
std::string_view chord_error_kind_name(ChordError::Kind kind);
// Whether the kind carries a token.
bool chord_error_has_token(ChordError::Kind kind);

}  // namespace tovel::keymap
