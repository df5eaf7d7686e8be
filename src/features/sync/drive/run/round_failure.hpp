// Whether an error ends the whole sync round or only the item that met it. A round keeps going past
// one note or one blob the relay refused, but not past a relay it cannot reach, a session it lost,
// a relay that is failing or busy, an answer it cannot read, or a store that is momentarily locked:
// every further item would meet the same fault.
#pragma once

#include "kernel/error/error.hpp"

namespace tovel::sync {

// Looks through trace-id wrappers.
bool is_round_scoped_failure(const AppError& error);
// A lock poisoned anywhere in the error's text, or SQLite answering busy or locked: a fault that
// passes, which neither skips one page nor calls for rebuilding a store.
bool is_transient_store_fault(const AppError& error);

}  // namespace tovel::sync
