#pragma once
// Every label that binds sealed items and derived keys to their role. They are
// part of the protocol: every device and every release must use these exact bytes,
// so changing one turns old sealed items and keys unreadable.
//
// Associated-data labels end with a colon and hold no other colon, so no label is a
// prefix of another and two roles can never build the same associated data.

#include <string_view>

namespace tovel::sync_protocol::labels {

// Associated data of sealed items.
inline constexpr std::string_view kOpFrame = "tovel-op:";
inline constexpr std::string_view kSnapshotFrame = "tovel-snapshot:";
inline constexpr std::string_view kRegisterFrame = "tovel-register:";
inline constexpr std::string_view kCompaction = "tovel-compaction:";
inline constexpr std::string_view kAssetBytes = "tovel-asset:";
inline constexpr std::string_view kAssetRegister = "tovel-asset-register:";
inline constexpr std::string_view kDataKey = "tovel-dek:";
inline constexpr std::string_view kRootKey = "tovel-root:";
inline constexpr std::string_view kRecoveryRoot = "tovel-recovery-root:";
inline constexpr std::string_view kRecoverySeed = "tovel-recovery-seed:";
inline constexpr std::string_view kHandover = "tovel-handover:";
inline constexpr std::string_view kRootLineage = "tovel-root-lineage:";
inline constexpr std::string_view kVaultLineage = "tovel-vault-lineage:";
inline constexpr std::string_view kAttestation = "tovel-attest:";
inline constexpr std::string_view kVaultLabel = "tovel-vault-label:";
inline constexpr std::string_view kHistoryBlob = "tovel-history-blob:";
inline constexpr std::string_view kHistoryRecord = "tovel-history-record:";

// Labelled key derivation (the HKDF info before any extra input).
inline constexpr std::string_view kKdfGeneration = "tovel-kdf-v1-generation";
inline constexpr std::string_view kKdfHistory = "tovel-kdf-v1-history";
inline constexpr std::string_view kKdfLineage = "tovel-kdf-v1-lineage";
inline constexpr std::string_view kKdfHandover = "tovel-kdf-v1-handover";
inline constexpr std::string_view kKdfWriteCapability = "tovel-kdf-v1-write-capability";
inline constexpr std::string_view kKdfRecoveryKit = "tovel-kdf-v1-recovery-kit";
inline constexpr std::string_view kKdfAccountWrite = "tovel-kdf-v1-account-write";
inline constexpr std::string_view kKdfWrappingKey = "tovel-kdf-v1-wrapping-key";
inline constexpr std::string_view kKdfAttestation = "tovel-kdf-v1-attestation";
inline constexpr std::string_view kKdfAuthHash = "tovel-kdf-v2-auth-hash";

// Prefix of the Argon2id salt digest, before the normalised e-mail address.
inline constexpr std::string_view kEmailSalt = "tovel-kdf-v1-email-salt:";

}  // namespace tovel::sync_protocol::labels
