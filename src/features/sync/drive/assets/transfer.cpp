#include "features/sync/drive/assets/transfer.hpp"

#include "features/sync/db/asset_records.hpp"
#include "features/sync/drive/assets/asset_text.hpp"
#include "features/sync/relay/wire_reader.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::assets::transfer";
constexpr std::uint8_t kPartAnswerVersion = 1;

}  // namespace

std::expected<AssetPartAnswer, AppError> decode_asset_part_answer(sync_protocol::ByteView body) {
  if (body.size() > kAssetPartAnswerCap) return std::unexpected(wire::unreadable_reply());
  sync_protocol::Reader r(body);
  if (r.u8() != kPartAnswerVersion) return std::unexpected(wire::unreadable_reply());
  const std::uint32_t variant = r.variant(2);
  AssetPartAnswer answer;
  if (variant == 0) {
    AssetPart part;
    part.seal = r.fixed<16>();
    part.offset = r.varint();
    part.total_len = r.varint();
    part.bytes = r.bytes();
    answer = std::move(part);
  } else {
    AssetOtherBytes other;
    if (r.tag()) {
      AssetBlobRef held;
      held.seal = r.fixed<16>();
      held.total_len = r.varint();
      held.nonce = r.fixed<24>();
      other.held = held;
    }
    answer = other;
  }
  if (!r.at_end()) return std::unexpected(wire::unreadable_reply());
  return answer;
}

sync_protocol::Bytes encode_asset_part_answer(const AssetPartAnswer& answer) {
  sync_protocol::Writer w;
  w.u8(kPartAnswerVersion);
  if (const auto* part = std::get_if<AssetPart>(&answer)) {
    w.variant(0);
    w.fixed(part->seal);
    w.varint(part->offset);
    w.varint(part->total_len);
    w.bytes(part->bytes);
  } else {
    const auto& other = std::get<AssetOtherBytes>(answer);
    w.variant(1);
    w.tag(other.held.has_value());
    if (other.held) {
      w.fixed(other.held->seal);
      w.varint(other.held->total_len);
      w.fixed(other.held->nonce);
    }
  }
  return std::move(w).take();
}

bool relay_has_no_room(const AppError& error, std::string_view vault, const AssetId& asset) {
  if (!error.is(AppError::Variant::RelayStorageFull)) return false;
  const std::string id = asset_id_debug(asset);
  const std::string text = error.message();
  log::warn(kTarget, "the relay has no room for this asset; the asset fails with a visible cause, never the vault",
            {{"local_id", vault}, {"asset", id}, {"error", text}});
  return true;
}

Result<AssetUploadOutcome> settle_commit_outcome(SyncDb& db, std::string_view vault, const AssetId& asset,
                                                 AssetCommitOutcome outcome) {
  using Kind = AssetUploadOutcome::Kind;
  AssetUploadOutcome settled;
  switch (outcome) {
    case AssetCommitOutcome::Committed:
    case AssetCommitOutcome::Replayed: return AssetUploadOutcome{Kind::Published, std::nullopt};
    case AssetCommitOutcome::MissingParts:
    case AssetCommitOutcome::HashMismatch: settled = {Kind::Refused, AssetCause::TransferFailed}; break;
    case AssetCommitOutcome::Superseded: settled = {Kind::Lost, std::nullopt}; break;
    case AssetCommitOutcome::Refused: settled = {Kind::Refused, AssetCause::Quota}; break;
  }
  if (auto dropped = drop_asset_session(db, vault, asset); !dropped) return std::unexpected(std::move(dropped.error()));
  return settled;
}

}  // namespace tovel::sync
