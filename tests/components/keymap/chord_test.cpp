// The chord grammar: parsing, canonical text, labels, errors and the comparison of strokes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "components/keymap/chord.hpp"

namespace tovel::keymap {
namespace {

using Kind = ChordError::Kind;

// One row of the parse table. Whether `canonical` is set decides which half of the row counts: set
// means the input must parse, unset means it must fail with exactly `error` and `token`.
struct ParseCase {
  std::string input;
  // On success: the canonical text and, when given, the label.
  std::optional<std::string> canonical;
  // Left unset, it skips the label checks, so `mod+-` is tested for its canonical text alone while
  // `mod+_`, which prints the same, also carries the label.
  std::optional<std::string> label;
  // On failure: the kind and its token.
  Kind error = Kind::Empty;
  // Compared on every failing row, so an empty token is a claim too: the error must carry none.
  std::string token;
};

// Fills the first three members and stops, which leaves `error` and `token` at their member
// defaults. A success row never reads those two.
ParseCase ok(std::string input, std::string canonical, std::optional<std::string> label = std::nullopt) {
  return {std::move(input), std::move(canonical), std::move(label)};
}
// The unset canonical text is what sends the row into the failure branch of the loop. Leaving out
// the token means the error is expected to have an empty one.
ParseCase fails(std::string input, Kind kind, std::string token = {}) {
  return {std::move(input), std::nullopt, std::nullopt, kind, std::move(token)};
}

// Runs every row through one body: text to strokes, strokes to canonical text and label, and
// canonical text back to strokes. Rows that must fail are checked for their error and for the
// fallback label instead.
TEST(ChordGrammar, ParsesPrintsAndLabelsEveryCaseOfTheTable) {
  // Any whitespace, including the wide and no-break spaces, separates strokes. That is why `mod +
  // k` fails with the token `mod`: it reads as separate strokes, and the first holds a modifier
  // name where a key belongs. Modifiers come out in a fixed order whatever order they were typed
  // in, so `shift+mod+k` prints as `mod+shift+k`.
  const std::vector<ParseCase> cases = {
      fails("", Kind::Empty),
      fails("   ", Kind::Empty),
      fails("ctrl+", Kind::MissingKey),
      fails("+k", Kind::MissingKey),
      fails("ctrl++k", Kind::MissingKey),
      ok("Ctrl+Shift+A", "ctrl+shift+a", "Ctrl+Shift+A"),
      ok("shift+mod+k", "mod+shift+k", "Ctrl+Shift+K"),
      ok("meta+ctrl+x", "ctrl+meta+x", "Ctrl+Super+X"),
      ok("return", "enter", "Enter"),
      ok("esc", "escape", "Esc"),
      ok("del", "delete", "Delete"),
      ok("mod+_", "mod+minus", "Ctrl+-"),
      ok("mod+-", "mod+minus"),
      ok("shift+=", "shift+equals", "Shift+="),
      ok("mod+|", "mod+backslash", "Ctrl+\\"),
      ok("[Period]", "[period]", "."),
      ok("mod+[comma]", "mod+[comma]", "Ctrl+,"),
      ok("mod+[KEYA]", "mod+[keya]", "Ctrl+A"),
      ok("mod+,", "mod+,", "Ctrl+,"),
      fails("[enter]", Kind::ScanCodeReserved),
      fails("[f1]", Kind::ScanCodeReserved),
      ok("[", "[", "["),
      fails("[]", Kind::UnknownKey, "[]"),
      ok("F5", "f5", "F5"),
      ok("f12", "f12", "F12"),
      fails("f13", Kind::UnknownKey, "f13"),
      fails("f0", Kind::UnknownKey, "f0"),
      fails("f05", Kind::UnknownKey, "f05"),
      fails("f256", Kind::UnknownKey, "f256"),
      ok("f", "f", "F"),
      fails("ctrl", Kind::UnknownKey, "ctrl"),
      fails("cmd+k", Kind::UnknownModifier, "cmd"),
      fails("Ctrl+CTRL+k", Kind::DuplicateModifier, "ctrl"),
      fails("shift+1", Kind::ShiftNotComposable),
      fails("shift+,", Kind::ShiftNotComposable),
      ok("shift+[digit1]", "shift+[digit1]", "Shift+1"),
      ok("shift+tab", "shift+tab", "Shift+Tab"),
      ok("shift+é", "shift+é", "Shift+É"),
      ok("shift+É", "shift+é"),
      ok("ß", "ß", "ß"),  // its upper case is two letters
      fails("mod+ctrl+k", Kind::RedundantModifier),
      fails("mod+meta+k", Kind::RedundantModifier),
      ok("mod+k mod+s", "mod+k mod+s", "Ctrl+K Ctrl+S"),
      ok("\u3000mod+k\t\u00a0 mod+s\n", "mod+k mod+s"),
      fails("mod + k", Kind::UnknownKey, "mod"),
      fails("mod+k cmd+s", Kind::UnknownModifier, "cmd"),
      ok("meta+k", "meta+k", "Super+K"),
      ok("alt+f10", "alt+f10", "Alt+F10"),
      ok("ctrl+pagedown", "ctrl+pagedown", "Ctrl+PageDown"),
      ok("escape", "escape", "Esc"),
      ok("mod+alt+[period]", "mod+alt+[period]", "Ctrl+Alt+."),
  };
  for (const auto& c : cases) {
    // The rows share the assertions below, so the input is attached to each failure to tell which
    // row broke.
    SCOPED_TRACE(c.input);
    auto parsed = parse_chord(c.input);
    if (c.canonical) {
      // An ASSERT, because the next lines dereference the result. The streamed error is evaluated
      // only when the assertion fails, which is just when there is an error to read.
      ASSERT_TRUE(parsed) << format_chord_error(parsed.error());
      EXPECT_EQ(format_chord(*parsed), *c.canonical);
      if (c.label) {
        EXPECT_EQ(shown_label(*parsed), *c.label);
        // The overload taking raw text has to agree with the one taking parsed strokes.
        EXPECT_EQ(shown_label(c.input), *c.label);
      }
      // The canonical text reads back as the same sequence.
      auto again = parse_chord(*c.canonical);
      ASSERT_TRUE(again);
      // Compares the parsed values, not their text. `[Period]` and its canonical `[period]` must
      // therefore give the same key, or a chord would change when written out and read again.
      EXPECT_EQ(*again, *parsed);
    } else {
      ASSERT_FALSE(parsed) << format_chord(*parsed);
      EXPECT_EQ(parsed.error().kind, c.error);
      // The token is the lowercased word: `Ctrl+CTRL+k` reports `ctrl`.
      EXPECT_EQ(parsed.error().token, c.token);
      EXPECT_EQ(shown_label(c.input), c.input);  // shown as written
    }
  }
}

// Canonical text alone does not show which form a key was stored in, so this looks into the parsed
// stroke for a bracketed code, a named key, a character and a function key.
TEST(ChordGrammar, KeyFormsAreTold) {
  auto code = parse_stroke("[Period]");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->key.form, ChordKey::Form::Code);
  auto minus = parse_stroke("mod+_");
  ASSERT_TRUE(minus);
  // The underscore is folded into the named minus key, so `mod+_` and `mod+-` are one stroke.
  EXPECT_EQ(minus->key, ChordKey::of_named(NamedKey::Minus));
  EXPECT_TRUE(minus->mod);
  auto bracket = parse_stroke("[");
  ASSERT_TRUE(bracket);
  // A lone bracket is an ordinary character; it takes a name and a closing bracket to make the
  // code form.
  EXPECT_EQ(bracket->key, ChordKey::of_character(U'['));
  auto f5 = parse_stroke("F5");
  ASSERT_TRUE(f5);
  EXPECT_EQ(f5->key, ChordKey::of_function(5));
  EXPECT_FALSE(parse_stroke("mod+k mod+s"));  // one stroke only
}

// Pins the message texts word for word, along with the rule for which kinds carry a token.
TEST(ChordGrammar, ErrorMessages) {
  const std::vector<std::pair<ChordError, std::string>> cases = {
      {{Kind::Empty, ""}, "empty chord"},
      {{Kind::UnknownModifier, "cmd"}, "unknown modifier `cmd`"},
      {{Kind::UnknownKey, "f05"}, "unknown key `f05`"},
      {{Kind::DuplicateModifier, "ctrl"}, "repeated modifier `ctrl`"},
      {{Kind::MissingKey, ""}, "modifiers with no key"},
      {{Kind::ShiftNotComposable, ""}, "shift composes only with letters and named keys"},
      {{Kind::ScanCodeReserved, ""}, "bracketed spellings cover only the printable keys"},
      {{Kind::RedundantModifier, ""}, "`mod` is already ctrl or meta \u2014 write one of them, not both"},
  };
  for (const auto& [error, message] : cases) {
    EXPECT_EQ(format_chord_error(error), message);
    // Ties the predicate to the samples: it must be true just for the kinds whose sample has a
    // token, here the unknown modifier, the unknown key and the repeated modifier.
    EXPECT_EQ(chord_error_has_token(error.kind), !error.token.empty()) << message;
  }
  // The snake case names are separate from the messages; the resolution tests build their expected
  // issue texts from them.
  EXPECT_EQ(chord_error_kind_name(Kind::ShiftNotComposable), "shift_not_composable");
  EXPECT_EQ(chord_error_kind_name(Kind::RedundantModifier), "redundant_modifier");
}

// Two strokes meet when some reading of `mod` makes them the same key press. `mod+k` meets both
// `ctrl+k` and `meta+k`, yet not `ctrl+meta+k`, because `mod` stands for one of the two at a time.
// A bracketed code meets the plain key it corresponds to, as `[comma]` does `,`.
TEST(ChordGrammar, StrokesMeetByPlatformReading) {
  struct Case {
    std::string a, b;
    bool meet;
  };
  const std::vector<Case> cases = {
      {"mod+k", "ctrl+k", true},
      {"mod+k", "meta+k", true},
      {"mod+k", "ctrl+meta+k", false},
      {"mod+k", "mod+k", true},
      {"ctrl+k", "meta+k", false},
      {"mod+k", "k", false},
      {"mod+k", "mod+shift+k", false},
      {"mod+k", "mod+alt+k", false},
      {"mod+[backslash]", "mod+backslash", true},
      {"[comma]", ",", true},
      {"[keya]", "a", true},
      {"[minus]", "minus", true},
      {"[keya]", "b", false},
      {"f5", "F5", true},
      {"f5", "f6", false},
      {"mod+c", "ctrl+c", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    auto a = parse_stroke(c.a);
    auto b = parse_stroke(c.b);
    // Both strokes are dereferenced below, so a typing mistake in the table stops here.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(chords_collide(*a, *b), c.meet);
    // Meeting has to be symmetric, so each pair is tried both ways round.
    EXPECT_EQ(chords_collide(*b, *a), c.meet);
  }
  // Meeting is not equality: the two sequences differ though their strokes meet.
  EXPECT_NE(*parse_chord("mod+[backslash]"), *parse_chord("mod+backslash"));
  // The reading settles both differences at once: `mod` becomes ctrl, and the bracketed backslash
  // becomes the named key.
  EXPECT_EQ(platform_reading(*parse_stroke("mod+[backslash]")), platform_reading(*parse_stroke("ctrl+backslash")));
}

}  // namespace
}  // namespace tovel::keymap
