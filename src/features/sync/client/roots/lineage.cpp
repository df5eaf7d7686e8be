/*
 * Sends the three signed-off changes to a root's or vault's lineage: retire, hand-over and
 * supersede. The public calls supply a path, a body writer and a judge, and run_lineage adds the
 * lock, the account-write capability and the request headers around them. Retire and hand-over
 * share one judge, whose result tells an applied transition from a lost one; supersede reports
 * success or an error. A lost transition is a successful Result, so callers must check which
 * alternative they got.
 */
#include "features/sync/client/roots/lineage.hpp"

#include "features/sync/client/account/account_calls.hpp"
#include "features/sync/client/account/credential.hpp"
#include "features/sync/client/roots/wire_ids.hpp"
#include "features/sync/client/session/capability_text.hpp"
#include "features/sync/client/session/judging.hpp"
#include "features/sync/relay/refusal_bodies.hpp"
#include "features/sync/relay/wire_writer.hpp"

namespace tovel::sync {
namespace {

template <class T>
using Judged = std::expected<T, RelayFault>;
using wire::Presence;

RelayFault unreadable() { return RelayFault::terminal(wire::unreadable_reply()); }

// The epoch is what makes an outcome readable: {"epoch":4} is accepted with no current id, while a
// body holding just "current" gives nullopt, which the judge reports as unreadable.
std::optional<HandoverOutcome> read_outcome(std::string_view body) {
  HandoverOutcome out;
  const wire::Field fields[] = {{"current", Presence::Optional, wire::optional_id(out.current)},
                                {"epoch", Presence::Required, wire::u64(out.epoch)}};
  if (!wire::read_body(body, fields)) return std::nullopt;
  return out;
}

// Same rule as above, with two more optional fields. A conflict that names no successor or key
// source still counts as a lost transition as long as it carries the epoch.
std::optional<HandoverConflict> read_conflict(std::string_view body) {
  HandoverConflict out;
  const wire::Field fields[] = {{"current", Presence::Optional, wire::optional_id(out.current)},
                                {"epoch", Presence::Required, wire::u64(out.epoch)},
                                {"key_source", Presence::Optional, wire::optional_key_source(out.key_source)},
                                {"successor", Presence::Optional, wire::optional_id(out.successor)}};
  if (!wire::read_body(body, fields)) return std::nullopt;
  return out;
}

// The one way retire and hand-over read an answer. A body that cannot be read is taken as empty,
// so a cut reply is never re-issued.
Judged<RootTransitionAnswer> judge_transition(RelayClient& c, const RelayHttpAnswer& a) {
  const std::string_view body = refusal_body(a);
  if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
  if (a.status == 409) {
    // The same 409 body is read up to three times, from the most specific meaning to the least.
    // The reset window must come first to get its own error; then the lineage steps may turn the
    // body into an error; what remains is read as a lost transition.
    if (read_reset_window_refusal(body)) return std::unexpected(RelayFault::terminal(AppError::lineage_in_reset_window()));
    auto read = read_conflict_body(body, conflict_steps::lineage);
    if (!read) return std::unexpected(RelayFault::terminal(std::move(read.error())));
    if (auto lost = read_conflict(body)) return RootTransitionAnswer(TransitionLost{std::move(*lost)});
    return std::unexpected(unreadable());
  }
  // Success is tested before the body is parsed, so an error status cannot pass as an applied
  // transition even if its body happens to carry an epoch.
  if (!status_is_success(a.status)) return std::unexpected(status_fault(c, a.status));
  if (auto applied = read_outcome(body)) return RootTransitionAnswer(TransitionApplied{std::move(*applied)});
  return std::unexpected(unreadable());
}

// Lock, capability, path; then the run. The capability and its text are wiped when it ends.
template <class T>
Result<T> run_lineage(SharedRelayClient& shared, sync_protocol::KeyView wrapping_key, const RelayOperation& op,
                      const std::string& path, const std::function<std::string()>& body,
                      const RelayJudge<T>& judge, const RelayPacing& pacing) {
  auto guard = lock_relay_client(shared);
  if (!guard) return std::unexpected(std::move(guard.error()));
  RelayClient& client = **guard;
  // The capability is derived for this client's base URL, so the client has to be locked first.
  // The lock, the capability and its text are locals of this frame and outlast the run, including
  // its re-issues.
  auto capability = account_write_for_relay(client.base_url, wrapping_key);
  if (!capability) return std::unexpected(std::move(capability.error()));
  const CapabilityText text(capability->view());
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request = authed_request(c.post(relay_url(c.base_url, path), op.fresh_connection), bearer);
    request.header("tovel-account-write", text.header_value());
    request.header("content-type", std::string(kJsonBodyType));
    // The body writer is called for each request built, so it must give the same bytes every time
    // and must not consume what it captures.
    request.body = body();
    return request;
  };
  return run_relay_operation<T>(client, op, true, build, judge, pacing);
}

}  // namespace

Result<RootTransitionAnswer> retire_root(SharedRelayClient& shared, sync_protocol::KeyView wrapping_key, const RootId& root,
                                      const RootId& parent, std::span<const std::uint8_t> certificate,
                                      const RelayPacing& pacing) {
  // This copy belongs to the frame that waits for run_lineage, so the body lambda can safely refer
  // to it for as long as requests are being built.
  const std::vector<std::uint8_t> certificate_copy(certificate.begin(), certificate.end());
  return run_lineage<RootTransitionAnswer>(
      shared, wrapping_key, relay_ops::lineage_transition, "/roots/" + encode_hex(root) + "/retire",
      [&] {
        return WireWriter().begin_object().key("parent").bytes(parent).key("certificate").bytes(certificate_copy)
            .end_object().take();
      },
      judge_transition, pacing);
}

Result<RootTransitionAnswer> handover_root(SharedRelayClient& shared, sync_protocol::KeyView wrapping_key,
                                        const HandoverRequest& request, const RelayPacing& pacing) {
  const std::vector<std::uint8_t> record(request.record.begin(), request.record.end());
  return run_lineage<RootTransitionAnswer>(
      shared, wrapping_key, relay_ops::lineage_transition, "/roots/" + encode_hex(request.root) + "/handover",
      [&] {
        // The root being handed over appears in the path and not in the body. The key source is
        // fixed to the derived kind and cannot be chosen through the request. Apart from the
        // copied record, the fields are read from `request` by reference when a body is written.
        return WireWriter()
            .begin_object()
            .key("parent").bytes(request.parent)
            .key("generation").bytes(request.generation)
            .key("epoch").u64(request.epoch)
            .key("key_source").text(kDerivedKeySource)
            .key("record").bytes(record)
            .key("write_verifier").bytes(request.write_verifier)
            .end_object()
            .take();
      },
      judge_transition, pacing);
}

Result<void> supersede_vault(SharedRelayClient& shared, sync_protocol::KeyView wrapping_key, const RootId& vault,
                             const RootId& successor, std::span<const std::uint8_t> certificate,
                             const RelayPacing& pacing) {
  const std::vector<std::uint8_t> certificate_copy(certificate.begin(), certificate.end());
  // The judge needs a value type to return, so bool stands for "done". It is true whenever the run
  // succeeds, which is why the end of this function can drop it and return an empty result.
  const RelayJudge<bool> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> Judged<bool> {
    if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
    // A conflict is an error here, with no lost-transition value as in judge_transition. If the
    // conflict steps recognise the body, their error is returned as terminal; if they report none,
    // the 409 falls through the success test and ends in status_fault.
    if (a.status == 409) {
      auto read = read_conflict_body(refusal_body(a), conflict_steps::supersede_vault);
      if (!read) return std::unexpected(RelayFault::terminal(std::move(read.error())));
    }
    if (status_is_success(a.status)) return true;  // the body is never read
    return std::unexpected(status_fault(c, a.status));
  };
  auto done = run_lineage<bool>(
      shared, wrapping_key, relay_ops::supersede_vault, "/vaults/" + encode_hex(vault) + "/supersede",
      [&] {
        return WireWriter().begin_object().key("successor").bytes(successor).key("certificate").bytes(certificate_copy)
            .end_object().take();
      },
      judge, pacing);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace tovel::sync
