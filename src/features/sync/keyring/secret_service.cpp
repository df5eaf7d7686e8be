/*
 * Reads, writes and deletes secrets in the desktop keyring through libsecret's blocking calls.
 * Each operation first checks the account name, then passes the same schema with the service and
 * account attributes, so what one stores the others can find. Failures reported as a GError become
 * an AppError in one helper, which also frees them.
 */
#include "features/sync/keyring/secret_service.hpp"

#include <libsecret/secret.h>

#include <fmt/format.h>

namespace tovel::sync {
namespace {

// The schema is static, so the returned pointer stays valid for the whole run. The null name ends
// the attribute list, and the names must match those passed in the calls below.
const SecretSchema* schema() {
  // Matched without the schema name, so entries written by other tools with the same two
  // attributes are found too.
  static const SecretSchema kSchema = {
      "org.tovel.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

// Takes over the error and frees it, so callers must not touch it afterwards; the message is
// copied first. Null is accepted and gives, for a write, "keyring write: unknown failure".
AppError keyring_error(std::string_view operation, GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown failure";
  if (error != nullptr) g_error_free(error);
  return AppError::sync(fmt::format("keyring {}: {}", operation, text));
}

// Attribute values must be valid text; anything else cannot address an entry.
Result<std::string> account_text(std::string_view account) {
  // The view need not end in NUL, so its size is passed. An embedded NUL must be refused because
  // the calls below use c_str(): "a\0b" would address the entry of "a".
  if (!g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr) ||
      account.find('\0') != std::string_view::npos) {
    return std::unexpected(AppError::sync("keyring entry: the account name is not valid text"));
  }
  return std::string(account);
}

}  // namespace

Result<std::optional<SecretBytes>> SecretServiceKeyring::read(std::string_view account) {
  auto name = account_text(account);
  if (!name) return std::unexpected(std::move(name.error()));
  GError* error = nullptr;
  // The attributes are variadic name and value pairs, and the closing nullptr tells libsecret
  // where they end.
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                          "account", name->c_str(), nullptr);
  // A null value can mean a failure or a missing entry, so the error is looked at first; after
  // that, null is a successful read of nothing.
  if (error != nullptr) {
    if (value != nullptr) secret_value_unref(value);
    return std::unexpected(keyring_error("read", error));
  }
  if (value == nullptr) return std::optional<SecretBytes>();
  gsize length = 0;
  // The bytes belong to the value, so they must be taken before the unref below. The length is
  // explicit because a secret may contain zero bytes.
  const gchar* bytes = secret_value_get(value, &length);
  SecretBytes out(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes), length));
  // libsecret keeps secret values in its own wiped memory.
  secret_value_unref(value);
  return std::optional<SecretBytes>(std::move(out));
}

Result<void> SecretServiceKeyring::write(std::string_view account, std::span<const std::uint8_t> secret) {
  auto name = account_text(account);
  if (!name) return std::unexpected(std::move(name.error()));
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                        static_cast<gssize>(secret.size()), "application/octet-stream");
  // The label is only what keyring tools display, such as "app (k1)" for service "app" and account
  // "k1"; lookups do not use it.
  const std::string label = fmt::format("{} ({})", service_, *name);
  GError* error = nullptr;
  const gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                            nullptr, &error, "service", service_.c_str(), "account",
                                                            name->c_str(), nullptr);
  secret_value_unref(value);
  // A false result counts as a failure even when no error was set, which the helper allows for.
  if (error != nullptr || !stored) return std::unexpected(keyring_error("write", error));
  return {};
}

Result<void> SecretServiceKeyring::remove(std::string_view account) {
  auto name = account_text(account);
  if (!name) return std::unexpected(std::move(name.error()));
  GError* error = nullptr;
  // False without an error: there was nothing to delete.
  secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account", name->c_str(), nullptr);
  // Only the error decides, so removing the same account twice succeeds both times.
  if (error != nullptr) return std::unexpected(keyring_error("delete", error));
  return {};
}

}  // namespace tovel::sync
