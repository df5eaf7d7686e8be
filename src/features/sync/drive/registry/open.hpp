#pragma once
// Opening one registry frame: the register it carries, or why it could not be read.

#include <expected>
#include <string>

#include "components/sync_protocol/envelope.hpp"
#include "features/sync/db/registry_state.hpp"

namespace tovel::sync {

struct RegistryOpenError {
  enum class Kind : std::uint8_t { AeadFailed, Undecodable };
  Kind kind = Kind::AeadFailed;
  std::string detail;  // the register codec's text for Undecodable
  // "AEAD open failed", or the codec's text.
  std::string message() const;
};

// Opens the payload under the vault id and the envelope's actor and seq as a register frame of the
// registry stream; a frame sealed for another vault, page or kind fails the AEAD open.
std::expected<PageRegister, RegistryOpenError> open_registry_frame(KeyView key, const VaultId& vault,
                                                                   const sync_protocol::Envelope& envelope);

}  // namespace tovel::sync
