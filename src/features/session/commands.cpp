#include "features/session/commands.hpp"

#include "features/session/session_json.hpp"
#include "features/settings/modules.hpp"
#include "kernel/config/managed_states.hpp"

namespace tovel {

// The `session` argument, read under the same rules as the file.
template <>
struct ArgTraits<session::WorkspaceSession> {
  static constexpr std::string_view type_name = "value";
  static std::expected<session::WorkspaceSession, std::string> decode(const Json& v) {
    auto read = session::read_session_value(v);
    if (!read) return std::unexpected(std::move(read.error().message));
    return std::move(*read);
  }
};

namespace {

// The module switches are taken before the session lock, so the configuration lock is never held
// inside it.
Json get_workspace_session(WorkspaceSessionStore& store, AppState& state) {
  const ModulesConfig modules = modules_config_or_default(state);
  return session::session_to_json(session::read_workspace_session(store, modules));
}

Result<void> set_workspace_session(session::WorkspaceSession session, WorkspaceSessionStore& store, AppState& state) {
  const ModulesConfig modules = modules_config_or_default(state);
  return session::write_workspace_session(store, std::move(session), modules);
}

}  // namespace

void register_session_commands(CommandTable& table) {
  table.add("get_workspace_session", CommandRun::InPlace, {"store", "state"}, &get_workspace_session);
  table.add("set_workspace_session", CommandRun::InPlace, {"session", "store", "state"}, &set_workspace_session);
}

}  // namespace tovel
