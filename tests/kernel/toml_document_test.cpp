/*
 * Checks that a TOML document can be read, edited and written back without disturbing bytes the
 * edit does not concern. The parameterized tests run over the files in a corpus directory,
 * comparing rendered text with the original and parsed values with those of toml++, which serves
 * as an independent oracle. The remaining tests use mostly inline texts to fix error positions,
 * nesting limits, the exact placement of edits, refusals and the independence of copies. Helpers
 * convert oracle nodes into the document's own value type and sort tables, so that both sides can
 * be compared with plain equality.
 */
#include "kernel/config/toml_document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <toml++/toml.h>

namespace tt = tovel::toml;
namespace fs = std::filesystem;

namespace {

// Found relative to this source file as the compiler saw its path, so the source tree must still
// be there when the tests run.
fs::path corpus_dir() { return fs::path(__FILE__).parent_path() / "toml_corpus"; }

// Binary mode keeps CRLF pairs as they are on platforms that translate line ends; the
// byte-for-byte tests depend on that. A file that cannot be opened comes back as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> corpus_names() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(corpus_dir()))
    if (e.path().extension() == ".toml") names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so sorting keeps the order of the generated tests
  // the same between runs and machines.
  std::sort(names.begin(), names.end());
  return names;
}

tt::Document parse_ok(std::string_view text) {
  auto d = tt::Document::parse(text);
  // ASSERT macros cannot be used in a function that returns a value. The failure is recorded, and
  // the caller goes on with an empty document, so later failures in the same test may just follow
  // from this one.
  if (!d) ADD_FAILURE() << d.error().message();
  return d ? std::move(*d) : tt::Document();
}

// Tables compared without regard to key order (the oracle keeps keys sorted).
tt::Value sorted(tt::Value v) {
  if (auto* t = v.as_table()) {
    // Children are sorted before their table, so nested tables are in key order too. Arrays are
    // walked for the tables inside them but keep their own order, since there order is part of the
    // value.
    for (auto& [k, e] : *t) e = sorted(std::move(e));
    std::sort(t->begin(), t->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  } else if (auto* a = v.as_array()) {
    for (auto& e : *a) e = sorted(std::move(e));
  }
  return v;
}

// Rebuilds an oracle node as a tt::Value, depth first. Each as_ call gives null unless the node
// has that type, so the first match decides.
tt::Value from_oracle(const ::toml::node& n) {
  if (auto* t = n.as_table()) {
    tt::Value::Table out;
    for (const auto& [k, e] : *t) out.emplace_back(std::string(k.str()), from_oracle(e));
    return tt::Value(std::move(out));
  }
  if (auto* a = n.as_array()) {
    tt::Value::Array out;
    for (const auto& e : *a) out.push_back(from_oracle(e));
    return tt::Value(std::move(out));
  }
  if (auto* s = n.as_string()) return tt::Value(s->get());
  if (auto* i = n.as_integer()) return tt::Value(static_cast<std::int64_t>(i->get()));
  if (auto* f = n.as_floating_point()) return tt::Value(f->get());
  if (auto* b = n.as_boolean()) return tt::Value(b->get());
  auto date = [](const ::toml::date& d) { return tt::Date{d.year, d.month, d.day}; };
  auto time = [](const ::toml::time& t) { return tt::Time{t.hour, t.minute, t.second, t.nanosecond}; };
  // Reached by the date and time types alone. Which parts get filled tells the four kinds apart:
  // date only, time only, both, or both with an offset.
  tt::DateTime dt;
  if (auto* d = n.as_date()) dt.date = date(d->get());
  if (auto* t = n.as_time()) dt.time = time(t->get());
  if (auto* x = n.as_date_time()) {
    dt.date = date(x->get().date);
    dt.time = time(x->get().time);
    // A missing offset must stay unset, not become zero: a local date-time and one at UTC are
    // different values.
    if (x->get().offset) dt.offset_minutes = x->get().offset->minutes;
  }
  return tt::Value(dt);
}

// Every path to a scalar or array value, in file order.
void leaf_paths(const tt::Document& doc, const tt::Path& at, std::vector<tt::Path>& out) {
  tt::Kind k = doc.kind(at);
  if (tt::is_table(k)) {
    for (const auto& key : doc.keys(at)) {
      tt::Path p = at;
      p.emplace_back(key);
      leaf_paths(doc, p, out);
    }
  } else if (k == tt::Kind::ArrayOfTables) {
    // Entries of an array of tables are entered by index, so their keys become leaves of their
    // own. A plain array is instead one leaf and gets replaced as a whole.
    for (std::size_t i = 0; i < doc.size(at); ++i) {
      tt::Path p = at;
      p.emplace_back(i);
      leaf_paths(doc, p, out);
    }
  } else if (k != tt::Kind::Missing) {
    out.push_back(at);
  }
}

// The old text must be the new text with `marker` replaced by some X; returns X.
std::optional<std::string> replaced_span(const std::string& before, const std::string& after, const std::string& marker) {
  auto q = after.find(marker);
  // The marker must occur exactly once; with none or several there is no telling which bytes were
  // replaced.
  if (q == std::string::npos || after.find(marker, q + 1) != std::string::npos) return std::nullopt;
  std::string tail = after.substr(q + marker.size());
  if (before.compare(0, q, after, 0, q) != 0) return std::nullopt;
  // The size check keeps head and tail from overlapping in the old text and the subtraction after
  // it from wrapping below zero.
  if (before.size() < q + tail.size() || before.compare(before.size() - tail.size(), tail.size(), tail) != 0)
    return std::nullopt;
  // With before "k = 1 # c" and the marker in place of the 1, q is 4 and the tail " # c" has 4
  // bytes. The old text has 9, so 9 - 4 - 4 leaves one byte, the "1".
  return before.substr(q, before.size() - q - tail.size());
}

// The parameter is a bare file name; the tests join it to the corpus directory themselves.
class Corpus : public ::testing::TestWithParam<std::string> {};

TEST_P(Corpus, RoundTripsByteForByte) {
  std::string text = read_file(corpus_dir() / GetParam());
  tt::Document doc = parse_ok(text);
  EXPECT_EQ(doc.render(), text);
  // A copy has to carry the original spelling along, not just the values, or it would render
  // differently here.
  tt::Document copy = doc;
  EXPECT_EQ(copy.render(), text);
}

TEST_P(Corpus, ValuesAgreeWithOracle) {
  std::string text = read_file(corpus_dir() / GetParam());
  tt::Document doc = parse_ok(text);
  ::toml::table oracle;
  // The oracle reports bad input by throwing. Caught here, the failure names its reason and ends
  // the test before the comparison.
  try {
    oracle = ::toml::parse(text);
  } catch (const ::toml::parse_error& e) {
    FAIL() << "oracle refused: " << e.description();
  }
  auto ours = doc.get({});
  ASSERT_TRUE(ours);
  // Both sides are sorted because the oracle has lost the file order; the order itself is covered
  // by the round trip above.
  EXPECT_TRUE(sorted(*ours) == sorted(from_oracle(oracle))) << GetParam();
}

// Setting any one value changes exactly that value's bytes, nothing around it.
TEST_P(Corpus, SettingOneValueChangesOnlyItsBytes) {
  std::string text = read_file(corpus_dir() / GetParam());
  tt::Document doc = parse_ok(text);
  std::vector<tt::Path> leaves;
  leaf_paths(doc, {}, leaves);
  // The quotes belong to the marker because they are part of how the new string is written.
  // Without them they would be counted as untouched text, and the comparison with the old file
  // would fail.
  const std::string marker = "\"@@edited@@\"";
  for (const auto& path : leaves) {
    SCOPED_TRACE(tt::path_to_string(path));
    // Starts from a fresh copy for each leaf, so the text differs from the file by one edit only
    // and the original stays available for comparison.
    tt::Document copy = doc;
    ASSERT_TRUE(copy.set(path, tt::Value("@@edited@@")));
    std::string after = copy.render();
    auto old_spelling = replaced_span(text, after, marker);
    ASSERT_TRUE(old_spelling) << after;
    // The replaced bytes are exactly the old value's spelling.
    auto reread = tt::Document::parse("k = " + *old_spelling);
    // Parsing the cut-out bytes as a value of their own shows that the edit took the whole old
    // spelling and no more: a byte too few or too many would fail to parse or give another value.
    ASSERT_TRUE(reread) << *old_spelling;
    EXPECT_TRUE(reread->get({"k"}) == doc.get(path)) << *old_spelling;
    EXPECT_EQ(copy.get_string(path), "@@edited@@");
    EXPECT_EQ(doc.render(), text) << "the original must not change";
  }
}

// A new root key and a new key in an existing table are inserted as whole lines; nothing else moves.
TEST_P(Corpus, AddingKeysOnlyInsertsLines) {
  std::string text = read_file(corpus_dir() / GetParam());
  tt::Document doc = parse_ok(text);
  auto before_values = doc.get({});
  std::vector<tt::Path> targets = {{"added_key"}};
  // Takes the first table of kind Table, if there is one. The other table kinds are passed over
  // because a new key there does not simply add one line: an inline table grows within its line,
  // and an implicit one gains a header.
  for (const auto& k : doc.keys({}))
    if (doc.kind({k}) == tt::Kind::Table) {
      targets.push_back({k, "added_key"});
      break;
    }
  for (const auto& path : targets) {
    SCOPED_TRACE(tt::path_to_string(path));
    tt::Document copy = doc;
    ASSERT_TRUE(copy.set(path, tt::Value(42)));
    std::string after = copy.render();
    // Removing the inserted line must give back the original (the line before it may have gained
    // the line break a file without a final one lacked).
    auto at = after.find("added_key = 42");
    ASSERT_NE(at, std::string::npos) << after;
    // Finds the line break before the inserted line. At position 0 there is none, and at - 1 would
    // wrap around and make rfind search the whole text.
    std::size_t start = at == 0 ? 0 : after.rfind('\n', at - 1);
    start = start == std::string::npos || at == 0 ? 0 : start + 1;
    // Takes the line together with its line break. In "a = 1\nadded_key = 42\n" the key is at 6
    // and the closing break at 20, so bytes 6 to 20 go and "a = 1\n" is left.
    std::size_t end = after.find('\n', at);
    end = end == std::string::npos ? after.size() : end + 1;
    std::string without = after.substr(0, start) + after.substr(end);
    // For a file ending in "a = 1" with no break, the insertion has to add one before the new
    // line, so cutting that line leaves "a = 1" plus LF or CRLF. Files that do end in a line break
    // get no such allowance.
    bool same = without == text || (!text.ends_with('\n') && (without == text + "\n" || without == text + "\r\n"));
    EXPECT_TRUE(same) << "before:\n" << text << "\nafter:\n" << after;
    auto reread = tt::Document::parse(after);
    ASSERT_TRUE(reread);
    EXPECT_EQ(reread->get_integer(path), 42);
    // All old values are still there.
    tt::Document back = *reread;
    // Removal is done on the reparsed document, so it also shows that the written text is
    // understood well enough to be edited again. Values are compared here, not bytes.
    ASSERT_TRUE(back.remove(path));
    EXPECT_TRUE(back.get({}) == before_values);
  }
}

INSTANTIATE_TEST_SUITE_P(Toml, Corpus, ::testing::ValuesIn(corpus_names()),
                         [](const auto& info) {
                           // Cuts off the five characters of ".toml", which corpus_names
                           // guarantees are there.
                           std::string n = info.param.substr(0, info.param.size() - 5);
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and requires them to be unique, so two corpus files must not differ
                           // in punctuation alone: a-b.toml and a_b.toml would both become a_b.
                           // The cast is needed because isalnum is undefined for negative char
                           // values.
                           std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                           return n;
                         });

// Guards the parameterized tests, which would otherwise go on passing with little to check if
// corpus files went missing.
TEST(TomlCorpus, HasEnoughFiles) { EXPECT_GE(corpus_names().size(), 30u); }

// Line and column count from one. The description is just a part of the expected message, so the
// rest of its wording may change freely.
struct BadCase {
  const char* text;
  std::size_t line;
  std::size_t column;
  const char* description;
};

TEST(TomlDocument, RefusesInvalidTomlWithPosition) {
  // Bad numbers and dates are reported where the value starts, so 012 after "a = " gives column 5.
  // A bad escape is reported at its backslash, here column 10, and a repeated key or table at the
  // second occurrence, not the first.
  const BadCase cases[] = {
      {"a = 1\na = 2\n", 2, 1, "duplicate key"},
      {"[a]\nx = 1\n[a]\n", 3, 2, "defined more than once"},
      {"a = \"bad \\q escape\"\n", 1, 10, "invalid escape"},
      {"a = \"\\uD800\"\n", 1, 6, "Unicode scalar"},
      {"a = \"open\n", 1, 5, "unterminated string"},
      {"a = '''never closed\n", 1, 5, "unterminated multi-line string"},
      {"a = 012\n", 1, 5, "leading zeros"},
      {"a = 1__0\n", 1, 5, "invalid number"},
      {"a = 1.\n", 1, 5, "invalid float"},
      {"a = 0x\n", 1, 5, "invalid number"},
      {"a = +0x10\n", 1, 5, "sign"},
      {"a = 9223372036854775808\n", 1, 5, "out of range"},
      {"a = 1979-02-30\n", 1, 5, "invalid date"},
      {"a = 1979-05-27T25:00:00\n", 1, 5, "invalid time"},
      {"a = 07:32\n", 1, 5, "HH:MM:SS"},
      {"a.b = 1\na.b.c = 2\n", 2, 1, "already defined as an integer"},
      {"[fruit]\napple.color = \"red\"\n[fruit.apple]\n", 3, 2, "dotted-key table"},
      {"[a.b]\nx = 1\n[a]\nb.y = 2\n", 4, 1, "dotted keys cannot add"},
      {"a = { b = 1 }\n[a.c]\n", 2, 2, "inline table"},
      {"a = { b = 1 }\na.c = 2\n", 2, 1, "dotted keys cannot add"},
      {"a = [1]\n[[a]]\n", 2, 3, "static array"},
      {"[[a]]\n[a]\n", 2, 2, "array of tables"},
      {"a = { b = 1, }\n", 1, 14, "trailing comma"},
      {"a = { b = 1,\n c = 2 }\n", 1, 13, "line breaks"},
      {"a = [1 2]\n", 1, 8, "expected \",\""},
      {"a = 1 b = 2\n", 1, 7, "line break"},
      {"a =\n", 1, 4, "expected a value"},
      {"= 1\n", 1, 1, "expected a key"},
      {"[a\n", 1, 3, "\"]\""},
      {"[[a]\n", 1, 4, "\"]]\""},
      {"a = \"x\" # bad \x01 control\n", 1, 15, "control character"},
      {"a = 1\r\nb = 2\rc = 3\n", 2, 6, "carriage return"},
      {"x = 1\nname = \"\xff\"\n", 2, 9, "UTF-8"},
      {"a = truee\n", 1, 5, "invalid value"},
      {"a = { x = 1, x = 2 }\n", 1, 14, "duplicate key"},
      {"a = \"\"\"a\"\"\"\"\"\"\n", 1, 9, "too many quotes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = tt::Document::parse(c.text);
    ASSERT_FALSE(d) << d->render();
    EXPECT_EQ(d.error().line, c.line) << d.error().message();
    EXPECT_EQ(d.error().column, c.column) << d.error().message();
    EXPECT_NE(d.error().description.find(c.description), std::string::npos) << d.error().message();
    // The oracle must refuse the text as well, which keeps valid TOML from slipping into this
    // table as an expected error.
    bool oracle_refuses = false;
    try {
      (void)::toml::parse(c.text);
    } catch (const ::toml::parse_error&) {
      oracle_refuses = true;
    }
    EXPECT_TRUE(oracle_refuses) << "the oracle accepts it";
  }
}

TEST(TomlDocument, ErrorMessageShowsLineAndCaret) {
  auto d = tt::Document::parse("ok = 1\nbad = @\n");
  ASSERT_FALSE(d);
  // The caret line has the same width of margin as the source line, so column 7 puts the caret
  // right under the @.
  EXPECT_EQ(d.error().message(), "TOML parse error at line 2, column 7: expected a value\n2 | bad = @\n  |       ^");
}

// A damaged or hostile config.toml must be refused, not crash the loader (deep recursion) or
// exhaust memory (every table keeps its full key path).
TEST(TomlDocument, RefusesNestingDeepEnoughToHurtTheLoader) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const int deep = 50000;
  // The value cases test recursion at 50000 levels. The key cases need far fewer, because full
  // paths add up quadratically: 3000 nested tables with paths of 1 to 3000 keys would hold about
  // 4.5 million keys.
  const std::string cases[] = {
      "a = " + repeat("[", deep) + repeat("]", deep) + "\n",
      "a = " + repeat("{ b = ", deep) + "1" + repeat(" }", deep) + "\n",
      "a" + repeat(".a", 3000) + " = 1\n",
      "[a" + repeat(".a", 3000) + "]\nx = 1\n",
      "[[a" + repeat(".a", 3000) + "]]\nx = 1\n",
  };
  for (const auto& text : cases) {
    // Only the start of the text goes into the trace, as the longest case is some 400,000
    // characters.
    SCOPED_TRACE(text.substr(0, 40));
    auto d = tt::Document::parse(text);
    ASSERT_FALSE(d);
    EXPECT_NE(d.error().description.find("nested too deeply"), std::string::npos) << d.error().description;
    EXPECT_EQ(d.error().line, 1u);
  }
  // Nesting far beyond any real file still reads.
  const std::string fine[] = {
      "a = " + repeat("[", 32) + repeat("]", 32) + "\n",
      "a = " + repeat("{ b = ", 20) + "1" + repeat(" }", 20) + "\n",
      "[t" + repeat(".t", 20) + "]\nk" + repeat(".k", 20) + " = 1\n",
  };
  // The last text adds a 21-part header to a 21-part key, 42 levels in all, so a limit has to
  // leave room for the two together. Rendering shows that nothing was dropped on the way.
  for (const auto& text : fine) {
    auto d = tt::Document::parse(text);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->render(), text);
  }
}

// Whatever a document holds can be written into another and read back: a value nested deeper than
// inline form may be is written with headers instead.
TEST(TomlDocument, WritesDeepTablesInHeaderForm) {
  auto repeat = [](std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* what;
    std::string text;
    tt::Path path;  // what is copied into a new document, to the same place
    bool append;    // copied by appending it to its array, else by setting it
  };
  // The counts include the leading a, so 63 repeats of .b make a path of 64 keys. Several cases
  // sit right at the edge of what the parser takes, so changing the depth limit means recounting
  // them.
  const Case cases[] = {
      {"array of tables 64 keys deep", "[[a" + repeat(".b", 63) + "]]\n", {"a"}, false},
      {"array of tables with a key at the depth limit", "[[a" + repeat(".b", 61) + "]]\nx = 1\n", {"a"}, false},
      {"table 63 keys deep with an inline array", "[a" + repeat(".b", 62) + "]\nx = [[1], 2]\ny = \"s\"\n", {"a"},
       false},
      {"tables of arrays of tables",
       "[[a" + repeat(".b", 30) + "]]\n[[a" + repeat(".b", 30) + ".c" + repeat(".d", 28) + "]]\nz = 2\n[[a" +
           repeat(".b", 30) + "]]\nw = true\n",
       {"a"}, false},
      {"an entry of an array of tables", "[[list]]\nk = 0\n[[list" + repeat(".b", 61) + "]]\n", {"list", 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto source = tt::Document::parse(c.text);
    ASSERT_TRUE(source) << source.error().message();
    const auto value = source->get(c.path);
    ASSERT_TRUE(value);
    tt::Document target;
    // Gives the target some content first, so the checks below also show that writing the deep
    // value leaves an existing key alone.
    ASSERT_TRUE(target.set({"before"}, tt::Value(1)));
    if (c.append) {
      // Drops the final index to get the path of the array itself. The target has no such array
      // yet, so append has to create it and report index 0.
      const tt::Path array(c.path.begin(), c.path.end() - 1);
      auto at = target.append(array, *value);
      ASSERT_TRUE(at) << at.error().description;
      EXPECT_EQ(*at, 0u);
    } else {
      auto set = target.set(c.path, *value);
      ASSERT_TRUE(set) << set.error().description;
    }
    EXPECT_EQ(target.get(c.path), value);
    EXPECT_EQ(target.get_integer({"before"}), 1);
    // Equality in memory is not enough: the text written must also stay within the parser's own
    // depth limit, or a saved file could not be loaded again.
    auto reread = tt::Document::parse(target.render());
    ASSERT_TRUE(reread) << reread.error().message();
    EXPECT_EQ(reread->get({}), target.get({}));
  }
  // A shallow table keeps its inline form, and a value too deep in any form is still refused.
  tt::Document shallow;
  ASSERT_TRUE(shallow.set({"t"}, tt::Value(tt::Value::Table{{"k", tt::Value(1)}})));
  EXPECT_EQ(shallow.render(), "t = { k = 1 }\n");
  auto deep = tt::Document::parse("[[a" + repeat(".b", 63) + "]]\n");
  ASSERT_TRUE(deep);
  tt::Document nested;
  // The same value was written at the root above. Under one_more its path grows from 64 to 65
  // keys, which no form can hold.
  EXPECT_FALSE(nested.set({"one_more", "a"}, *deep->get({"a"})));
  // The refused call must not leave an empty one_more table behind.
  EXPECT_EQ(nested.render(), "");
}

TEST(TomlDocument, TellsKindsApart) {
  tt::Document doc = parse_ok(
      "version = 0x2\nsync = \"not a table\"\ndotted.key = 1\ninl = { a = 1 }\narr = [1, 2]\n"
      "[tbl]\nx = 1979-05-27\n[impl.child]\n[[aot]]\nt = 07:00:00\n");
  // A table's kind records how it was written: impl exists only because [impl.child] names it, and
  // dotted only through a dotted key. Looking up an index past the end, or a key below a string,
  // gives Missing and not an error.
  const std::pair<tt::Path, tt::Kind> cases[] = {
      {{"version"}, tt::Kind::Integer},        {{"sync"}, tt::Kind::String},
      {{"dotted"}, tt::Kind::DottedTable},     {{"inl"}, tt::Kind::InlineTable},
      {{"arr"}, tt::Kind::Array},              {{"arr", 1}, tt::Kind::Integer},
      {{"arr", 2}, tt::Kind::Missing},         {{"tbl"}, tt::Kind::Table},
      {{"tbl", "x"}, tt::Kind::LocalDate},     {{"impl"}, tt::Kind::ImplicitTable},
      {{"impl", "child"}, tt::Kind::Table},    {{"aot"}, tt::Kind::ArrayOfTables},
      {{"aot", 0}, tt::Kind::Table},           {{"aot", 0, "t"}, tt::Kind::LocalTime},
      {{"sync", "relay"}, tt::Kind::Missing},  {{}, tt::Kind::Table},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(doc.kind(path), kind) << tt::path_to_string(path);
  EXPECT_EQ(doc.get_integer({"version"}), 2);
  // Getters do not convert: an integer read as a string gives nothing.
  EXPECT_EQ(doc.get_string({"version"}), std::nullopt);
  // Writing is stricter than looking up: kind gives Missing for this path, but set fails and names
  // the part of the path that is in the way.
  auto err = doc.set({"sync", "relay"}, tt::Value("x"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().description, "`sync` is not a table");
  // A scalar may not replace a table or an array of tables, nor may ensure_table turn an array
  // into a table.
  EXPECT_FALSE(doc.set({"tbl"}, tt::Value(1)));
  EXPECT_FALSE(doc.set({"aot"}, tt::Value(1)));
  EXPECT_FALSE(doc.ensure_table({"arr"}));
}

// The edit returns true only if all its calls gave what the case expects, so a wrong index or a
// removal that found nothing fails even when the text happens to match.
struct EditCase {
  const char* name;
  const char* before;
  std::function<bool(tt::Document&)> edit;
  const char* after;
};

TEST(TomlDocument, EditsPlaceBytesWhereExpected) {
  using tt::Value;
  // Later calls in an edit see the result of earlier ones. In the replace-and-remove case [1, 2,
  // 3] becomes [1, 20, 3], then [20, 3] once index 0 is gone, and only then does index 1 mean the
  // 3, leaving [20].
  const EditCase cases[] = {
      {"new root key goes before the first header", "# top\na = 1\n\n[t]\nb = 2\n",
       [](auto& d) { return d.set({"version"}, Value(1)).has_value(); }, "# top\na = 1\nversion = 1\n\n[t]\nb = 2\n"},
      {"root key into a file with only tables", "# c\n[t]\nb = 2\n",
       [](auto& d) { return d.set({"version"}, Value(1)).has_value(); }, "version = 1\n# c\n[t]\nb = 2\n"},
      {"key goes after the table's last key", "[t]\n  a = 1\n  # about u\n\n[u]\nz = 0\n[t.sub]\nq = 1\n",
       [](auto& d) { return d.set({"t", "b"}, Value("x")).has_value(); },
       "[t]\n  a = 1\n  b = \"x\"\n  # about u\n\n[u]\nz = 0\n[t.sub]\nq = 1\n"},
      {"missing table goes at the end", "a = 1\n[t]\nb = 2",
       [](auto& d) { return d.set({"sync", "relay"}, Value("https://r")).has_value(); },
       "a = 1\n[t]\nb = 2\n\n[sync]\nrelay = \"https://r\"\n"},
      {"no final newline stays so", "[t]\nb = 2",
       [](auto& d) { return d.set({"t", "c"}, Value(true)).has_value(); }, "[t]\nb = 2\nc = true"},
      {"crlf file gets crlf lines", "a = 1\r\n[t]\r\nb = 2\r\n",
       [](auto& d) { return d.set({"t", "c"}, Value(3)).has_value() && d.set({"new", "k"}, Value(4)).has_value(); },
       "a = 1\r\n[t]\r\nb = 2\r\nc = 3\r\n\r\n[new]\r\nk = 4\r\n"},
      {"replacing keeps spacing and comment", "key   =   0x10   # hex\n",
       [](auto& d) { return d.set({"key"}, Value(17)).has_value(); }, "key   =   17   # hex\n"},
      {"string escaping", "s = 'x'\n",
       [](auto& d) { return d.set({"s"}, Value(std::string("q\"b\\n\n\t\x01é"))).has_value(); },
       "s = \"q\\\"b\\\\n\\n\\t\\u0001é\"\n"},
      {"floats, dates and arrays in canonical spelling", "",
       [](auto& d) {
         // Half a second in nanoseconds is written as .5 without trailing zeros, and an offset of
         // -90 minutes as -01:30.
         tt::DateTime dt{tt::Date{2024, 1, 2}, tt::Time{3, 4, 5, 500000000}, -90};
         // The && chain runs the calls from left to right, which fixes the key order in the
         // expected text. 2.0 has to keep its fraction, or it would read back as an integer.
         return d.set({"f"}, Value(1e300)).has_value() && d.set({"g"}, Value(2.0)).has_value() &&
                d.set({"i"}, Value(-std::numeric_limits<double>::infinity())).has_value() &&
                d.set({"d"}, Value(dt)).has_value() &&
                d.set({"a"}, Value(Value::Array{Value(1), Value("x"), Value(Value::Table{{"k v", Value(false)}})})).has_value();
       },
       "f = 1e+300\ng = 2.0\ni = -inf\nd = 2024-01-02T03:04:05.5-01:30\na = [1, \"x\", { \"k v\" = false }]\n"},
      {"dotted table gets a dotted key", "[fruit]\napple.color = \"red\"\nother = 1\n[x]\n",
       [](auto& d) { return d.set({"fruit", "apple", "size"}, Value(3)).has_value(); },
       "[fruit]\napple.color = \"red\"\nother = 1\napple.size = 3\n[x]\n"},
      {"inline table gets a key", "p = { x = 1 }\n",
       [](auto& d) { return d.set({"p", "y"}, Value(2)).has_value(); }, "p = { x = 1, y = 2 }\n"},
      {"implicit table becomes a header at the end", "[a.b]\nx = 1\n",
       [](auto& d) { return d.set({"a", "y"}, Value(2)).has_value(); }, "[a.b]\nx = 1\n\n[a]\ny = 2\n"},
      {"single-line array append", "a = [ 1, 2 ]\nb = []\n",
       [](auto& d) { return d.append({"a"}, Value(3)).value_or(0) == 2 && d.append({"b"}, Value("x")).has_value(); },
       "a = [ 1, 2, 3 ]\nb = [\"x\"]\n"},
      {"multi-line array with trailing comma", "a = [\n    1,\n    2,\n]\n",
       [](auto& d) { return d.append({"a"}, Value(3)).has_value(); }, "a = [\n    1,\n    2,\n    3,\n]\n"},
      {"multi-line array without trailing comma, comment after last", "a = [\n  1,\n  2 # two\n]\n",
       [](auto& d) { return d.append({"a"}, Value(3)).has_value(); }, "a = [\n  1,\n  2, # two\n  3\n]\n"},
      {"array element replaced and removed", "a = [1, 2, 3] # c\n",
       [](auto& d) { return d.set({"a", 1}, Value(20)).has_value() && d.remove({"a", 0}).value_or(false) && d.remove({"a", 1}).value_or(false); },
       "a = [20] # c\n"},
      {"remove a key keeps the comment above it", "a = 1\n# about b\nb = 2\nc = 3\n",
       [](auto& d) { return d.remove({"b"}).value_or(false); }, "a = 1\n# about b\nc = 3\n"},
      {"remove a table and its sub-tables", "[a]\nx = 1\n\n[b]\ny = 2\n\n[a.sub]\nz = 3\n",
       [](auto& d) { return d.remove({"a"}).value_or(false); }, "[b]\ny = 2\n"},
      {"remove a key of an inline table", "p = { x = 1, y = 2, z = 3 }\n",
       [](auto& d) { return d.remove({"p", "z"}).value_or(false) && d.remove({"p", "x"}).value_or(false); },
       "p = { y = 2 }\n"},
      {"vault entries appended and removed cleanly",
       "version = 1\n\n[[vaults]]\nid = \"a\"\n\n[[vaults]]\nid = \"b\"\n\n[sync]\nrelay = \"r\"\n",
       [](auto& d) {
         // Append returns the index of the new entry, 2 after the existing two. Removing entry 0
         // afterwards moves b and c down to 0 and 1.
         auto i = d.append({"vaults"}, Value(Value::Table{{"id", Value("c")}, {"name", Value("C")}}));
         return i.value_or(0) == 2 && d.remove({"vaults", 0}).value_or(false);
       },
       "version = 1\n\n[[vaults]]\nid = \"b\"\n\n[[vaults]]\nid = \"c\"\nname = \"C\"\n\n[sync]\nrelay = \"r\"\n"},
      {"first vault entry creates the array of tables", "version = 1\n",
       [](auto& d) { return d.append({"vaults"}, Value(Value::Table{{"id", Value("a")}})).has_value(); },
       "version = 1\n\n[[vaults]]\nid = \"a\"\n"},
      {"sub-table of a non-last entry stays with it", "[[v]]\nid = 1\n[[v]]\nid = 2\n",
       [](auto& d) { return d.set({"v", 0, "meta", "k"}, Value(1)).has_value(); },
       "[[v]]\nid = 1\n\n[v.meta]\nk = 1\n[[v]]\nid = 2\n"},
      {"inline vault entries: remove one, append one", "vaults = [\n  { id = \"a\" },\n  { id = \"b\" },\n]\n",
       [](auto& d) {
         // Here the removal comes first, leaving b alone at index 0, so the appended entry gets
         // index 1.
         return d.remove({"vaults", 0}).value_or(false) &&
                d.append({"vaults"}, Value(Value::Table{{"id", Value("c")}})).value_or(0) == 1;
       },
       "vaults = [\n  { id = \"b\" },\n  { id = \"c\" },\n]\n"},
      {"byte order mark kept", "\xEF\xBB\xBF# c\n",
       [](auto& d) { return d.set({"version"}, Value(1)).has_value(); }, "\xEF\xBB\xBFversion = 1\n# c\n"},
      {"value in an array-of-tables entry replaced in place", "[[v]]\nid = 1 # one\n[[v]]\nid = 2\n",
       [](auto& d) { return d.set({"v", 0, "id"}, Value("x")).has_value(); }, "[[v]]\nid = \"x\" # one\n[[v]]\nid = 2\n"},
      {"ensure_table creates an empty header", "a = 1",
       [](auto& d) { return d.ensure_table({"appearance"}).has_value() && d.ensure_table({"appearance"}).has_value(); },
       "a = 1\n\n[appearance]\n"},
      {"trailing comment stays before a new table", "a = 1\n# end",
       [](auto& d) { return d.set({"t", "k"}, Value(1)).has_value(); }, "a = 1\n# end\n\n[t]\nk = 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tt::Document doc = parse_ok(c.before);
    EXPECT_TRUE(c.edit(doc));
    EXPECT_EQ(doc.render(), c.after);
    // Also guards the expected texts in the table, since output that matches one of them must
    // still be valid TOML.
    EXPECT_TRUE(tt::Document::parse(doc.render()).has_value());
  }
}

TEST(TomlDocument, RefusedEditsChangeNothing) {
  const std::string text = "a = 1\n[[v]]\nx = 1\n";
  // All refusals below work on this one document, so the single render at the end catches a
  // partial change left by any of them.
  tt::Document doc = parse_ok(text);
  EXPECT_FALSE(doc.set({"a", "b"}, tt::Value(1)));
  // An array of tables needs an index before a key, and the next call shows that the index must
  // exist: there is one entry, and 3 is past it.
  EXPECT_FALSE(doc.set({"v", "x"}, tt::Value(1)));
  EXPECT_FALSE(doc.set({"v", 3, "x"}, tt::Value(1)));
  EXPECT_FALSE(doc.append({"a"}, tt::Value(2)));
  // An array of tables takes tables alone, so a bare integer is refused.
  EXPECT_FALSE(doc.append({"v"}, tt::Value(2)));
  EXPECT_FALSE(doc.set({}, tt::Value(1)));
  EXPECT_FALSE(doc.set({"s"}, tt::Value(std::string("\xff"))));  // not UTF-8: would not read back
  // Removing something absent is a success that reports false. The fallback of true makes an error
  // fail this check instead of passing for that false.
  EXPECT_EQ(doc.remove({"missing"}).value_or(true), false);
  EXPECT_EQ(doc.render(), text);
}

TEST(TomlDocument, CopiesAreIndependent) {
  tt::Document doc = parse_ok("[t]\na = 1\n");
  tt::Document copy = doc;
  ASSERT_TRUE(copy.set({"t", "a"}, tt::Value(2)));
  // There is no list yet, so the copy gains a whole new array besides the changed value; neither
  // may show up in the original.
  ASSERT_TRUE(copy.append({"list"}, tt::Value(1)));
  EXPECT_EQ(doc.render(), "[t]\na = 1\n");
  EXPECT_EQ(doc.get_integer({"t", "a"}), 1);
  EXPECT_EQ(copy.get_integer({"t", "a"}), 2);
  // Assignment replaces a document that already has content, so both the text and the values
  // looked up by path must come from the copy afterwards.
  doc = copy;
  EXPECT_EQ(doc.render(), copy.render());
  EXPECT_EQ(doc.get_integer({"t", "a"}), 2);
}

TEST(TomlDocument, ReadsValuesAndVaultRegistry) {
  // The expected values below are tied to the contents of two corpus files, so editing either file
  // means updating this test.
  tt::Document doc = parse_ok(read_file(corpus_dir() / "03_vaults_registry.toml"));
  ASSERT_EQ(doc.size({"vaults"}), 2u);
  EXPECT_EQ(doc.get_string({"vaults", 1, "name"}), "Personal");
  auto v = doc.get({"vaults"});
  ASSERT_TRUE(v && v->as_array());
  // A reference into v, which therefore has to stay alive and unchanged while first is in use.
  const auto& first = (*v->as_array())[0];
  ASSERT_TRUE(first.find("path"));
  EXPECT_EQ(*first.find("path")->as_string(), "/home/me/notes/work");
  // Root keys come in file order, with the array of tables listed once however many entries it
  // has.
  EXPECT_EQ(doc.keys({}), (std::vector<std::string>{"version", "vaults", "sync"}));
  tt::Document strings = parse_ok(read_file(corpus_dir() / "07_strings.toml"));
  EXPECT_EQ(strings.get_string({"ml_trim"}), "The quick brown fox jumps over the lazy dog.");
  EXPECT_EQ(strings.get_string({"ml_basic"}), "Roses are red\nViolets are blue");
}

}  // namespace
