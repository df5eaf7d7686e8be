// Does N guarded saves (the first argument) of a 100 KB note, or N floor replaces with "floor"
// as the second, for scripts/count_save_syscalls to count the system calls of one save.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "save_fixture.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <saves> [floor]\n", argv[0]);
    return 2;
  }
  const long n = std::strtol(argv[1], nullptr, 10);
  const bool floor = argc > 2 && std::string_view(argv[2]) == "floor";
  try {
    tovel::bench::SaveFixture fixture;
    for (long i = 0; i < n; ++i) floor ? fixture.floor_save() : fixture.guarded_save();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
