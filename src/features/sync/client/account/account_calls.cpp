/*
 * Sends the account requests to the relay and turns each answer into a value or a specific error.
 * Every call pairs a build function, which makes the request, with a judge, which reads the
 * answer, and hands both to run_relay_operation. Sign-in, registration, verification and reset go
 * without a bearer, while rebinding and account deletion attach one and have wrappers that run
 * them in a locked session. After a rebind, settle_session_after_call brings the stored suspension
 * in line with the outcome.
 */
#include "features/sync/client/account/account_calls.hpp"

#include "components/sync_protocol/secret.hpp"
#include "components/unicode/unicode.hpp"
#include "features/sync/client/session/judging.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/relay/refusal_bodies.hpp"
#include "features/sync/relay/wire_reader.hpp"
#include "features/sync/relay/wire_writer.hpp"

namespace tovel::sync {
namespace {

template <class T>
using Judged = std::expected<T, RelayFault>;

// The JSON body of one attempt; the writer starts at 128 bytes.
RelayHttpRequest json_request(RelayHttpRequest request, std::string body) {
  request.header("content-type", std::string(kJsonBodyType));
  request.body = std::move(body);
  return request;
}

// A POST of the open account requests: no bearer, no protocol header.
RelayBuild open_post(std::string path, const RelayOperation& op, std::function<std::string()> body) {
  // The body function runs anew each time a request is built. The path is owned by the closure,
  // but op is held by reference and the callers' body lambdas refer to their own arguments, so the
  // result must be used before the calling function returns.
  return [path = std::move(path), &op, body = std::move(body)](const RelayClient& c, const std::optional<std::string>&) {
    return json_request(c.post(relay_url(c.base_url, path), op.fresh_connection), body());
  };
}

WireWriter& verifier_member(WireWriter& w, AccountVerifier verifier) {
  return w.key("account_verifier").bytes(verifier);
}

// A reply whose body is one member `kind` with exactly this text (object or one-element array).
bool kind_is(std::string_view body, std::string_view kind) {
  // With a single allowed name, reading succeeds only for exactly that text. The index is just a
  // place for the reader to write to; success alone is the answer.
  const std::array<std::string_view, 1> names{kind};
  std::size_t index = 0;
  const wire::Field fields[] = {{"kind", wire::Presence::Required, wire::enumeration_index(index, names)}};
  return wire::read_body(body, fields).has_value();
}

// A reply without pending_verification is still accepted, since the member is declared as
// defaulted.
std::expected<RegisterResponse, AppError> read_register_response(std::string_view body) {
  RegisterResponse out;
  const wire::Field fields[] = {
      {"pending_verification", wire::Presence::Defaulted, wire::boolean(out.pending_verification)}};
  if (auto read = wire::read_reply(body, fields); !read) return std::unexpected(std::move(read.error()));
  return out;
}

Judged<TokenResponse> token_reply(const RelayClient& c, const RelayHttpAnswer& a) {
  return decode_success<TokenResponse>(c, a, read_token_response);
}

// An open call whose answer body is never read: any 2xx is success.
Result<void> run_open_call(RelayClient& client, const RelayOperation& op, const RelayBuild& build,
                           const RelayPacing& pacing) {
  const RelayJudge<bool> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> Judged<bool> {
    if (status_is_success(a.status)) return true;
    return std::unexpected(status_fault(c, a.status));
  };
  // The false says that the operation needs no bearer; rebind_auth_hash and delete_account pass
  // true here and use the bearer in their build functions.
  auto done = run_relay_operation<bool>(client, op, false, build, judge, pacing);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::string trim(std::string_view text) {
  const std::string_view trimmed = unicode::trim_white_space(text);
  return std::string(trimmed);
}

}  // namespace

bool read_reset_window_refusal(std::string_view body) { return kind_is(body, "reset_window"); }

// Signs in with the email and auth hash and returns the tokens. Refusals that the user can act on
// become errors of their own; everything else goes through status_fault.
Result<TokenResponse> relay_login(RelayClient& client, std::string_view email, std::string_view auth_hash,
                                  AccountVerifier verifier, const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::login;
  const auto build = open_post("/auth/login", op, [&] {
    WireWriter w;
    w.begin_object().key("email").text(email).key("auth_hash").text(auth_hash);
    return verifier_member(w, verifier).end_object().take();
  });
  const RelayJudge<TokenResponse> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> Judged<TokenResponse> {
    if (status_is_success(a.status)) return token_reply(c, a);
    // No session is involved in this call, so a 401 can only speak of the credentials sent and
    // must not be reported as an expired session.
    if (a.status == 401) return std::unexpected(RelayFault::terminal(AppError::sign_in_refused()));
    if (a.status == 403) {
      // A 403 is read for a suspension first and for an unverified address second. A body that is
      // neither, or cannot be read, falls through to the general status fault.
      if (auto refusal = read_auth_refusal(a)) {
        if (auto suspended = auth_refusal_to_fault(*refusal)) {
          return std::unexpected(RelayFault::terminal(relay_fault_to_error(*suspended, c.base_url)));
        }
        if (refusal->kind == "address_unverified") {
          return std::unexpected(RelayFault::terminal(AppError::address_unverified()));
        }
      }
    }
    return std::unexpected(status_fault(c, a.status));
  };
  return run_relay_operation<TokenResponse>(client, op, false, build, judge, pacing);
}

Result<RegisterResponse> register_account(RelayClient& client, std::string_view email, std::string_view auth_hash,
                                          std::optional<std::string_view> invitation, const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::register_account;
  // Trimmed once, before any attempt, and kept in a local that the body lambda refers to. An
  // invitation of "  AB12 " is sent as "AB12", while one of blanks only becomes empty and is sent
  // as null, just like no invitation at all.
  const std::string code = invitation ? trim(*invitation) : std::string();
  const auto build = open_post("/auth/register", op, [&] {
    WireWriter w;
    w.begin_object().key("email").text(email).key("auth_hash").text(auth_hash).key("invitation");
    if (code.empty()) {
      w.null();
    } else {
      w.text(code);
    }
    return w.end_object().take();
  });
  const RelayJudge<RegisterResponse> judge = [](RelayClient& c,
                                                const RelayHttpAnswer& a) -> Judged<RegisterResponse> {
    if (status_is_success(a.status)) return decode_success<RegisterResponse>(c, a, read_register_response);
    if (a.status == 403) {
      // Only this kind of 403 means a refused invitation; another kind keeps the general fault, so
      // the user is not told to check a code that was not the cause.
      if (auto refusal = read_auth_refusal(a); refusal && refusal->kind == "invitation_refused") {
        return std::unexpected(RelayFault::terminal(AppError::invitation_refused()));
      }
    }
    return std::unexpected(status_fault(c, a.status));
  };
  return run_relay_operation<RegisterResponse>(client, op, false, build, judge, pacing);
}

Result<void> request_address_verification(RelayClient& client, std::string_view email, const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::request_verification;
  const auto build = open_post("/auth/request-verification", op, [&] {
    return WireWriter().begin_object().key("email").text(email).end_object().take();
  });
  return run_open_call(client, op, build, pacing);
}

// Sends the auth hash together with the emailed code. A refused code has no error of its own here;
// map_verification_code_refusal gives it one afterwards.
Result<void> verify_address(RelayClient& client, std::string_view email, std::string_view code,
                            std::string_view auth_hash, const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::verify_address;
  const auto build = open_post("/auth/verify", op, [&] {
    return WireWriter().begin_object().key("email").text(email).key("token").text(code).key("auth_hash").text(auth_hash)
        .end_object().take();
  });
  return run_open_call(client, op, build, pacing);
}

Result<void> reset_request(RelayClient& client, std::string_view email, const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::reset_request;
  const auto build = open_post("/auth/reset/request", op, [&] {
    return WireWriter().begin_object().key("email").text(email).end_object().take();
  });
  return run_open_call(client, op, build, pacing);
}

// The previous auth hash stands in for a code: the body has no token member, unlike the cancel and
// complete requests.
Result<void> reset_undo(RelayClient& client, std::string_view email, std::string_view previous_auth_hash,
                        const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::reset_undo;
  const auto build = open_post("/auth/reset/undo", op, [&] {
    return WireWriter().begin_object().key("email").text(email).key("previous_auth_hash").text(previous_auth_hash)
        .end_object().take();
  });
  return run_open_call(client, op, build, pacing);
}

// The code alone names the reset to cancel, so no email is sent.
Result<void> reset_cancel(RelayClient& client, std::string_view code, const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::reset_cancel;
  const auto build = open_post("/auth/reset/cancel", op, [&] {
    return WireWriter().begin_object().key("token").text(code).end_object().take();
  });
  return run_open_call(client, op, build, pacing);
}

// Sets the new auth hash and its verifier in one request, so the two cannot arrive separately.
// Success is read by the same token reader as a sign-in, so the caller gets tokens without logging
// in again.
Result<TokenResponse> reset_complete(RelayClient& client, std::string_view email, std::string_view code,
                                     std::string_view new_auth_hash, AccountVerifier verifier,
                                     const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::reset_complete;
  const auto build = open_post("/auth/reset/complete", op, [&] {
    WireWriter w;
    w.begin_object().key("email").text(email).key("token").text(code).key("new_auth_hash").text(new_auth_hash);
    return verifier_member(w, verifier).end_object().take();
  });
  const RelayJudge<TokenResponse> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> Judged<TokenResponse> {
    if (status_is_success(a.status)) return token_reply(c, a);
    return std::unexpected(status_fault(c, a.status));
  };
  return run_relay_operation<TokenResponse>(client, op, false, build, judge, pacing);
}

// For the result of a call made without a session, where a session-unauthorized error can only
// mean the code. Used on the result of an authenticated call, it would report an expired session
// as a wrong code. Success and other errors pass through unchanged.
Result<void> map_verification_code_refusal(Result<void> result) {
  if (!result && error_is_session_unauthorized(result.error())) {
    return std::unexpected(AppError::verification_code_refused());
  }
  return result;
}

Result<TokenResponse> map_reset_code_refusal(Result<TokenResponse> result) {
  if (!result && error_is_session_unauthorized(result.error())) return std::unexpected(AppError::reset_code_refused());
  return result;
}

// Replaces the auth hash the relay holds with a new one, sending both under the session's bearer.
// The judge tries the specific refusals first and leaves what it does not recognise to
// status_fault.
Result<void> rebind_auth_hash(RelayClient& client, std::string_view current_auth_hash,
                              std::string_view new_auth_hash, const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::rebind;
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request = authed_request(c.post(relay_url(c.base_url, "/auth/rebind"), op.fresh_connection), bearer);
    return json_request(std::move(request), WireWriter()
                                                .begin_object()
                                                .key("current_auth_hash")
                                                .text(current_auth_hash)
                                                .key("new_auth_hash")
                                                .text(new_auth_hash)
                                                .end_object()
                                                .take());
  };
  const RelayJudge<bool> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> Judged<bool> {
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    if (a.status == 409) {
      const std::string_view body = refusal_body(a);
      // The caller reports the move, so the window's refusal says so.
      if (read_reset_window_refusal(body)) {
        return std::unexpected(RelayFault::terminal(AppError::relay_move_in_reset_window()));
      }
      // A conflict without a kind is read as a conflict body for the rebind step; when that yields
      // a conflict, the key epoch is changing. A 409 of another kind, or one whose body does not
      // fit, goes on to the general fault.
      if (!refusal_has_kind(body)) {
        auto read = read_conflict_body(body, conflict_steps::rebind);
        if (read && *read) return std::unexpected(RelayFault::terminal(AppError::key_epoch_changing()));
      }
    }
    if (status_is_success(a.status)) return true;  // the body is never read
    return std::unexpected(status_fault(c, a.status));
  };
  auto done = run_relay_operation<bool>(client, op, true, build, judge, pacing);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// A DELETE with a JSON body: the auth hash goes along with the bearer, so the session alone is not
// the whole proof.
Result<void> delete_account(RelayClient& client, std::string_view auth_hash, const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::delete_account;
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request = authed_request(c.del(relay_url(c.base_url, "/account"), op.fresh_connection), bearer);
    return json_request(std::move(request),
                        WireWriter().begin_object().key("auth_hash").text(auth_hash).end_object().take());
  };
  const RelayJudge<bool> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> Judged<bool> {
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    // The same refusal as in rebind_auth_hash, but with an error worded for deletion. Both the 409
    // and the 412 below count only with the expected kind in the body; otherwise the general fault
    // applies.
    if (a.status == 409 && read_reset_window_refusal(refusal_body(a))) {
      return std::unexpected(RelayFault::terminal(AppError::reset_window_active()));
    }
    if (a.status == 412 && kind_is(refusal_body(a), "superseded")) {
      return std::unexpected(RelayFault::terminal(AppError::master_password_superseded()));
    }
    if (status_is_success(a.status)) return true;  // the body is never read
    return std::unexpected(status_fault(c, a.status));
  };
  auto done = run_relay_operation<bool>(client, op, true, build, judge, pacing);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

// The lambda refers to auth_hash, which must stay valid until this returns. The client it receives
// is meant for use inside the lambda only.
Result<void> delete_account_with_session(SharedRelayClient& shared, AccountStore& store, std::string_view auth_hash,
                                         const Clock& clock, const RelayPacing& pacing) {
  return with_locked_session<void>(
      shared, store, clock, [&](RelayClient& client) { return delete_account(client, auth_hash, pacing); }, pacing);
}

// Moves the account's auth hash from the current origin to a new one. The same email and password
// are derived once per origin, and both derivations finish before anything is sent. On success the
// credential of the current origin is returned, not the new one, and wiping it becomes the
// caller's task; on failure both are wiped here.
Result<AccountCredential> rebind_with_session(const RebindRequest& request, std::string_view current_origin,
                                              const Clock& clock, const RelayPacing& pacing) {
  auto current = derive_relay_credential(request.email, request.password, current_origin);
  if (!current) return std::unexpected(std::move(current.error()));
  auto next = derive_relay_credential(request.email, request.password, request.new_origin);
  if (!next) {
    // The first credential already exists at this point and would otherwise stay in memory after
    // the early return.
    zeroize_credential(*current);
    return std::unexpected(std::move(next.error()));
  }
  // The lambda bounds the life of the two text forms of the hashes: they are destroyed as soon as
  // the call ends, before its outcome is handled.
  Result<void> moved = [&] {
    const AuthHashText current_hash(current->auth_hash);
    const AuthHashText new_hash(next->auth_hash);
    return with_locked_session<void>(
        request.shared, request.store, clock,
        [&](RelayClient& client) { return rebind_auth_hash(client, current_hash.text(), new_hash.text(), pacing); },
        pacing);
  }();
  // Has to run before the error is moved out of the result below, since it looks at that error.
  settle_session_after_call(request.store, moved);
  // The new credential was needed only for the request, so it is wiped whether or not the move
  // succeeded.
  zeroize_credential(*next);
  if (!moved) {
    zeroize_credential(*current);
    return std::unexpected(std::move(moved.error()));
  }
  return std::move(*current);
}

// A null failure means the call succeeded, which shows that the account is not suspended, so an
// old record is cleared. A failure that carries a suspension replaces the record.
void settle_session_after_call(AccountStore& store, const AppError* failure) {
  if (failure == nullptr) {
    store.clear_suspension();
    return;
  }
  if (auto suspension = suspension_in_error(*failure)) {
    store.record_suspension(std::move(*suspension));
    return;
  }
  // A refused session also clears the record, as the answer did not name a suspension. Any other
  // error says nothing about one, so the record stays as it is.
  if (error_is_session_unauthorized(*failure)) store.clear_suspension();
}

}  // namespace tovel::sync
