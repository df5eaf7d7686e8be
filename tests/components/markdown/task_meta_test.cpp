/*
 * Checks how the fields at the end of a task line are read, set and removed. Reading yields the
 * run of fields with its byte offsets; setting and removing do not change the text but return an
 * optional edit, which the edited helper applies so that the whole resulting line can be compared.
 * An empty optional means there is nothing to change or the request is refused.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/markdown/task_meta.hpp"

namespace md = tovel::markdown;
namespace dt = tovel::dates;

namespace {

// The parse result is dereferenced unchecked, so iso must be a valid date.
dt::CivilDate date(const char* iso) { return *dt::parse_iso_date(iso); }

// A missing edit fails the test but still returns the text, so the caller's comparison runs
// without dereferencing an empty optional.
std::string edited(std::string_view text, const std::optional<md::TextEdit>& edit) {
  EXPECT_TRUE(edit.has_value()) << text;
  return edit ? md::apply_text_edit(text, *edit) : std::string(text);
}

}  // namespace

TEST(TaskMeta, ReadsTheFieldRunAtTheEndOfTheLine) {
  auto m = md::task_meta::read("Buy milk 📅 2024-05-01");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->fields.size(), 1u);
  EXPECT_EQ(m->start, 9u);
  EXPECT_EQ(m->fields[0].kind, md::TaskFieldKind::Due);
  EXPECT_EQ(std::get<dt::CivilDate>(m->fields[0].value), date("2024-05-01"));

  // Month 13 makes the first field invalid, so the run starts at the second one, at byte 9 + 4 + 1
  // + 10 + 1 = 25 (the emoji takes four bytes).
  m = md::task_meta::read("Buy milk 📅 2024-13-01 📅 2024-05-02");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, std::string("Buy milk 📅 2024-13-01 ").size());

  // The trailing ^a1 is not part of the content: content_end stops before the space in front of
  // it.
  m = md::task_meta::read("x 🔁 every week on monday 📅 2024-05-06 ^a1");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->fields.size(), 2u);
  EXPECT_EQ(std::get<std::string>(m->fields[0].value), "every week on monday");
  EXPECT_EQ(m->content_end, std::string("x 🔁 every week on monday 📅 2024-05-06").size());

  m = md::task_meta::read("📅 2024-05-01");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->start, 0u);

  // Bracketed and emoji fields mix in one run, and a second Scheduled field is kept as an entry of
  // its own.
  m = md::task_meta::read("x [due:: 2024-05-01] [scheduled::2024-04-01] ⏱ 1h30m 🛫️ 2024-04-02");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->fields.size(), 4u);
  EXPECT_EQ(m->fields[1].kind, md::TaskFieldKind::Scheduled);
  EXPECT_EQ(std::get<std::uint32_t>(m->fields[2].value), 90u);
  EXPECT_EQ(m->fields[3].kind, md::TaskFieldKind::Scheduled);

  // What leaves no run: text after the value, a doubled space before the date, a capital in the
  // key, a space before the closing bracket, a missing value, an empty line, or an estimate
  // without a unit.
  for (const char* none : {"Buy milk 📅 2024-05-01 extra", "x 📅  2024-05-01", "x [Due:: 2024-05-01]",
                           "x [due:: 2024-05-01 ]", "x 📅", "", "x ⏱ 30"}) {
    EXPECT_FALSE(md::task_meta::read(none)) << none;
  }
  EXPECT_TRUE(md::task_meta::read("x  📅 2024-05-01"));
}

TEST(TaskMeta, EstimatesAndNumbers) {
  // 71582789h would be 4294967340 minutes, 45 more than 32 bits can hold, so it has no value,
  // whereas 0m is a valid zero.
  const std::vector<std::pair<const char*, std::optional<std::uint32_t>>> cases = {
      {"2h", 120}, {"90m", 90}, {"1h30m", 90}, {"0m", 0}, {"1.5h", std::nullopt}, {"30", std::nullopt},
      {"h30m", std::nullopt}, {"1h30", std::nullopt}, {"71582789h", std::nullopt}, {"-1m", std::nullopt}};
  for (const auto& [text, minutes] : cases) {
    const auto v = md::parse_task_field_value(text, md::TaskFieldKind::Estimate);
    ASSERT_EQ(v.has_value(), minutes.has_value()) << text;
    if (v) {
      EXPECT_EQ(std::get<std::uint32_t>(*v), *minutes) << text;
    }
  }
  EXPECT_EQ(md::parse_decimal_u32("4294967295"), 4294967295u);
  EXPECT_FALSE(md::parse_decimal_u32("4294967296"));
  EXPECT_FALSE(md::parse_decimal_u32(""));
}

TEST(TaskMeta, SettingAFieldEditsOnlyItsBytes) {
  const auto d = date("2024-05-03");
  // The new field takes its place in the field order, here between the two existing ones, and the
  // bytes around it stay as they were.
  EXPECT_EQ(edited("x ⏳ 2024-05-01 ✅ 2024-05-02", md::set_task_date_field("x ⏳ 2024-05-01 ✅ 2024-05-02", md::TaskFieldKind::Due, d)),
            "x ⏳ 2024-05-01 📅 2024-05-03 ✅ 2024-05-02");
  EXPECT_EQ(edited("x", md::set_task_date_field("x", md::TaskFieldKind::Due, d)), "x 📅 2024-05-03");
  // Empty text gets no separating space in front of the field.
  EXPECT_EQ(edited("", md::set_task_date_field("", md::TaskFieldKind::Due, d)), "📅 2024-05-03");
  EXPECT_EQ(edited("x ^a1", md::set_task_date_field("x ^a1", md::TaskFieldKind::Due, d)), "x 📅 2024-05-03 ^a1");
  // An existing field keeps its own form; the same value is no edit.
  EXPECT_EQ(edited("x 🛫 2024-05-01", md::set_task_date_field("x 🛫 2024-05-01", md::TaskFieldKind::Scheduled, d)),
            "x 🛫 2024-05-03");
  EXPECT_EQ(edited("x [due:: 2024-05-01]", md::set_task_date_field("x [due:: 2024-05-01]", md::TaskFieldKind::Due, d)),
            "x [due:: 2024-05-03]");
  EXPECT_FALSE(md::set_task_date_field("x 📅 2024-05-03", md::TaskFieldKind::Due, d));
  // An estimate is not a date, so a date cannot be set for it.
  EXPECT_FALSE(md::set_task_date_field("x", md::TaskFieldKind::Estimate, d));
  // A field after every other goes at the end; one before the first goes in front of it.
  EXPECT_EQ(edited("x 📅 2024-05-01", md::set_task_rule_field("x 📅 2024-05-01", "every day")),
            "x 🔁 every day 📅 2024-05-01");
  EXPECT_EQ(edited("x 📅 2024-05-01", md::set_task_date_field("x 📅 2024-05-01", md::TaskFieldKind::Done, d)),
            "x 📅 2024-05-01 ✅ 2024-05-03");
  // Rules that would not read back whole are refused.
  EXPECT_FALSE(md::set_task_rule_field("x", "every day 📅 2024-05-01"));
  EXPECT_FALSE(md::set_task_rule_field("x", " every day"));
  EXPECT_FALSE(md::set_task_rule_field("x", ""));
}

TEST(TaskMeta, RemovingAFieldTakesOneSeparatingSpace) {
  EXPECT_EQ(edited("📅 2024-05-01", md::remove_task_field("📅 2024-05-01", md::TaskFieldKind::Due)), "");
  EXPECT_EQ(edited("x 📅 2024-05-01 ✅ 2024-05-02", md::remove_task_field("x 📅 2024-05-01 ✅ 2024-05-02", md::TaskFieldKind::Due)),
            "x ✅ 2024-05-02");
  // The first field has no space before it, so the one after it goes instead.
  EXPECT_EQ(edited("📅 2024-05-01 ✅ 2024-05-02", md::remove_task_field("📅 2024-05-01 ✅ 2024-05-02", md::TaskFieldKind::Due)),
            "✅ 2024-05-02");
  EXPECT_FALSE(md::remove_task_field("x 📅 2024-05-01", md::TaskFieldKind::Done));
  EXPECT_FALSE(md::remove_task_field("x", md::TaskFieldKind::Due));
}
