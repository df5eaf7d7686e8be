// Signing in, registering, asking for and confirming an address code, asking for, completing,
// undoing and cancelling a reset, moving the credential and
// deleting the account. Accounts are found by their e-mail exactly as sent.
#include "support/relay/account_endpoints.hpp"
#include "support/relay/random_hex.hpp"
#include "support/relay/relay_auth.hpp"
#include "support/relay/relay_mail.hpp"

namespace tovel::test_relay {
namespace {

// 400 is for a body that lacks a needed member or has it in the wrong form; the handlers check
// this before they read the store.
RelayReply bad(std::string_view text) { return json_reply(400, {{"error", text}}); }
// One answer for an unknown address, a wrong hash and a wrong or spent code, so the reply doesn't
// tell which of them failed.
RelayReply refused() { return json_reply(401, {{"error", "not accepted"}}); }
RelayReply reset_window() { return json_reply(409, {{"kind", "reset_window"}}); }

// None for a missing member and for one of another type alike: {"email": 7} counts as no email. An
// empty string passes. The key is looked up before it is indexed, because indexing a const object
// by an absent key is not allowed.
std::optional<std::string> text_member(const json::Value& body, std::string_view name) {
  if (!body.is_object() || !body.contains(name) || !body[std::string(name)].is_string()) return std::nullopt;
  return body[std::string(name)].get<std::string>();
}

// The 32 numbers of a verifier as hexadecimal text.
std::optional<std::string> verifier_hex(const json::Value& body) {
  // Only the length is tested here; the result of array_hex is passed on as it is, and callers
  // answer 400 when there is none.
  if (!body.is_object() || !body.contains("account_verifier") || body["account_verifier"].size() != 32) {
    return std::nullopt;
  }
  return array_hex(body["account_verifier"]);
}

// Walks the account rows and returns a copy of the first match, so later updates to the store
// don't show in it. A failed read gives none, just as an unknown address does.
std::optional<json::Value> account_by_email(RelayStore& store, std::string_view email) {
  auto rows = store.rows("accounts");
  if (!rows) return std::nullopt;
  for (auto& row : *rows) {
    if (row["email"].get<std::string>() == email) return row;
  }
  return std::nullopt;
}

std::int64_t id_of(const json::Value& account) { return account["id"].get<std::int64_t>(); }

// The caller builds `reply` beforehand, but it is sent only if the update succeeds; otherwise the
// answer is 500 with the store's message.
RelayReply set_columns(RelayStore& store, const json::Value& account, const json::Value& set, RelayReply reply) {
  auto changed = store.update_rows("accounts", {{"id", id_of(account)}}, set);
  if (!changed) return json_reply(500, {{"error", changed.error().message()}});
  return reply;
}

// Pairs the purpose a code is mailed under with the account column that holds it.
struct MailedCode {
  std::string_view purpose;
  std::string_view column;
};

// Fresh codes stored on the account's row and then "mailed" to its address: a code is sent only
// once it is the one the relay will take.
RelayReply store_and_mail(RelayStore& store, const json::Value& account, std::string_view address,
                          std::initializer_list<MailedCode> codes, RelayReply reply) {
  // All codes go into one update, and the mail reads them back from the same object, so what is
  // sent is what was stored. Asking again overwrites the column, and the earlier code stops
  // working.
  json::Value set = json::Value::object();
  for (const auto& code : codes) set[std::string(code.column)] = random_hex(4);
  auto changed = store.update_rows("accounts", {{"id", id_of(account)}}, set);
  if (!changed) return json_reply(500, {{"error", changed.error().message()}});
  for (const auto& code : codes) mail_code(address, code.purpose, set[std::string(code.column)].get<std::string>());
  return reply;
}

// A new session for the account, belonging to no device until one enrols.
RelayReply sign_in(RelayStore& store, const json::Value& account) {
  auto session = store.issue_session(id_of(account), 0, "(signing in)");
  if (!session) return json_reply(500, {{"error", session.error().message()}});
  // The instance and key epoch come from the row passed in, not from a fresh read, so a caller
  // that has just updated the account must not have changed these two columns.
  return json_reply(200, token_reply(*session, account["account_instance"].get<std::string>(),
                                     static_cast<std::uint64_t>(account["key_epoch"].get<std::int64_t>())));
}

// The hash is checked first, so suspension and an unconfirmed address are reported only to a
// caller who sent the right one. A suspended account that is also unverified is told of the
// suspension.
RelayReply login(RelayStore& store, const json::Value& body) {
  auto email = text_member(body, "email");
  auto hash = text_member(body, "auth_hash");
  auto verifier = verifier_hex(body);
  if (!email || !hash || !verifier) return bad("a sign-in needs email, auth_hash and account_verifier");
  auto account = account_by_email(store, *email);
  if (!account || (*account)["auth_hash"].get<std::string>() != *hash) return refused();
  if ((*account)["suspended"].get<std::int64_t>() != 0) {
    json::Value refusal = {{"kind", "suspended"}};
    // The sentence is optional: when the column holds no string, the refusal carries the kind
    // alone.
    if ((*account)["suspension_sentence"].is_string()) refusal["sentence"] = (*account)["suspension_sentence"];
    return json_reply(403, refusal);
  }
  if ((*account)["verified"].get<std::int64_t>() == 0) return json_reply(403, {{"kind", "address_unverified"}});
  // Each accepted sign-in replaces the stored verifier. This comes before the session is issued,
  // so a failed write gives 500 and no session.
  if (auto r = store.update_rows("accounts", {{"id", id_of(*account)}}, {{"verifier", *verifier}}); !r) {
    return json_reply(500, {{"error", r.error().message()}});
  }
  return sign_in(store, *account);
}

// Creates an account but no session; the client signs in afterwards through login. The invitation
// member must be present even when the relay asks for none, and may then be null.
RelayReply register_account(RelayStore& store, const json::Value& body) {
  auto email = text_member(body, "email");
  auto hash = text_member(body, "auth_hash");
  if (!email || !hash || !body.contains("invitation")) return bad("a registration needs email, auth_hash, invitation");
  auto settings = store.rows("relay_settings");
  if (!settings) return json_reply(500, {{"error", "store"}});
  // The settings are read from the table's first row. If its invitation is not a string, any value
  // is let through; if it is "abc", then null, a number and "abd" all get 403.
  const json::Value& wanted = (*settings)[0]["invitation"];
  if (wanted.is_string() && (!body["invitation"].is_string() || body["invitation"] != wanted)) {
    return json_reply(403, {{"kind", "invitation_refused"}});
  }
  // Tested after the invitation, so a caller without a valid one isn't told that the address is
  // taken.
  if (account_by_email(store, *email)) return json_reply(409, {{"error", "this address has an account"}});
  const bool verify = (*settings)[0]["verify_new_accounts"].get<std::int64_t>() != 0;
  // The account starts out verified exactly when the relay doesn't ask for confirmation; otherwise
  // login answers 403 until verify has run.
  auto created = store.create_account({*email, *hash, "", !verify});
  if (!created) return json_reply(500, {{"error", created.error().message()}});
  if (!verify) return json_reply(200, {{"pending_verification", false}});
  // The code the e-mail would carry; a test reads it from the account's row or the relay's mail.
  return store_and_mail(store, *created, *email, {{"verify", "verify_code"}},
                        json_reply(200, {{"pending_verification", true}}));
}

// A fresh code for an address still unverified. Every address is answered alike, so the answer
// tells nobody which addresses have accounts.
RelayReply request_verification(RelayStore& store, const json::Value& body) {
  auto email = text_member(body, "email");
  if (!email) return bad("a verification request needs email");
  auto account = account_by_email(store, *email);
  // An address that is already verified gets the same empty 200 as an unknown one, and no code is
  // stored or mailed.
  if (!account || (*account)["verified"].get<std::int64_t>() != 0) return json_reply(200, json::Value::object());
  return store_and_mail(store, *account, *email, {{"verify", "verify_code"}}, json_reply(200, json::Value::object()));
}

// Needs the mailed code and the account's auth hash together. Success sets the code to null, which
// equals no string, so the same code can't be used twice.
RelayReply verify(RelayStore& store, const json::Value& body) {
  auto email = text_member(body, "email");
  auto token = text_member(body, "token");
  auto hash = text_member(body, "auth_hash");
  if (!email || !token || !hash) return bad("a verification needs email, token and auth_hash");
  auto account = account_by_email(store, *email);
  if (!account || (*account)["verify_code"] != *token || (*account)["auth_hash"] != *hash) return refused();
  return set_columns(store, *account, {{"verified", 1}, {"verify_code", nullptr}}, json_reply(200, json::Value::object()));
}

// Swaps in the new credential on the strength of the mailed code and signs the caller in. The old
// hash is kept for an undo: with A stored and B sent, auth_hash becomes B and previous_auth_hash
// A, and undo_reset later puts A back.
RelayReply reset_complete(RelayStore& store, const RelayClock& clock, const json::Value& body) {
  auto email = text_member(body, "email");
  auto token = text_member(body, "token");
  auto hash = text_member(body, "new_auth_hash");
  auto verifier = verifier_hex(body);
  if (!email || !token || !hash || !verifier) return bad("a reset needs email, token, new_auth_hash, account_verifier");
  auto account = account_by_email(store, *email);
  if (!account || (*account)["reset_code"] != *token) return refused();
  // Clearing reset_code makes it good for one use. cancel_code is left in place, since
  // reset_cancel needs it after the reset has completed.
  auto changed = store.update_rows("accounts", {{"id", id_of(*account)}},
                                   {{"auth_hash", *hash},
                                    {"verifier", *verifier},
                                    {"reset_code", nullptr},
                                    {"reset_at", clock.now()},
                                    {"previous_auth_hash", (*account)["auth_hash"]}});
  if (!changed) return json_reply(500, {{"error", changed.error().message()}});
  // `account` still holds the row from before the update, which is enough here because sign_in
  // reads only columns the update leaves alone.
  return sign_in(store, *account);
}

// New reset and cancel codes for the address, which a test reads from the account's row or the
// relay's mail. Every address is answered alike.
RelayReply reset_request(RelayStore& store, const json::Value& body) {
  auto email = text_member(body, "email");
  if (!email) return bad("a reset request needs email");
  auto account = account_by_email(store, *email);
  if (!account) return json_reply(200, json::Value::object());
  return store_and_mail(store, *account, *email, {{"reset", "reset_code"}, {"cancel", "cancel_code"}},
                        json_reply(200, json::Value::object()));
}

// A completed reset taken back within its window: the credential it replaced is in force again.
RelayReply undo_reset(RelayStore& store, const json::Value& account) {
  return set_columns(store, account,
                     {{"auth_hash", account["previous_auth_hash"]},
                      {"previous_auth_hash", nullptr},
                      {"reset_at", nullptr},
                      {"cancel_code", nullptr}},
                     json_reply(200, json::Value::object()));
}

// Both conditions are needed: a kept hash to go back to, and a window that is still open.
// undo_reset nulls the kept hash, so a second undo is refused.
bool undoable(const json::Value& account, std::int64_t now) {
  return account["previous_auth_hash"].is_string() && in_reset_window(account, now);
}

// The caller shows knowledge of the replaced credential instead of a mailed code.
RelayReply reset_undo(RelayStore& store, const RelayClock& clock, const json::Value& body) {
  auto email = text_member(body, "email");
  auto previous = text_member(body, "previous_auth_hash");
  if (!email || !previous) return bad("a reset undo needs email and previous_auth_hash");
  auto account = account_by_email(store, *email);
  if (!account || !undoable(*account, clock.now()) || (*account)["previous_auth_hash"] != *previous) return refused();
  return undo_reset(store, *account);
}

// The token alone finds the account, so all rows are searched. Before a reset has completed there
// is nothing to undo, and a matching code is refused like a wrong one.
RelayReply reset_cancel(RelayStore& store, const RelayClock& clock, const json::Value& body) {
  auto token = text_member(body, "token");
  if (!token) return bad("a reset cancel needs token");
  auto rows = store.rows("accounts");
  if (!rows) return json_reply(500, {{"error", "store"}});
  for (const auto& account : *rows) {
    if (account["cancel_code"] == *token && undoable(account, clock.now())) return undo_reset(store, account);
  }
  return refused();
}

// Replaces the auth hash alone, leaving verifier and key epoch as they are. The current hash is
// checked before the 409 cases, so only its holder learns of them.
RelayReply rebind(RelayStore& store, const RelayClock& clock, const json::Value& account, const json::Value& body) {
  auto current = text_member(body, "current_auth_hash");
  auto next = text_member(body, "new_auth_hash");
  if (!current || !next) return bad("a rebind needs current_auth_hash and new_auth_hash");
  if (account["auth_hash"] != *current) return refused();
  if (in_reset_window(account, clock.now())) return reset_window();
  // An integer here means a key epoch has begun and not settled. The credential then changes
  // through change_password, which clears the column.
  if (account["epoch_began_at"].is_number_integer()) {
    return json_reply(409, {{"key_epoch", account["key_epoch"]}, {"began_at", account["epoch_began_at"]}});
  }
  return set_columns(store, account, {{"auth_hash", *next}}, json_reply(200, json::Value::object()));
}

// The credential flip of a password change, taken only under the begun key epoch: the new auth
// hash and verifier replace the old, the kit seed record is stored and the epoch settles.
RelayReply change_password(RelayStore& store, const json::Value& account, const Request& request,
                           const json::Value& body) {
  auto old_hash = text_member(body, "old_auth_hash");
  auto new_hash = text_member(body, "new_auth_hash");
  auto verifier = verifier_hex(body);
  auto declared = decimal_header(request, "tovel-key-epoch");
  if (!old_hash || !new_hash || !verifier || !body.contains("retune") || !body.contains("kit_seed") || !declared) {
    return bad("a password change needs its hashes, retune, kit_seed, account_verifier and tovel-key-epoch");
  }
  if (account["auth_hash"] != *old_hash) return refused();
  // The reverse of the test in rebind: without a begun epoch the change is refused, and the answer
  // names the account's epoch.
  if (!account["epoch_began_at"].is_number_integer()) return json_reply(409, {{"key_epoch", account["key_epoch"]}});
  // The header must name the stored epoch exactly: with 5 in the row, a header of 4 gets 409 with
  // current_key_epoch 5.
  if (*declared != account["key_epoch"].get<std::uint64_t>()) {
    return json_reply(409, {{"current_key_epoch", account["key_epoch"]}});
  }
  // Everything is gathered in one object and written by a single update at the end, so a malformed
  // kit_seed returns 400 with the credential and the epoch untouched.
  json::Value set = {
      {"auth_hash", *new_hash}, {"verifier", *verifier}, {"epoch_began_at", nullptr}, {"epoch_began_by", nullptr}};
  const json::Value& seed = body["kit_seed"];
  if (seed.is_object()) {
    auto blob = seed.contains("blob") ? array_hex(seed["blob"]) : std::nullopt;
    if (!blob || !seed.contains("kit_generation")) return bad("kit_seed needs blob and kit_generation");
    set["kit_blob"] = *blob;
    set["kit_generation"] = seed["kit_generation"];
  } else if (!seed.is_null()) {
    // A null seed is valid and leaves the stored kit_blob and kit_generation as they were.
    return bad("kit_seed is an object or null");
  }
  return set_columns(store, account, set, json_reply(200, json::Value::object()));
}

// Needs the auth hash again besides the session. Deletion is held back while a reset can still be
// undone, and a superseded account gets 412.
RelayReply delete_account(RelayStore& store, const RelayClock& clock, const json::Value& account,
                            const json::Value& body) {
  auto hash = text_member(body, "auth_hash");
  if (!hash) return bad("a deletion needs auth_hash");
  if (account["auth_hash"] != *hash) return refused();
  if (in_reset_window(account, clock.now())) return reset_window();
  if (account["superseded"].get<std::int64_t>() != 0) return json_reply(412, {{"kind", "superseded"}});
  return store.with_connection([&](sqlite::Connection& conn) -> RelayReply {
    auto stmt = conn.prepare("DELETE FROM accounts WHERE id = ?1");
    // Preparing, binding and running stop at the first failure, which is answered with 500.
    if (!stmt || !stmt->bind(1, id_of(account)) || !stmt->run()) return json_reply(500, {{"error", "store"}});
    return json_reply(200, json::Value::object());
  });
}

}  // namespace

// Splits the paths into those open to callers without a session and those that need one. The
// method counts too: GET /auth/login gives none, leaving the request to other handlers.
std::optional<RelayReply> serve_auth_endpoints(RelayStore& store, const RelayClock& clock, const Request& request) {
  const std::string_view path = request.path();
  const bool open = request.method == "POST" && (path == "/auth/login" || path == "/auth/register" ||
                                                 path == "/auth/verify" || path == "/auth/reset/complete" ||
                                                 path == "/auth/request-verification" || path == "/auth/reset/request" ||
                                                 path == "/auth/reset/undo" || path == "/auth/reset/cancel");
  const bool authed = (request.method == "POST" && (path == "/auth/rebind" || path == "/auth/change-password")) ||
                      (request.method == "DELETE" && path == "/account");
  if (!open && !authed) return std::nullopt;
  // A body that can't be parsed becomes a null value, which text_member treats as lacking every
  // member, so the handlers answer 400.
  const json::Value body = json_body(request).value_or(json::Value());
  if (open) {
    if (path == "/auth/login") return login(store, body);
    if (path == "/auth/register") return register_account(store, body);
    if (path == "/auth/verify") return verify(store, body);
    if (path == "/auth/request-verification") return request_verification(store, body);
    if (path == "/auth/reset/request") return reset_request(store, body);
    if (path == "/auth/reset/undo") return reset_undo(store, clock, body);
    if (path == "/auth/reset/cancel") return reset_cancel(store, clock, body);
    // Reached only for /auth/reset/complete. A path added to `open` needs its own branch above, or
    // it would land here.
    return reset_complete(store, clock, body);
  }
  auto owner = authenticate(store, clock, request);
  if (!owner) return unauthorized_reply();
  // The session names the account, but the row is read anew; if it can't be had, the answer is the
  // same as for a bad session.
  auto account = account_row(store, owner->account);
  if (!account) return unauthorized_reply();
  if (path == "/auth/change-password") return change_password(store, *account, request, body);
  // Deletion is the fall-through case, so a path added to `authed` must be dispatched before this
  // line.
  return path == "/auth/rebind" ? rebind(store, clock, *account, body) : delete_account(store, clock, *account, body);
}

}  // namespace tovel::test_relay
