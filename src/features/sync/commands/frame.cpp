/*
 * Gives the account commands their password hand-over, clock choice and agent builder.
 */
#include "features/sync/commands/frame.hpp"

#include "components/sync_protocol/secret.hpp"
#include "kernel/fs/paths.hpp"

namespace tovel::sync {

SecretBytes take_secret_text(std::string& text) {
  SecretBytes secret(text);
  sync_protocol::wipe(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  text.clear();
  return secret;
}

const Clock& command_clock(AppHandle& app, std::shared_ptr<Clock>& hold) {
  hold = app.states().get<Clock>();
  return hold ? *hold : system_clock();
}

std::function<RelayAgentParts()> fresh_agent_like(SharedRelayClient& shared) {
  std::string version;
  // If the lock fails, the version stays empty. Otherwise "1.4.0; linux" (12 characters) loses its
  // 7-character suffix and becomes "1.4.0", and the returned function captures that copy, not the
  // client.
  if (auto client = lock_relay_client(shared)) version = (*client)->client_id;
  // The identifier is the client version with the platform appended; the builder appends it again.
  constexpr std::string_view kPlatform = "; linux";
  if (version.ends_with(kPlatform)) version.resize(version.size() - kPlatform.size());
  return [version] { return build_relay_agent(version, Env::process()); };
}

}  // namespace tovel::sync
