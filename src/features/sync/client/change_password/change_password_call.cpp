/*
 * Sends the password change and sorts the relay's reply into three outcomes: changed, refused as a
 * value the caller handles, or an error. The request carries the old and new credentials, the kit
 * seed and the key epoch declared on the client, and the judge reads the reply in a fixed order of
 * statuses.
 */
#include "features/sync/client/change_password/change_password_call.hpp"

#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/session/judging.hpp"
#include "features/sync/relay/refusal_bodies.hpp"
#include "features/sync/relay/wire_writer.hpp"

namespace tovel::sync {
namespace {

template <class T>
using Judged = std::expected<T, RelayFault>;

}  // namespace

std::string change_password_body(const ChangePasswordBody& body) {
  const AuthHashText old_hash(body.old_auth_hash);
  const AuthHashText new_hash(body.new_auth_hash);
  WireWriter w;
  w.begin_object().key("old_auth_hash").text(old_hash.text()).key("new_auth_hash").text(new_hash.text());
  w.key("retune").boolean(body.retune).key("kit_seed");
  // The `kit_seed` key is written either way: an absent seed goes out as an explicit null, not as
  // a missing key.
  if (body.kit_seed == nullptr) {
    w.null();
  } else {
    w.begin_object().key("blob").bytes(body.kit_seed->blob).key("kit_generation").u64(body.kit_seed->kit_generation);
    w.end_object();
  }
  w.key("account_verifier").bytes(body.account_verifier).end_object();
  return w.take();
}

Result<PasswordFlip> post_change_password(RelayClient& client, const ChangePasswordBody& body,
                                          const RelayPacing& pacing) {
  const RelayOperation& op = relay_ops::change_password;
  const Clock& clock = *pacing.clock;
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request =
        authed_request(c.post(relay_url(c.base_url, "/auth/change-password"), op.fresh_connection), bearer);
    // The epoch is read from the client when the request is built, so it must be set before this
    // call.
    request.header("tovel-key-epoch", std::to_string(c.declared_key_epoch));
    request.header("content-type", std::string(kJsonBodyType));
    request.body = change_password_body(body);
    return request;
  };
  const RelayJudge<PasswordFlip> judge = [&clock](RelayClient& c, const RelayHttpAnswer& a) -> Judged<PasswordFlip> {
    // A conflict is the only status whose body is read here. A wrap refusal leaves as a successful
    // result, so callers must look at the variant and not only at whether there is an error.
    if (a.status == 409) {
      auto text = read_relay_body(c, a);
      if (!text) return std::unexpected(std::move(text.error()));
      auto read = read_conflict_body(*text, conflict_steps::change_password);
      if (!read) return std::unexpected(RelayFault::terminal(std::move(read.error())));
      return PasswordFlip(std::get<WrapRefusal>(**read));
    }
    if (status_is_success(a.status)) return PasswordFlip(PasswordChanged{});  // the body is never read
    // The specific readings come before the general one: `account_status_fault` would otherwise
    // take the refusals and busy statuses as well.
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    if (auto busy = busy_fault(c, a, clock)) return std::unexpected(std::move(*busy));
    return std::unexpected(account_status_fault(c, a.status));
  };
  return run_relay_operation<PasswordFlip>(client, op, true, build, judge, pacing);
}

}  // namespace tovel::sync
