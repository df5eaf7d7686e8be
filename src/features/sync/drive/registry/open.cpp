/*
 * Decrypts a registry envelope and decodes the register inside, keeping bytes the key does not
 * open apart from bytes that open but do not decode.
 */
#include "features/sync/drive/registry/open.hpp"

#include "components/sync_protocol/seal.hpp"

namespace tovel::sync {

std::string RegistryOpenError::message() const {
  return kind == Kind::AeadFailed ? std::string("AEAD open failed") : detail;
}

std::expected<PageRegister, RegistryOpenError> open_registry_frame(KeyView key, const VaultId& vault,
                                                                   const sync_protocol::Envelope& envelope) {
  auto plain = sync_protocol::open_frame_payload(key, envelope.nonce, sync_protocol::FrameAadKind::Register, vault,
                                                 sync_protocol::kRegistryPageId, envelope.actor, envelope.seq,
                                                 envelope.ciphertext);
  // A default-made error already has the kind AeadFailed; its `detail` stays empty because
  // message() supplies fixed text for that kind.
  if (!plain) return std::unexpected(RegistryOpenError{});
  auto reg = sync_protocol::decode_page_register(*plain);
  if (!reg) return std::unexpected(RegistryOpenError{RegistryOpenError::Kind::Undecodable, reg.error().message()});
  return std::move(*reg);
}

}  // namespace tovel::sync
