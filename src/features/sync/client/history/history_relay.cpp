/*
 * Carries the history blob operations to the relay: storing a blob whole or in parts, committing
 * it, reading it back by frames and deleting it. Each method describes its request and how to read
 * a success in a `HistoryCall`, and `run_history` builds, sends and judges it through the vault
 * loop. An answer is a value, a refusal the relay explained, or an error. All calls share one
 * context, whose round counts them and is marked for follow-up when an operation got something
 * done.
 */
#include "features/sync/client/history/history_relay.hpp"

#include "features/sync/client/blobs/part_uploads.hpp"
#include "features/sync/relay/refusal_bodies.hpp"
#include "features/sync/relay/wire_reader.hpp"

namespace tovel::sync {
namespace {

AppError status_fault(const RelayClient& client, long status) {
  return relay_fault_to_error(classify_relay_status(status, false), client.base_url);
}

// What one history operation needs beside the shared loop.
template <class T>
struct HistoryCall {
  const RelayOperation& op;
  std::string method;
  std::string path;
  bool write = true;                       // sends the write capability
  std::optional<std::string> content_type;
  std::optional<std::string> json_body;
  // Only a view: it is lent to the request and not copied, so the caller's bytes must stay valid
  // until `run_history` returns.
  std::optional<sync_protocol::ByteView> raw_body;
  std::size_t success_cap = kRelayDefaultBodyCap;
  // Has to be set for each call, since a 2xx answer invokes it unchecked. Returning none makes the
  // whole call a terminal unreadable reply.
  std::function<std::optional<T>(const std::string&)> read;  // the 2xx body; none: unreadable
  EarlyJudge early;
};

template <class T>
HistoryAnswer<T> run_history(RelayVaultContext& context, const HistoryCall<T>& call) {
  // Counted here, outside the loop, so a call that is reissued three times still adds 1.
  ++context.round.relay_calls;
  // Made once and used by each attempt. The builder holds it by reference, which works because the
  // loop ends before this function returns.
  const CapabilityHeaderText write(context.write_capability);
  using Value = std::variant<T, HistoryBlobRefusal>;
  RelayBuild build = [&](const RelayClient& client, const std::optional<std::string>& bearer) {
    RelayHttpRequest http;
    const std::string url = relay_url(client.base_url, call.path);
    // The last branch takes whatever is not GET, POST or PUT, so a misspelled method would be sent
    // as a DELETE.
    if (call.method == "GET") http = client.get(url, call.op.fresh_connection);
    else if (call.method == "POST") http = client.post(url, call.op.fresh_connection);
    else if (call.method == "PUT") http = client.put(url, call.op.fresh_connection);
    else http = client.del(url, call.op.fresh_connection);
    add_vault_headers(http, context, *bearer, call.write ? &write : nullptr);
    if (call.content_type) http.header("content-type", *call.content_type);
    if (call.json_body) http.body = *call.json_body;
    if (call.raw_body) http.borrowed_body = *call.raw_body;
    const std::size_t cap = call.success_cap;
    // The wider cap of a call applies to 2xx answers only; an error body is held to the default.
    // The cap is captured by value, so this function doesn't depend on the call description.
    http.body_cap = [cap](long status) { return status >= 200 && status <= 299 ? cap : kRelayDefaultBodyCap; };
    return http;
  };
  RelayJudge<Value> judge = [&](RelayClient& client, const RelayHttpAnswer& answer) -> std::expected<Value, RelayFault> {
    const long status = answer.status;
    if (status >= 200 && status <= 299) {
      auto body = read_relay_body(client, answer);
      if (!body) return std::unexpected(std::move(body.error()));
      auto value = call.read(*body);
      if (!value) return std::unexpected(RelayFault::terminal(wire::unreadable_reply()));
      return Value(std::in_place_index<0>, std::move(*value));
    }
    // A refusal with a readable body is a value, not a fault, so the loop hands it back without
    // trying again. The root mismatch is looked for only after that, and only on a 409.
    if (status == 409 || status == 507) {
      // A body that was cut off counts as empty, which the refusal reader rejects, so a partial
      // refusal is never reported as a whole one.
      const std::string_view body = answer.end == BodyEnd::Complete ? std::string_view(answer.body) : std::string_view();
      if (auto refusal = read_history_blob_refusal(body)) return Value(std::in_place_index<1>, std::move(*refusal));
      if (status == 409) {
        if (auto mismatch = read_root_mismatch(answer)) return std::unexpected(RelayFault::terminal(std::move(*mismatch)));
      }
      return std::unexpected(RelayFault::terminal(status_fault(client, status)));
    }
    // Comes after the branches above have taken 2xx, 409 and 507, and before the general mapping,
    // which would lose the particular refusal.
    if (auto refusal = classify_forbidden_response(client, status, answer)) {
      return std::unexpected(RelayFault::terminal(relay_fault_to_error(*refusal, client.base_url)));
    }
    // These are transient for each history operation; unlike `judge_upload_answer`, this doesn't
    // ask `transient_statuses`.
    if (status == 408 || status == 429 || status == 503) {
      const auto after = retry_after_seconds(answer, *context.pacing.clock);
      return std::unexpected(RelayFault::transient(status_fault(client, status),
                                                   after ? std::optional<std::chrono::milliseconds>(*after) : std::nullopt));
    }
    return std::unexpected(RelayFault::terminal(status_fault(client, status)));
  };
  return run_vault_operation<Value>(context, call.op, build, judge, call.early);
}

// True only when the first alternative is held. A refusal also counts as a successful `expected`,
// so testing the answer alone would not be enough.
template <class T>
bool done(const HistoryAnswer<T>& answer) {
  return answer && answer->index() == 0;
}

// For operations whose 2xx status says it all: any body is accepted, even an empty one.
std::optional<HistoryDone> ignore_body(const std::string&) { return HistoryDone{}; }

}  // namespace

std::string history_blob_path(const sync_protocol::Id16& vault, const sync_protocol::Id16& blob,
                              std::string_view suffix) {
  return "/vaults/" + encode_hex(vault) + "/history-blobs/" + encode_hex(blob) + std::string(suffix);
}

// Reaching the limit exactly already counts as spent.
bool budget_spent(const RoundClock& round) { return round.elapsed() >= round.limit; }

std::expected<batch::BatchResponse, AppError> RelayHistory::post_batch(const batch::BatchRequest& request) {
  return post_sync_batch(context_, request);
}

// The qualifier is needed: inside the class the plain name finds this member, which hides the free
// function.
bool RelayHistory::budget_spent() const { return sync::budget_spent(context_.round); }

HistoryAnswer<HistoryDone> RelayHistory::put_history_blob(const VaultId& vault, const sync_protocol::Id16& blob,
                                                          sync_protocol::ByteView body) {
  HistoryCall<HistoryDone> call{relay_ops::put_history_blob, "PUT", history_blob_path(vault, blob, "")};
  call.content_type = std::string(kRawBodyType);
  call.raw_body = body;
  call.read = ignore_body;
  auto answer = run_history(context_, call);
  // Set only when the blob was stored; a refusal or an error leaves the flag as it was.
  if (done(answer)) context_.round.follow_up = true;
  return answer;
}

HistoryAnswer<std::string> RelayHistory::open_history_session(const VaultId& vault, const sync_protocol::Id16& blob,
                                                              std::uint64_t total_len,
                                                              const sync_protocol::Hash& sha256,
                                                              const sync_protocol::Nonce& nonce) {
  // Opening a session stores no content yet, so this method leaves `follow_up` alone.
  HistoryCall<std::string> call{relay_ops::open_history_session, "POST", history_blob_path(vault, blob, "/part-session")};
  call.content_type = std::string(kJsonBodyType);
  WireWriter w;
  w.begin_object().key("total_len").u64(total_len);
  write_sha256_field(w, sha256);
  call.json_body = w.key("nonce").bytes(nonce).end_object().take();
  call.read = [](const std::string& body) -> std::optional<std::string> {
    HistorySessionResponse response;
    const wire::Field fields[] = {{"token", wire::Presence::Required, wire::text(response.token)}};
    // A reply without a token is unreadable and becomes an error in `run_history`, so callers
    // never get a missing token as a success.
    if (!wire::read_body(body, fields)) return std::nullopt;
    return std::move(response.token);
  };
  return run_history(context_, call);
}

HistoryAnswer<HistoryDone> RelayHistory::put_history_part(const VaultId& vault, const sync_protocol::Id16& blob,
                                                          std::string_view token, std::uint64_t offset,
                                                          sync_protocol::ByteView part) {
  // The token is percent-encoded because it sits in the query, where a raw "&" would end it early
  // and start another parameter.
  HistoryCall<HistoryDone> call{
      relay_ops::put_history_part, "PUT",
      history_blob_path(vault, blob,
                        "/part?token=" + percent_encode_query(token) + "&offset=" + std::to_string(offset))};
  call.content_type = std::string(kRawBodyType);
  call.raw_body = part;
  call.read = ignore_body;
  // An expired upload reads as expired even through a proxy that drops the protocol header.
  call.early = [](const RelayHttpAnswer& answer) -> std::optional<RelayFault> {
    if (answer.status != 410) return std::nullopt;
    return RelayFault::terminal(AppError::sync(std::string(kUploadExpired)));
  };
  auto answer = run_history(context_, call);
  if (done(answer)) context_.round.follow_up = true;
  return answer;
}

HistoryAnswer<HistoryCommitOutcome> RelayHistory::commit_history_blob(const VaultId& vault,
                                                                      const sync_protocol::Id16& blob,
                                                                      std::string_view token) {
  HistoryCall<HistoryCommitOutcome> call{relay_ops::commit_history_blob, "POST",
                                         history_blob_path(vault, blob, "/commit")};
  call.content_type = std::string(kJsonBodyType);
  WireWriter w;
  call.json_body = w.begin_object().key("token").text(token).end_object().take();
  call.read = [](const std::string& body) { return read_history_commit_outcome(body); };
  auto answer = run_history(context_, call);
  // A 2xx can also report missing parts or a hash mismatch, so being done is not enough; the
  // outcome itself must be `Committed`. The other outcomes still reach the caller as values.
  if (done(answer) && std::get<0>(*answer).kind == HistoryCommitOutcome::Kind::Committed) {
    context_.round.follow_up = true;
  }
  return answer;
}

HistoryAnswer<HistoryFrame> RelayHistory::get_history_frame(const VaultId& vault, const sync_protocol::Id16& blob,
                                                            std::uint64_t offset) {
  HistoryCall<HistoryFrame> call{relay_ops::get_history_frame, "GET",
                                 history_blob_path(vault, blob, "?offset=" + std::to_string(offset))};
  // Reading needs no write capability, so that header is left out.
  call.write = false;
  call.success_cap = kHistoryFrameCap;
  call.read = [](const std::string& body) {
    // Views the body's bytes in place; the decoder copies what it keeps, so the frame doesn't
    // depend on `body`.
    return decode_history_frame({reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  };
  auto answer = run_history(context_, call);
  // `NoPiece` is a successful answer too, but it brought no bytes and so doesn't ask for a
  // follow-up.
  if (done(answer) && std::get<0>(*answer).kind == HistoryFrame::Kind::Piece) context_.round.follow_up = true;
  return answer;
}

HistoryAnswer<HistoryDone> RelayHistory::delete_history_blob(const VaultId& vault, const sync_protocol::Id16& blob) {
  HistoryCall<HistoryDone> call{relay_ops::delete_history_blob, "DELETE", history_blob_path(vault, blob, "")};
  // No content type or body is set for a delete; the path alone names the blob.
  call.read = ignore_body;
  auto answer = run_history(context_, call);
  if (done(answer)) context_.round.follow_up = true;
  return answer;
}

}  // namespace tovel::sync
