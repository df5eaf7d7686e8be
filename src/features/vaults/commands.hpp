#pragma once
// The vault feature's front-end commands (explorer and storage) and its managed state.

#include <memory>
#include <string>

#include "features/vaults/services.hpp"
#include "kernel/command/command.hpp"

namespace tovel::vaults {

// The services of a running program: the system desktop, the environment it started with.
std::shared_ptr<VaultServices> make_vault_services(Env env, std::string clipper_host_name);

}  // namespace tovel::vaults

namespace tovel {
void register_vault_commands(CommandTable& table);
}  // namespace tovel
