// Every registered command must match its row of the full command vocabulary: argument keys and
// types in order, managed state in order, and run mode.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/dispatcher.hpp"

namespace tovel {
namespace {

struct ReferenceRow {
  std::string name;
  std::vector<std::pair<std::string, std::string>> args;
  std::vector<std::string> states;
  std::string runs;
};

const std::vector<ReferenceRow>& reference() {
  // A function-local static keeps the vector alive for the whole run, so pointers to its rows,
  // such as those the second test stores, stay valid.
  static const std::vector<ReferenceRow> rows = {
#include "command_reference.inc"
  };
  return rows;
}

TEST(CommandTable, ReferenceHoldsEveryCommandOnce) {
  std::map<std::string, int> seen;
  for (const auto& row : reference()) ++seen[row.name];
  // The map size counts distinct names and the loop below catches repeats, so a duplicated row
  // can't hide a lost one.
  EXPECT_EQ(seen.size(), 262u);
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
}

TEST(CommandTable, RegisteredRowsMatchTheReference) {
  std::map<std::string, const ReferenceRow*> by_name;
  for (const auto& row : reference()) by_name[row.name] = &row;

  auto table = app::build_command_table();
  // Stops an empty table from passing, since the loop below would then check nothing.
  ASSERT_FALSE(table->rows().empty());
  for (const auto& row : table->rows()) {
    auto it = by_name.find(row.name);
    ASSERT_NE(it, by_name.end()) << row.name << " is not a command of the front end";
    const ReferenceRow& ref = *it->second;
    std::vector<std::pair<std::string, std::string>> args;
    std::vector<std::string> states;
    // Order is kept within arguments and within states, but how the two interleave isn't compared.
    // A parameter of another kind adds to neither list.
    for (const auto& p : row.params) {
      if (p.kind == CommandParam::Kind::Argument) args.emplace_back(p.key, p.type);
      if (p.kind == CommandParam::Kind::State) states.push_back(p.type);
    }
    EXPECT_EQ(args, ref.args) << row.name;
    EXPECT_EQ(states, ref.states) << row.name;
    EXPECT_EQ(command_run_label(row.run), ref.runs) << row.name;
  }
  std::printf("registered commands: %zu of %zu\n", table->rows().size(), reference().size());
}

}  // namespace
}  // namespace tovel
