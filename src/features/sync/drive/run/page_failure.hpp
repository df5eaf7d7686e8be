// One page's failure in a round: what the status shows for the page, and whether the file's name is
// what failed (a name this file system refuses), so the status can say so instead of a raw error.
#pragma once

#include <optional>
#include <string>

#include "kernel/error/error.hpp"

namespace tovel::sync {

struct PageFailure {
  std::string path;  // vault-relative
  std::string detail;
  std::optional<std::string> trace_id;
  bool invalid_file_name = false;
  friend bool operator==(const PageFailure&, const PageFailure&) = default;
};

// The relay trace id of the first trace wrapper along the error's chain.
std::optional<std::string> relay_trace_id(const AppError& error);

// The detail is the innermost error's detail text; the trace id is the relay's when the error is
// wrapped with one. A refused name is an I/O error of the invalid-input kind (EINVAL, ENAMETOOLONG)
// or the kernel's invalid-path refusal.
PageFailure build_page_failure(std::string path, const AppError& error);

}  // namespace tovel::sync
