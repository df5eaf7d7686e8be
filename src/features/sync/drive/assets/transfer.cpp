/*
 * Moves the bytes of one asset to or from the relay in parts. An upload reads the file, checks it
 * against the registered hash, seals it, opens a session, puts the parts in offset order and
 * commits the session's token; what the relay says to the commit then settles the outcome. A fetch
 * collects sealed parts until the declared length is reached and only then opens them. Both
 * directions add to the same pass byte count and may yield between parts when the round's budget
 * is spent. Upload progress lives in the session kept by the store batch, which lets a later round
 * continue where this one stopped.
 */
#include "features/sync/drive/assets/transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "components/sync_protocol/seal.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "features/sync/client/blobs/part_uploads.hpp"
#include "features/sync/client/blobs/transfer_bytes.hpp"
#include "features/sync/db/asset_records.hpp"
#include "features/sync/db/statements.hpp"
#include "features/sync/drive/assets/asset_text.hpp"
#include "features/sync/drive/assets/scan.hpp"
#include "features/sync/drive/blobs/blob_errors.hpp"
#include "features/sync/relay/wire_reader.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::drive::assets::transfer";
// The encoder and the decoder of part answers share this value, and the decoder rejects an answer
// that carries another one.
constexpr std::uint8_t kPartAnswerVersion = 1;
constexpr std::size_t kReadPiece = 65'536;

// `rest` is appended as it stands, so a caller that puts free text in a query must percent-encode
// it first.
std::string asset_path(const VaultId& vault, const AssetId& asset, std::string_view rest) {
  return vault_path(vault, "/assets/" + encode_hex(asset) + std::string(rest));
}

// The file's bytes, none when it is gone, or too large once the read passes the cap.
struct ReadAsset {
  enum class Kind : std::uint8_t { Bytes, Gone, TooLarge };
  Kind kind = Kind::Bytes;
  std::string bytes;
};

// Collects the file in pieces until end of file. A missing file and an oversized one are ordinary
// results that the caller turns into outcomes; other open and read failures are returned as
// errors.
Result<ReadAsset> read_asset_file(const AssetUpload& upload) {
  auto target = resolve_vault_path(upload.root, upload.path);
  if (!target) return std::unexpected(std::move(target.error()));
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so such a link
  // ends as an I/O error and its target is not read.
  const int fd = ::open(target->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return ReadAsset{ReadAsset::Kind::Gone, {}};
    return std::unexpected(AppError::io(IoError::from_errno(errno)));
  }
  const UniqueFd owned(fd);
  ReadAsset out;
  // The expected size is only a hint for the allocation, since the file may have changed since it
  // was measured; the cap bounds what is reserved.
  out.bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(upload.expected_size, kAssetByteCap)));
  char piece[kReadPiece];
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0) {
      // A signal may interrupt the read before any byte arrives; the same read is simply tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io(IoError::from_errno(errno)));
    }
    if (n == 0) break;
    out.bytes.append(piece, static_cast<std::size_t>(n));
    // Checked after each piece, so the buffer passes the cap by at most one piece. A file of
    // exactly 26,214,400 bytes is accepted, one of 26,214,401 is not.
    if (out.bytes.size() > kAssetByteCap) return ReadAsset{ReadAsset::Kind::TooLarge, {}};
  }
  return out;
}

AssetUploadOutcome refused(AssetCause cause) { return {AssetUploadOutcome::Kind::Refused, cause}; }

// Spends the token of a fully sent session. The mapped verdict has three levels: an error is
// passed on, an empty value means the relay had no room and becomes a quota refusal, and a real
// outcome goes to `settle_commit_outcome`.
Result<AssetUploadOutcome> commit(AssetRoundContext& round, AssetStoreBatch& store, const AssetUpload& upload,
                                  std::string_view token) {
  auto verdict = map_relay_no_room(commit_asset(round.relay, upload.sync_id, upload.asset, token), upload.vault,
                                   upload.asset);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (!*verdict) return refused(AssetCause::Quota);
  return settle_commit_outcome(store, upload.asset, **verdict);
}

// Asks for the sealed bytes from `offset` on. The revision and the seal travel in the query, so
// the request names one exact blob, and the answer is either a part of it or word that the relay
// holds other bytes.
std::expected<AssetPartAnswer, AppError> get_asset_part(RelayVaultContext& context, const AssetFetch& fetch,
                                                        std::uint64_t offset) {
  ++context.round.relay_calls;
  const RelayOperation& op = relay_ops::get_asset_part;
  const std::string path = asset_path(
      fetch.sync_id, fetch.asset,
      "/blob-part?counter=" + std::to_string(fetch.revision.counter) + "&actor=" + std::to_string(fetch.revision.actor) +
          "&seal=" + encode_hex(fetch.blob.seal) + "&offset=" + std::to_string(offset));
  RelayBuild build = [&](const RelayClient& client, const std::optional<std::string>& bearer) {
    RelayHttpRequest http = client.get(relay_url(client.base_url, path), op.fresh_connection);
    add_vault_headers(http, context, *bearer, nullptr);
    // The same cap is checked again by `decode_asset_part_answer`, so the two must stay equal.
    http.body_cap = [](long) { return kAssetPartAnswerCap; };
    return http;
  };
  RelayJudge<AssetPartAnswer> judge =
      [&](RelayClient& client, const RelayHttpAnswer& answer) -> std::expected<AssetPartAnswer, RelayFault> {
    auto body = judge_upload_answer(client, op, answer, *context.pacing.clock);
    if (!body) return std::unexpected(std::move(body.error()));
    auto decoded = decode_asset_part_answer(
        sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(body->data()), body->size()));
    if (!decoded) return std::unexpected(RelayFault::terminal(std::move(decoded.error())));
    return std::move(*decoded);
  };
  return run_vault_operation<AssetPartAnswer>(context, op, build, judge);
}

}  // namespace

// Declares the whole sealed blob before any part is sent: its length, hash, nonce and revision.
// The parts put under the returned token must therefore be cut from exactly those sealed bytes.
std::expected<std::string, AppError> open_asset_session(RelayVaultContext& context, const AssetUpload& upload,
                                                        std::uint64_t total_len, const Hash& sealed_hash,
                                                        const Nonce& nonce) {
  ++context.round.relay_calls;
  // The request builder captures this by reference, so it has to live until `run_vault_operation`
  // returns.
  const CapabilityHeaderText write(context.write_capability);
  const RelayOperation& op = relay_ops::open_asset_session;
  const std::string path = asset_path(upload.sync_id, upload.asset, "/part-session");
  RelayBuild build = [&](const RelayClient& client, const std::optional<std::string>& bearer) {
    RelayHttpRequest http = client.post(relay_url(client.base_url, path), op.fresh_connection);
    add_vault_headers(http, context, *bearer, &write);
    http.header("content-type", std::string(kJsonBodyType));
    WireWriter w;
    w.begin_object().key("revision").begin_object();
    w.key("counter").u64(upload.revision.counter).key("actor").u64(upload.revision.actor).end_object();
    w.key("total_len").u64(total_len);
    write_sha256_field(w, sealed_hash);
    w.key("nonce").bytes(nonce);
    http.body = w.end_object().take();
    return http;
  };
  RelayJudge<AssetSessionResponse> judge =
      [&](RelayClient& client, const RelayHttpAnswer& answer) -> std::expected<AssetSessionResponse, RelayFault> {
    auto body = judge_upload_answer(client, op, answer, *context.pacing.clock);
    if (!body) return std::unexpected(std::move(body.error()));
    auto response = read_asset_session_response(*body);
    if (!response) return std::unexpected(RelayFault::terminal(std::move(response.error())));
    return std::move(*response);
  };
  auto response = run_vault_operation<AssetSessionResponse>(context, op, build, judge);
  if (!response) return std::unexpected(std::move(response.error()));
  return std::move(response->token);
}

// `offset` counts sealed bytes, not plaintext bytes. The token is percent-encoded because it goes
// into the query.
std::expected<void, AppError> put_asset_part(RelayVaultContext& context, const AssetUpload& upload,
                                             std::string_view token, std::uint64_t offset,
                                             sync_protocol::ByteView part) {
  const std::string path = asset_path(upload.sync_id, upload.asset,
                                      "/part?token=" + percent_encode_query(token) + "&offset=" + std::to_string(offset));
  return put_upload_part(context, relay_ops::put_asset_part, path, part);
}

Result<AssetFetchOutcome> fetch_asset_parts(AssetRoundContext& round, const AssetFetch& fetch,
                                            AssetTransferGuard& guard, TransferTally& tally) {
  using Kind = AssetFetchOutcome::Kind;
  const std::string id = asset_id_debug(fetch.asset);
  const std::uint64_t total = fetch.blob.total_len;
  // Refused before the reservation below, so a declared length past the cap never decides how much
  // memory is allocated.
  if (total > kAssetCiphertextCap) {
    return std::unexpected(AppError::sync(fmt::format("asset {} is offered at {} bytes, past the ciphertext cap of {}",
                                                      id, total, kAssetCiphertextCap)));
  }
  // Counted twice because the sealed bytes and the opened plaintext are in memory together at the
  // end: a blob of 10,000 bytes is held as 20,000.
  const HeldTransferBytes held(total * 2);
  sync_protocol::Bytes assembled;
  assembled.reserve(static_cast<std::size_t>(total));
  while (true) {
    // The number of bytes assembled so far is the next offset, which keeps the parts contiguous
    // without a separate cursor.
    auto answer = get_asset_part(round.relay, fetch, assembled.size());
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (std::holds_alternative<AssetOtherBytes>(*answer)) return AssetFetchOutcome{Kind::Mismatch, {}};
    const AssetPart& part = std::get<AssetPart>(*answer);
    // Each part must repeat the seal and total length of the ref and begin exactly where the last
    // one ended. With 3,000 bytes assembled, a part at offset 2,000 or 4,000 is an error.
    if (part.seal != fetch.blob.seal || part.offset != assembled.size() || part.total_len != total) {
      return std::unexpected(
          AppError::sync(fmt::format("relay served asset {} a part that contradicts the ref it was issued under", id)));
    }
    // An empty part would leave the offset unchanged and the loop would ask for it again without
    // end.
    if (part.bytes.empty()) {
      return std::unexpected(
          AppError::sync(fmt::format("relay served asset {} an empty part; the read cannot progress", id)));
    }
    assembled.insert(assembled.end(), part.bytes.begin(), part.bytes.end());
    guard.add_transferred(part.bytes.size());
    tally.transferred += part.bytes.size();
    round.pass_bytes += part.bytes.size();
    guard.report_progress();
    // The budget is looked at only while bytes are missing, so a fetch whose last part uses it up
    // still finishes. The assembled bytes are local to this call, and yielding lets them go.
    if (assembled.size() < total && transfer_budget_spent(round)) {
      log::info(kTarget,
                "asset fetch yielded to the round budget between parts; the next round resumes this asset from its "
                "inclusive cursor",
                {{"asset", id}, {"assembled", std::uint64_t{assembled.size()}}, {"total", total}});
      return AssetFetchOutcome{Kind::Yielded, {}};
    }
    if (assembled.size() == total) break;
    // With a total of 1,000 and 900 bytes assembled, a part of 200 makes 1,100 and ends here
    // instead of asking for an offset past the end.
    if (assembled.size() > total) {
      return std::unexpected(
          AppError::sync(fmt::format("assembled asset {} overruns the length its ref declared", id)));
    }
  }
  // Opening needs the same key, nonce, vault id, asset id and revision that `upload_asset_parts`
  // sealed with, so bytes sealed for another asset or revision fail here.
  auto opened = sync_protocol::open_asset(fetch.asset_key, fetch.blob.nonce, sync_protocol::AssetAadKind::Bytes,
                                          fetch.sync_id, fetch.asset, fetch.revision.counter, fetch.revision.actor,
                                          assembled);
  if (!opened) {
    return std::unexpected(
        AppError::sync(fmt::format("asset {} did not open at the revision its register entry names", id)));
  }
  return AssetFetchOutcome{Kind::Bytes, std::move(*opened)};
}

// Spent when either the byte count or the elapsed time has reached its limit, equality included.
// Callers ask between parts, so a pass can go over the byte limit by up to one part.
bool transfer_budget_spent(const AssetRoundContext& round) {
  return round.pass_bytes >= kAssetPassByteLimit || round.relay.round.elapsed() >= round.relay.round.limit;
}

// Resumes the stored session if it fits this upload, or opens a new one, and returns the token
// once all parts are acknowledged. `plaintext` must be the bytes that `reg_hash` was taken from,
// because that hash is what decides whether an earlier session fits.
std::expected<AssetPartsResult, AppError> upload_asset_parts(AssetRoundContext& round, AssetStoreBatch& store,
                                                             const AssetUpload& upload, sync_protocol::ByteView plaintext,
                                                             const AssetUploadSinks& sinks) {
  auto found = store.session(upload.asset);
  if (!found) return std::unexpected(std::move(found.error()));
  std::optional<AssetSession> session;
  // Both must match: a session of another revision or of other bytes was declared with a different
  // sealed hash, so its parts could not be continued.
  if (*found && (*found)->revision == upload.revision && (*found)->plain_hash == upload.reg_hash) {
    if ((*found)->covered) return AssetPartsResult(std::move((*found)->token));
    session = std::move(**found);
  }
  Nonce nonce{};
  if (session) {
    // The stored nonce gives the same sealed bytes again, which keeps the recorded offsets and the
    // declared hash valid. It is reused only for the same plaintext hash, since one nonce must not
    // seal two different texts under one key.
    nonce = session->nonce;
  } else {
    auto fresh = sync_protocol::fresh_nonce(sinks.random);
    if (!fresh) return std::unexpected(AppError::sync("could not draw a nonce to seal an asset"));
    nonce = *fresh;
  }
  const sync_protocol::Bytes sealed =
      sync_protocol::seal_asset(upload.asset_key, nonce, sync_protocol::AssetAadKind::Bytes, upload.sync_id,
                                upload.asset, upload.revision.counter, upload.revision.actor, plaintext);
  if (!session) {
    const Hash sealed_hash = sync_protocol::sha256(sealed);
    auto opened = open_asset_session(round.relay, upload, sealed.size(), sealed_hash, nonce);
    if (!opened) return std::unexpected(std::move(opened.error()));
    session = AssetSession{.revision = upload.revision, .token = std::move(*opened), .nonce = nonce,
                           .sha256 = sealed_hash, .total_len = sealed.size(), .plain_hash = upload.reg_hash,
                           .sent = 0, .covered = false};
    // Recorded ahead of the first part, so the token and nonce are known to the store before there
    // is progress to resume.
    if (auto stored = store.put_session(upload.asset, *session); !stored) return std::unexpected(std::move(stored.error()));
  }
  const sync_protocol::ByteView all(sealed);
  for (std::size_t offset = 0; offset < all.size(); offset += kAssetPartSize) {
    const std::size_t length = std::min(kAssetPartSize, all.size() - offset);
    const std::uint64_t end = offset + length;
    // Skips parts acknowledged earlier. With two and a half parts in all and `sent` at two, the
    // first two turns send nothing and the third sends the half.
    if (end <= session->sent) continue;
    if (auto put = put_asset_part(round.relay, upload, session->token, offset, all.subspan(offset, length)); !put) {
      return std::unexpected(std::move(put.error()));
    }
    session->sent = std::max(session->sent, end);
    // The new progress is put before the bytes are counted, so a flush set off by `sent` already
    // includes this part.
    if (auto stored = store.put_session(upload.asset, *session); !stored) return std::unexpected(std::move(stored.error()));
    if (auto stored = store.sent(length); !stored) return std::unexpected(std::move(stored.error()));
    sinks.guard.add_transferred(length);
    sinks.tally.transferred += length;
    round.pass_bytes += length;
    sinks.guard.report_progress();
    // The last part never yields, so a budget used up by it still lets the session be marked as
    // covered.
    if (end < all.size() && transfer_budget_spent(round)) {
      const std::string id = asset_id_debug(upload.asset);
      log::info(kTarget,
                "asset upload yielded to the round budget between parts; the session is durable and the next round "
                "resumes it",
                {{"local_id", upload.vault}, {"asset", id}, {"sent", end}, {"total", std::uint64_t{all.size()}}});
      return AssetPartsResult(AssetPartsYielded{});
    }
  }
  // Also reached when the loop had nothing left to send, as after a stop between the last part's
  // record and this one. From here on an upload of this revision can go straight to the commit.
  session->covered = true;
  if (auto stored = store.put_session(upload.asset, *session); !stored) return std::unexpected(std::move(stored.error()));
  // The token is moved out only after the session has been stored, as the stored copy needs it
  // too.
  return AssetPartsResult(std::move(session->token));
}

std::expected<AssetPartsResult, AppError> upload_asset_parts(AssetRoundContext& round, SyncDb& db,
                                                             const AssetUpload& upload, sync_protocol::ByteView plaintext,
                                                             const AssetUploadSinks& sinks) {
  AssetStoreBatch at_once(db, upload.vault, AssetStoreBatch::kAtOnce);
  return upload_asset_parts(round, at_once, upload, plaintext, sinks);
}

// The local batch writes each change in its own transaction, so nothing is waiting in it when it
// goes out of scope.
Result<AssetUploadOutcome> upload_asset(AssetRoundContext& round, SyncDb& db, const AssetUpload& upload,
                                        const AssetUploadSinks& sinks) {
  AssetStoreBatch at_once(db, upload.vault, AssetStoreBatch::kAtOnce);
  return upload_asset(round, at_once, upload, sinks);
}

// Runs the whole upload: commit at once if the parts are already there, otherwise read, verify,
// send and commit. A file that is gone, changed or too large is reported as an outcome, not as an
// error.
Result<AssetUploadOutcome> upload_asset(AssetRoundContext& round, AssetStoreBatch& store, const AssetUpload& upload,
                                        const AssetUploadSinks& sinks) {
  using Kind = AssetUploadOutcome::Kind;
  if (upload.expected_size > kAssetByteCap) return refused(AssetCause::TooLarge);
  auto session = store.session(upload.asset);
  if (!session) return std::unexpected(std::move(session.error()));
  // All parts of this revision were acknowledged earlier and only the commit is outstanding, so
  // the file is not read again.
  if (*session && (*session)->revision == upload.revision && (*session)->covered) {
    return commit(round, store, upload, (*session)->token);
  }
  // Reserves for the plaintext and its sealed copy together, before the file is read.
  const HeldTransferBytes reserved(upload.expected_size > UINT64_MAX / 2 ? UINT64_MAX : upload.expected_size * 2);
  auto read = read_asset_file(upload);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->kind == ReadAsset::Kind::Gone) return AssetUploadOutcome{Kind::FileGone, std::nullopt};
  if (read->kind == ReadAsset::Kind::TooLarge) return refused(AssetCause::TooLarge);
  const std::uint64_t excess = read->bytes.size() > upload.expected_size ? read->bytes.size() - upload.expected_size : 0;
  // Tops up the reservation if the file grew after it was measured: 1,000 expected and 1,200 read
  // gives an excess of 200 and 400 more bytes held. A file that shrank adds nothing.
  const HeldTransferBytes grown(excess * 2);
  // The bytes just read must be the ones registered for this revision. An edit made since then
  // ends as `Changed` before anything is sealed or sent.
  if (sync_protocol::Sha256().update(read->bytes).finish() != upload.reg_hash) {
    return AssetUploadOutcome{Kind::Changed, std::nullopt};
  }
  const sync_protocol::ByteView plaintext(reinterpret_cast<const std::uint8_t*>(read->bytes.data()),
                                          read->bytes.size());
  auto parts = upload_asset_parts(round, store, upload, plaintext, sinks);
  if (!parts && is_upload_expired_error(parts.error())) {
    const std::string id = asset_id_debug(upload.asset);
    log::warn(kTarget, "the relay has dropped this upload's session; opening a new one",
              {{"local_id", upload.vault}, {"asset", id}});
    // The old session has to go first, or the second attempt would find it again and use the same
    // expired token.
    if (auto dropped = store.drop_session(upload.asset); !dropped) return std::unexpected(std::move(dropped.error()));
    // Tried once more only; if this session expires as well, the error goes on to the caller.
    parts = upload_asset_parts(round, store, upload, plaintext, sinks);
  }
  // A full relay leaves the value empty and becomes a quota refusal for this asset, while other
  // errors are passed on.
  auto mapped = map_relay_no_room(std::move(parts), upload.vault, upload.asset);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  if (!*mapped) return refused(AssetCause::Quota);
  if (std::holds_alternative<AssetPartsYielded>(**mapped)) return AssetUploadOutcome{Kind::Yielded, std::nullopt};
  return commit(round, store, upload, std::get<std::string>(**mapped));
}

// Reads the form written by `encode_asset_part_answer`, field by field in the same order. A wrong
// version, an oversized body or bytes left at the end all give the same unreadable-reply error.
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
    // The relay may say that it holds other bytes without naming them; `held` then stays empty.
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

// The order of the writes is the format, so a change here needs the same change in the decoder.
// Other bytes without a held ref are written as the version, variant 1 and a false tag, with
// nothing after them.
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

// True only for the storage-full error, which is logged here because the caller then replaces it
// with a cause on the asset. Any other error gives false and is not logged.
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
  AssetStoreBatch at_once(db, std::string(vault), AssetStoreBatch::kAtOnce);
  return settle_commit_outcome(at_once, asset, outcome);
}

// Turns the relay's verdict into an upload outcome. A published asset returns early and its
// session is left as it is; the other verdicts drop the session before they are reported.
Result<AssetUploadOutcome> settle_commit_outcome(AssetStoreBatch& store, const AssetId& asset,
                                                 AssetCommitOutcome outcome) {
  using Kind = AssetUploadOutcome::Kind;
  AssetUploadOutcome settled;
  switch (outcome) {
    case AssetCommitOutcome::Committed:
    // A replayed commit counts as published, so repeating a commit whose answer was lost ends the
    // same way as the first.
    case AssetCommitOutcome::Replayed: return AssetUploadOutcome{Kind::Published, std::nullopt};
    case AssetCommitOutcome::MissingParts:
    case AssetCommitOutcome::HashMismatch: settled = {Kind::Refused, AssetCause::TransferFailed}; break;
    case AssetCommitOutcome::Superseded: settled = {Kind::Lost, std::nullopt}; break;
    case AssetCommitOutcome::Refused: settled = {Kind::Refused, AssetCause::Quota}; break;
  }
  // A covered session left in place would send the next upload of this revision straight back to
  // the commit with the token that has just failed. If the drop itself fails, that error is
  // returned in place of the outcome.
  if (auto dropped = store.drop_session(asset); !dropped) return std::unexpected(std::move(dropped.error()));
  return settled;
}

}  // namespace tovel::sync
