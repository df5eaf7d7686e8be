#pragma once
// A failed step's error, passed on as the caller's failure.
#include <expected>
#include <utility>

#include "kernel/error/error.hpp"

namespace tovel::sync {

template <class T>
std::unexpected<AppError> fail(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

}  // namespace tovel::sync
