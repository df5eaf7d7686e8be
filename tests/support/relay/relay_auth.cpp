/*
 * Resolves the account behind a request and converts values between the store's columns, headers
 * and the wire's JSON. An endpoint first calls authenticate, then uses the account id it returns
 * to fetch rows with account_row or account_rows. Ids and byte strings are hexadecimal text in the
 * store and arrays of numbers on the wire, so the hex helpers here run in both directions. Bad
 * input mostly comes back as an empty optional, which leaves the choice of reply to the caller.
 */
#include "support/relay/relay_auth.hpp"

#include <cctype>
#include <charconv>

#include "support/relay/random_hex.hpp"

namespace tovel::test_relay {

std::optional<SessionOwner> authenticate(RelayStore& store, const RelayClock& clock, const Request& request) {
  auto value = request.header("authorization");
  if (!value || !value->starts_with("Bearer ")) return std::nullopt;
  const std::string token = value->substr(7);
  const std::int64_t now = clock.now();
  return store.with_connection([&](sqlite::Connection& conn) -> std::optional<SessionOwner> {
    // Bind parameters count from 1 but result columns from 0, so column 3 below is
    // access_expires_at; reordering the SELECT list means renumbering the reads.
    auto stmt = conn.prepare("SELECT id, account, actor, access_expires_at FROM sessions WHERE access_token = ?1");
    if (!stmt || !stmt->bind(1, std::string_view(token))) return std::nullopt;
    auto row = stmt->step();
    // The first test catches a failed step, the second a query that matched no session.
    if (!row || !*row) return std::nullopt;
    // A session whose expiry equals the current second has already ended.
    if (stmt->column_int(3) <= now) return std::nullopt;
    auto actor = stmt->column_u64(2);
    if (!actor) return std::nullopt;
    return SessionOwner{stmt->column_int(0), stmt->column_int(1), *actor};
  });
}

Relay::Reply unauthorized_reply() { return json_reply(401, {{"error", "the session is not valid"}}); }

bool account_write_well_formed(const Request& request) {
  auto value = request.header("tovel-account-write");
  if (!value || value->size() != 64) return false;
  for (const char c : *value) {
    // isxdigit also accepts A to F, so upper case is refused apart. The casts matter because a
    // negative char is undefined input for these functions.
    if (!std::isxdigit(static_cast<unsigned char>(c)) || std::isupper(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

json::Value hex_to_byte_array(std::string_view hex) {
  json::Value out = json::Value::array();
  // Takes two digits at a time, so "0aff" becomes [10, 255]; an odd last digit is dropped.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  }
  return out;
}

json::Value token_reply(const IssuedSession& session, std::string_view instance_hex, std::uint64_t key_epoch) {
  return {{"access_token", session.access_token},
          {"refresh_token", session.refresh_token},
          {"access_expires_at", session.access_expires_at},
          {"refresh_expires_at", session.refresh_expires_at},
          {"account_instance", hex_to_byte_array(instance_hex)},
          {"key_epoch", key_epoch},
          {"kit_required", false}};
}

std::optional<json::Value> account_row(RelayStore& store, std::int64_t account) {
  auto rows = store.rows("accounts");
  if (!rows) return std::nullopt;
  for (auto& row : *rows) {
    if (row["id"].get<std::int64_t>() == account) return row;
  }
  return std::nullopt;
}

bool in_reset_window(const json::Value& account, std::int64_t now) {
  constexpr std::int64_t kResetWindowSecs = 24 * 60 * 60;
  // With reset_at 1000, a now of 87399 is inside the window and 87400 is outside. An account whose
  // column is null was not reset.
  return account["reset_at"].is_number_integer() && now - account["reset_at"].get<std::int64_t>() < kResetWindowSecs;
}

json::Value hex_array(std::string_view hex) { return hex_to_byte_array(hex); }

std::optional<std::string> array_hex(const json::Value& value) {
  if (!value.is_array()) return std::nullopt;
  std::string bytes;
  for (const auto& n : value) {
    auto b = json::read_unsigned(n, 255, "a byte");
    if (!b) return std::nullopt;
    bytes += static_cast<char>(*b);
  }
  return to_hex(bytes);
}

json::Value optional_hex_array(const json::Value& column) {
  if (!column.is_string()) return nullptr;
  return hex_array(column.get<std::string>());
}

std::vector<json::Value> account_rows(RelayStore& store, std::string_view table, std::int64_t account) {
  std::vector<json::Value> out;
  auto rows = store.rows(table);
  if (!rows) return out;
  for (auto& row : *rows) {
    if (row["account"].get<std::int64_t>() == account) out.push_back(std::move(row));
  }
  return out;
}

std::optional<std::uint64_t> decimal_header(const Request& request, std::string_view name) {
  auto value = request.header(name);
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // Digits must fill the whole value: "12a" stops early, an empty value has no digits, and a
  // number above 64 bits reports an error.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

std::optional<json::Value> json_body(const Request& request) {
  auto parsed = json::parse(request.body);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace tovel::test_relay
