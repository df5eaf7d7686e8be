/*
 * Turns a relay token reply into a `TokenResponse` and overwrites both token strings when one is
 * destroyed. The readers write straight into a local result, so tokens already read when the reply
 * is refused are wiped as that local goes.
 */
#include "features/sync/client/session/token_response.hpp"

#include "components/sync_protocol/secret.hpp"
#include "features/sync/relay/wire_reader.hpp"

namespace tovel::sync {

namespace {
void wipe_text(std::string& text) { sync_protocol::wipe(text.data(), text.size()); }
}  // namespace

TokenResponse::~TokenResponse() {
  wipe_text(access_token);
  wipe_text(refresh_token);
}

std::expected<TokenResponse, AppError> read_token_response(std::string_view body) {
  using wire::Presence;
  TokenResponse out;
  // Each reader is bound to a member of `out`, so `out` has to stay in place until `read_reply`
  // returns.
  const wire::Field fields[] = {
      {"access_token", Presence::Required, wire::text(out.access_token)},
      {"refresh_token", Presence::Required, wire::text(out.refresh_token)},
      {"access_expires_at", Presence::Required, wire::i64(out.access_expires_at)},
      {"refresh_expires_at", Presence::Required, wire::i64(out.refresh_expires_at)},
      {"account_instance", Presence::Required, wire::fixed_bytes(out.account_instance)},
      {"key_epoch", Presence::Optional, wire::optional(out.key_epoch, [](std::uint64_t& v) { return wire::u64(v); })},
      {"kit_required", Presence::Defaulted, wire::boolean(out.kit_required)},
  };
  if (auto read = wire::read_reply(body, fields); !read) return std::unexpected(std::move(read.error()));
  // Moved out, not copied: the declared moves leave the type without a copy.
  return out;
}

}  // namespace tovel::sync
