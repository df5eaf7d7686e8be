/*
 * Turns an error into the failure record a page's status shows, walking the error chain for a
 * trace id and looking at its innermost error to tell whether the file's name was refused.
 */
#include "features/sync/drive/run/page_failure.hpp"

#include <cerrno>

namespace tovel::sync {
namespace {

bool names_an_invalid_file(const AppError& error) {
  const AppError& inner = error.innermost();
  if (inner.variant() == AppError::Variant::InvalidPath) return true;
  const IoError* io = inner.find_io_error();
  // An error carrying a SQLite code came from the store, so it is not blamed on the name.
  if (io == nullptr || io->sqlite_code != 0) return false;
  // EINVAL alone is too broad, so it needs the InvalidInput kind as well.
  return io->os_error == ENAMETOOLONG || io->os_error == EILSEQ ||
         (io->kind == IoErrorKind::InvalidInput && io->os_error == EINVAL);
}

}  // namespace

std::optional<std::string> relay_trace_id(const AppError& error) {
  for (const AppError* e = &error; e != nullptr;) {
    // The walk starts at the outermost error, so the outermost trace id wins.
    if (const std::string* trace = e->trace_id()) return *trace;
    auto next = e->source();
    e = next ? next->app : nullptr;
  }
  return std::nullopt;
}

PageFailure build_page_failure(std::string path, const AppError& error) {
  PageFailure out;
  out.path = std::move(path);
  out.detail = error.detail();
  out.trace_id = relay_trace_id(error);
  out.invalid_file_name = names_an_invalid_file(error);
  return out;
}

}  // namespace tovel::sync
