#pragma once
// What the relay's authenticated endpoints share: the session a bearer token names (checked
// against the relay's clock), the account-write header's form, and reading a request's JSON body.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json/strict_json.hpp"
#include "support/relay/http_wire.hpp"
#include "support/relay/relay.hpp"
#include "support/relay/relay_clock.hpp"
#include "support/relay/relay_store.hpp"

namespace tovel::test_relay {

struct SessionOwner {
  std::int64_t session = 0;
  std::int64_t account = 0;
  std::uint64_t actor = 0;
};

// The live session whose access token the request carries; none for a missing, unknown or expired one.
std::optional<SessionOwner> authenticate(RelayStore& store, const RelayClock& clock, const Request& request);

// The relay's answer to a request without a live session.
Relay::Reply unauthorized_reply();

// True when the header holds 64 lower-case hexadecimal digits.
bool account_write_well_formed(const Request& request);

// The 32 hexadecimal digits of a stored id as the 16 numbers the wire carries.
json::Value hex_to_byte_array(std::string_view hex);

// A token reply for a session the store issued.
json::Value token_reply(const IssuedSession& session, std::string_view instance_hex, std::uint64_t key_epoch);

// The account row of a live session: its column values by name, none when the session has none.
std::optional<json::Value> account_row(RelayStore& store, std::int64_t account);

// True while the account's last reset is less than 24 hours old by the relay's clock.
bool in_reset_window(const json::Value& account, std::int64_t now);

// Hexadecimal text as the wire's array of numbers, and such an array (of numbers 0 to 255) back as
// hexadecimal text; none for anything else.
json::Value hex_array(std::string_view hex);
std::optional<std::string> array_hex(const json::Value& value);
// A stored id or byte string: null when the column is.
json::Value optional_hex_array(const json::Value& column);

// The rows of a table that belong to the account.
std::vector<json::Value> account_rows(RelayStore& store, std::string_view table, std::int64_t account);

// A header of decimal digits as its number; none when absent or not such digits.
std::optional<std::uint64_t> decimal_header(const Request& request, std::string_view name);

// The request's body as JSON; none when it is not.
std::optional<json::Value> json_body(const Request& request);

}  // namespace tovel::test_relay
