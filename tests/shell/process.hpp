// Runs a program with standard input given, collecting standard output, standard error and status.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace tovel::testing {

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

ProgramRun run_program(const std::vector<std::string>& argv, const std::string& input,
                       const std::map<std::string, std::string>& env = {});

}  // namespace tovel::testing
