#include "features/sync/db/damage.hpp"

#include "kernel/store/store.hpp"

namespace tovel::sync {

AppError store_damage(AppError inner) {
  return AppError::io(IoError::wrapping(IoWrapKind::StoreDamage, std::move(inner)));
}

AppError reseed_required(AppError inner) {
  return AppError::io(IoError::wrapping(IoWrapKind::ReseedRequired, std::move(inner)));
}

const AppError* find_store_damage(const AppError& error) { return error.find_wrapped(IoWrapKind::StoreDamage); }

const AppError* find_reseed_required(const AppError& error) {
  return error.find_wrapped(IoWrapKind::ReseedRequired);
}

AppError mark_sync_store_damage(AppError error) {
  if (find_store_damage(error) != nullptr) return error;
  if (is_sqlite_corruption(error)) return store_damage(std::move(error));
  return error;
}

}  // namespace tovel::sync
