/*
 * Tells relay errors apart by the fixed sentence at the start of the innermost error's text, so
 * trace wrappers added on the way up do not hide a match.
 */
#include "features/sync/drive/blobs/blob_errors.hpp"

#include "features/sync/client/blobs/part_uploads.hpp"

namespace tovel::sync {
namespace {

bool sync_text_begins_with(const AppError& error, std::string_view sentence) {
  const AppError& inner = error.innermost();
  // An error without text is turned away here, before the text is dereferenced below.
  if (inner.variant() != AppError::Variant::Sync || inner.text() == nullptr) return false;
  return inner.text()->starts_with(sentence);
}

}  // namespace

bool is_vault_replaced_error(const AppError& error) { return sync_text_begins_with(error, kVaultReplaced); }

bool is_upload_expired_error(const AppError& error) { return sync_text_begins_with(error, kUploadExpired); }

}  // namespace tovel::sync
