/*
 * Sends a sealed page blob to the relay in parts. Opening a session posts the blob's length,
 * digest and nonce, takes a token from the answer and records that token in the store with the
 * same sealed bytes. The sending step then puts slices of those bytes under the token, in order
 * from offset 0, and marks the session covered once the last one is accepted. The session must be
 * opened first, since the sending step needs its token and marks the recorded row. Store results
 * are passed to the database's exhaustion tracker before they are checked.
 */
#include "features/sync/client/blobs/part_uploads.hpp"

#include "components/sync_protocol/sha256.hpp"
#include "features/sync/relay/wire_reader.hpp"

namespace tovel::sync {

std::string percent_encode_query(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    // Made unsigned first, because a plain char may be negative and its shifted value would then
    // index outside the digit table.
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                      b == '.' || b == '_' || b == '~';
    if (keep) {
      out += c;
    } else {
      // High half first, then low: the byte 0xE9 becomes "%E9" and a space becomes "%20".
      out += '%';
      out += kDigits[b >> 4];
      out += kDigits[b & 0x0f];
    }
  }
  return out;
}

void write_upload_kind_field(WireWriter& w, BlobKind kind) { w.key("kind").text(sync_protocol::blob_kind_text(kind)); }

void write_sha256_field(WireWriter& w, const sync_protocol::Hash& digest) { w.key("sha256").bytes(digest); }

std::expected<std::optional<Bytes>, AppError> encode_optional_version_vector(const std::optional<VersionVector>& vv,
                                                                             std::string_view) {
  // The encoder writes into memory and cannot fail; the label would name it if it could.
  if (!vv) return std::optional<Bytes>();
  // None stays distinct from an empty vector, which still gets an encoding.
  return std::optional<Bytes>(sync_protocol::encode_version_vector(*vv));
}

namespace {

std::string page_path(const VaultId& vault, const PageId& page, std::string_view rest) {
  return vault_path(vault, "/pages/" + encode_hex(page) + std::string(rest));
}

}  // namespace

std::expected<std::string, AppError> open_part_session(RelayVaultContext& context, SyncDb& db,
                                                       std::string_view vault_local, const VaultId& vault,
                                                       BlobKind kind, const StagedPageBlob& blob) {
  // Hashed once over the sealed bytes, and the same digest goes into the request and the stored
  // row, so the two can't disagree.
  const sync_protocol::Hash digest = sync_protocol::sha256(blob.sealed);
  ++context.round.relay_calls;
  const CapabilityHeaderText write(context.write_capability);
  const RelayOperation& op = relay_ops::open_part_session;
  RelayBuild build = [&](const RelayClient& client, const std::optional<std::string>& bearer) {
    RelayHttpRequest http =
        client.post(relay_url(client.base_url, page_path(vault, blob.page, "/part-session")), op.fresh_connection);
    add_vault_headers(http, context, *bearer, &write);
    http.header("content-type", std::string(kJsonBodyType));
    WireWriter w;
    w.begin_object().key("page").bytes(blob.page);
    write_upload_kind_field(w, kind);
    w.key("total_len").u64(blob.sealed.size());
    write_sha256_field(w, digest);
    w.key("nonce").bytes(blob.nonce).key("cut");
    // The key is already written, so a blob without a cut must still write a value: null.
    blob.cut ? w.version_vector(blob.cut->entries()) : w.null();
    http.body = w.end_object().take();
    return http;
  };
  RelayJudge<PartSessionResponse> judge =
      [&](RelayClient& client, const RelayHttpAnswer& answer) -> std::expected<PartSessionResponse, RelayFault> {
    auto body = judge_upload_answer(client, op, answer, *context.pacing.clock);
    if (!body) return std::unexpected(std::move(body.error()));
    PartSessionResponse response;
    const wire::Field fields[] = {{"token", wire::Presence::Required, wire::text(response.token)}};
    // The token is required: without it there's no session to send parts under, so the answer is
    // refused as unreadable.
    if (!wire::read_body(*body, fields)) return std::unexpected(RelayFault::terminal(wire::unreadable_reply()));
    return response;
  };
  auto response = run_vault_operation<PartSessionResponse>(context, op, build, judge);
  if (!response) return std::unexpected(std::move(response.error()));

  auto cut = encode_optional_version_vector(blob.cut, "part session cut");
  if (!cut) return std::unexpected(std::move(cut.error()));
  // The floor isn't part of the request above; like the state, it is only kept in the local row.
  auto floor = encode_optional_version_vector(blob.floor, "part session floor");
  if (!floor) return std::unexpected(std::move(floor.error()));
  // Recorded only after the relay has answered, because the row needs the token. If the store
  // refuses, the caller gets the error and no token, so parts aren't sent for a session that was
  // never recorded.
  auto stored = put_part_session(db, vault_local, blob.page, kind, response->token, digest, blob.nonce, blob.sealed,
                                 *cut, *floor, blob.state);
  // Noted before the check below, so successes and failures both reach the tracker.
  db.exhaustion().note_store_result(stored);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return std::move(response->token);
}

std::expected<void, AppError> put_upload_part(RelayVaultContext& context, const RelayOperation& op,
                                              const std::string& path, std::span<const std::uint8_t> part) {
  ++context.round.relay_calls;
  const CapabilityHeaderText write(context.write_capability);
  RelayBuild build = [&](const RelayClient& client, const std::optional<std::string>& bearer) {
    RelayHttpRequest http = client.put(relay_url(client.base_url, path), op.fresh_connection);
    add_vault_headers(http, context, *bearer, &write);
    http.header("content-type", std::string(kRawBodyType));
    // The request borrows the part without copying it, so the caller's bytes must stay alive and
    // unchanged until the operation returns.
    http.borrowed_body = part;
    return http;
  };
  // An expired upload reads as expired even through a proxy that drops the protocol header.
  EarlyJudge expired = [](const RelayHttpAnswer& answer) -> std::optional<RelayFault> {
    // Any status but 410 gives no early verdict and leaves the answer to the judge below.
    if (answer.status != 410) return std::nullopt;
    return RelayFault::terminal(AppError::sync(std::string(kUploadExpired)));
  };
  RelayJudge<bool> judge = [&](RelayClient& client, const RelayHttpAnswer& answer) -> std::expected<bool, RelayFault> {
    // The body of a stored part is ignored, but one cut short is still a broken answer.
    if (answer.status >= 200 && answer.status <= 299 && answer.end != BodyEnd::Cut) return true;
    auto body = judge_upload_answer(client, op, answer, *context.pacing.clock);
    if (!body) return std::unexpected(std::move(body.error()));
    return true;
  };
  auto sent = run_vault_operation<bool>(context, op, build, judge, expired);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return {};
}

std::expected<std::string, AppError> put_page_part(RelayVaultContext& context, SyncDb& db,
                                                   std::string_view vault_local, const VaultId& vault, BlobKind kind,
                                                   const StagedPageBlob& blob, std::string token) {
  const RelayOperation& op = relay_ops::put_part;
  // The token goes into a query string, where a raw "+", "&" or "=" would change its meaning:
  // "a+b=" is sent as "a%2Bb%3D".
  const std::string encoded_token = percent_encode_query(token);
  const sync_protocol::ByteView sealed(blob.sealed);
  // Every part but the last is exactly kPagePartSize long. A blob of 2,500,000 bytes goes out at
  // offsets 0, 1,032,192 and 2,064,384, the last part holding 435,616 bytes.
  for (std::size_t offset = 0; offset < sealed.size(); offset += kPagePartSize) {
    const auto part = sealed.subspan(offset, std::min(kPagePartSize, sealed.size() - offset));
    const std::string path =
        page_path(vault, blob.page, "/part?token=" + encoded_token + "&offset=" + std::to_string(offset));
    auto sent = put_upload_part(context, op, path, part);
    // The first failed part ends the upload with the session not marked covered. A later call with
    // the same token starts again from offset 0.
    if (!sent) return std::unexpected(std::move(sent.error()));
  }
  // Reached only when every part was accepted. Marking earlier would let a half-sent blob pass as
  // ready to commit.
  auto covered = set_part_session_covered(db, vault_local, blob.page, kind, true);
  db.exhaustion().note_store_result(covered);
  if (!covered) return std::unexpected(std::move(covered.error()));
  return token;
}

}  // namespace tovel::sync
