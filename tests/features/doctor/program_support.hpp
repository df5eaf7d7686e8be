#pragma once
// The real program's doctor mode run on prepared folders: every store file's bytes are compared
// before and after each run, so that a run that changed anything fails the test.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "doctor_support.hpp"
#include "process.hpp"

namespace tovel::doctor::testing_support {

struct Watched {
  std::vector<std::filesystem::path> roots;  // every file under these must stay as it was
};

inline tovel::testing::ProgramRun run_doctor_program(const std::vector<std::string>& args, const std::string& input,
                                                     const std::map<std::string, std::string>& env,
                                                     const Watched& watched) {
  std::vector<std::map<std::string, std::uint64_t>> before;
  for (const auto& root : watched.roots) before.push_back(file_hashes(root));
  std::vector<std::string> argv{TOVEL_BINARY, "doctor"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = tovel::testing::run_program(argv, input, env);
  for (std::size_t i = 0; i < watched.roots.size(); ++i) {
    EXPECT_EQ(file_hashes(watched.roots[i]), before[i]) << "the run changed files under " << watched.roots[i];
  }
  return run;
}

}  // namespace tovel::doctor::testing_support
