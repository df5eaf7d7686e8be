/*
 * Reads a root record from the relay, publishes one, and binds one to a relay vault. Each
 * operation puts its request in a build function and its reading of the answer in a judge, then
 * hands both to run_relay_operation, which returns before the captured locals go out of scope. In
 * the two writes the judge looks at a 409 first and returns it as a value for the caller to act
 * on; a success comes next, and what is left becomes a fault through write_fault. The read has no
 * conflicts, and turns a 404 into an empty result.
 */
#include "features/sync/client/roots/root_records.hpp"

#include "features/sync/client/roots/wire_ids.hpp"
#include "features/sync/client/session/judging.hpp"
#include "features/sync/relay/wire_writer.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::sync::client::roots";

template <class T>
using Judged = std::expected<T, RelayFault>;
using wire::Presence;

// For a conflict body that was read without error but matched no known conflict.
RelayFault unreadable() { return RelayFault::terminal(wire::unreadable_reply()); }

// A reply without `current` still decodes: the member stays empty, which the debug text shows as
// "none".
std::expected<RootHasCurrent, AppError> read_root_has_current(std::string_view body) {
  RootHasCurrent out;
  const wire::Field fields[] = {{"current", Presence::Optional, wire::optional_id(out.current)}};
  if (auto read = wire::read_reply(body, fields); !read) return std::unexpected(std::move(read.error()));
  return out;
}

// The statuses of a fenced write after its 409 and its 2xx: a refusal body, a busy relay, the
// root limit for a publish, and the ordinary faults.
RelayFault write_fault(RelayClient& c, const RelayHttpAnswer& a, const Clock& clock, bool root_limit) {
  // A refusal with a usable body must be looked for first, or its specific kind would be lost in
  // the plain status fault below.
  if (auto refused = forbidden_fault(c, a)) return std::move(*refused);
  if (auto busy = busy_fault(c, a, clock)) return std::move(*busy);
  // Only a publish can meet the account's root limit. A bind passes false, so its 507 falls
  // through to status_fault.
  if (root_limit && a.status == 507) {
    log::info(kTarget, "the relay refused a synced copy over the account's limit", {{"status", 507}});
    return RelayFault::terminal(AppError::root_limit_reached());
  }
  // Both callers have already returned on a 2xx, so this sees only failures.
  return status_fault(c, a.status);
}

}  // namespace

// Each table row ties a wire name to a member of `r`, and read_reply fills the members through
// those readers. Root, blob and epoch must be present. On an error the partly filled record is
// dropped and only the error is returned.
std::expected<RootRecord, AppError> read_root_record(std::string_view body) {
  RootRecord r;
  const wire::Field fields[] = {
      {"root", Presence::Required, wire::fixed_bytes(r.root)},
      {"blob", Presence::Required, wire::bytes(r.blob)},
      {"generation", Presence::Optional, wire::optional_id(r.generation)},
      {"stored_generation", Presence::Optional, wire::optional_id(r.stored_generation)},
      {"epoch", Presence::Required, wire::u64(r.epoch)},
      {"key_source", Presence::Optional, wire::optional_key_source(r.key_source)},
      {"parent", Presence::Optional, wire::optional_id(r.parent)},
      {"record", Presence::Optional, wire::optional_bytes(r.record)},
      {"retired", Presence::Defaulted, wire::boolean(r.retired)},
      {"successor", Presence::Optional, wire::optional_id(r.successor)},
      {"successor_certificate", Presence::Optional, wire::optional_bytes(r.successor_certificate)},
      {"predecessor", Presence::Optional, wire::optional_id(r.predecessor)},
      {"predecessor_certificate", Presence::Optional, wire::optional_bytes(r.predecessor_certificate)},
      {"kit_wrap", Presence::Defaulted, wire::bytes(r.kit_wrap)},
  };
  if (auto read = wire::read_reply(body, fields); !read) return std::unexpected(std::move(read.error()));
  return r;
}

std::string bind_root_outcome_debug(const BindRootOutcome& outcome) {
  if (const auto* bound = std::get_if<AlreadyBound>(&outcome)) return "AlreadyBound(" + encode_hex(bound->root) + ")";
  if (const auto* has = std::get_if<RootHasCurrent>(&outcome)) {
    return "RootHasCurrent(" + (has->current ? encode_hex(*has->current) : std::string("none")) + ")";
  }
  // RootBound is the one alternative left after the two tests above.
  return "Bound";
}

Result<std::optional<RootRecord>> get_root_record(RelayClient& client, const RootId& root, const RelayPacing& pacing) {
  using Out = std::optional<RootRecord>;
  const RelayOperation& op = relay_ops::authed_get_json;
  const std::string path = "/roots/" + encode_hex(root);
  // The bearer arrives as an argument instead of being captured, so each build uses the one it is
  // handed.
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    return authed_request(c.get(relay_url(c.base_url, path), op.fresh_connection), bearer);
  };
  const RelayJudge<Out> judge = [](RelayClient& c, const RelayHttpAnswer& a) -> Judged<Out> {
    // A root the relay does not know is a normal answer: the result succeeds with an empty
    // optional. This has to precede the success test, which would make it a fault.
    if (a.status == 404) return Out();
    if (!status_is_success(a.status)) {
      if (auto refused = forbidden_fault(c, a)) return std::unexpected(std::move(*refused));
      // The account-level reading is used here, so a 410 is not taken for a replaced vault as it
      // is in the writes.
      return std::unexpected(account_status_fault(c, a.status));
    }
    auto record = decode_success<RootRecord>(c, a, read_root_record);
    if (!record) return std::unexpected(std::move(record.error()));
    return Out(std::move(*record));
  };
  return run_relay_operation<Out>(client, op, true, build, judge, pacing);
}

Result<FencedWrite<PutRootOutcome>> put_root(RelayClient& client, const RootId& root, std::span<const std::uint8_t> blob,
                                             std::span<const std::uint8_t> kit_wrap,
                                             const std::optional<PredecessorLink>& link,
                                             sync_protocol::KeyView account_write, const RelayPacing& pacing) {
  using Out = FencedWrite<PutRootOutcome>;
  const RelayOperation& op = relay_ops::put_root;
  // The pacing's clock is dereferenced here, so it must not be null.
  const Clock& clock = *pacing.clock;
  const std::string path = "/roots/" + encode_hex(root);
  // The capability's hexadecimal text lives here for the whole run and is zeroed when this
  // function returns; requests get copies of it.
  const CapabilityText account_text(account_write);
  // CapabilityText can be neither copied nor moved, so the optional starts empty and is built in
  // place when there is a predecessor.
  std::optional<CapabilityText> vault_text;
  if (link) vault_text.emplace(link->vault_write);
  // Both declared values are fixed as text before the run, so every request built for this call
  // declares the same epoch and generation.
  const std::string key_epoch = std::to_string(client.declared_key_epoch);
  const std::string kit_generation = std::to_string(client.declared_kit_generation);
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request = authed_request(c.put(relay_url(c.base_url, path), op.fresh_connection), bearer);
    request.header("tovel-account-write", account_text.header_value());
    request.header("tovel-key-epoch", key_epoch);
    request.header("tovel-kit-generation", kit_generation);
    // The predecessor and its vault capability travel together. `vault_text` has a value exactly
    // when `link` does, which the dereference below relies on.
    if (link) {
      request.header("tovel-root-predecessor", encode_hex(link->predecessor));
      request.header("tovel-vault-write", vault_text->header_value());
    }
    request.header("content-type", std::string(kJsonBodyType));
    WireWriter w;
    // The chain stops after the `certificate` key, so both branches must write its value first and
    // then `founding`. With a link that gives certificate bytes and an object of generation and
    // key source; without one, both are null.
    w.begin_object().key("blob").bytes(blob).key("kit_wrap").bytes(kit_wrap).key("certificate");
    if (link) {
      w.bytes(link->certificate).key("founding").begin_object().key("generation").bytes(link->generation);
      w.key("key_source").text(kDerivedKeySource).end_object();
    } else {
      w.null().key("founding").null();
    }
    request.body = w.end_object().take();
    return request;
  };
  const RelayJudge<Out> judge = [&clock](RelayClient& c, const RelayHttpAnswer& a) -> Judged<Out> {
    if (a.status == 409) {
      // The conflict is read in the order the root_publish steps set. There are two ways to fail:
      // a body that cannot be read gives its own error, and one that matches no step gives the
      // unreadable-reply fault.
      auto read = read_conflict_body(refusal_body(a), conflict_steps::root_publish);
      if (!read) return std::unexpected(RelayFault::terminal(std::move(read.error())));
      if (!*read) return std::unexpected(unreadable());
      return std::visit(
          [](auto&& v) -> Out {
            using V = std::decay_t<decltype(v)>;
            // A fence's refusal is the second alternative of FencedWrite itself, not a
            // PutRootOutcome, so it is returned unwrapped; the other conflicts are wrapped as
            // outcomes of the write.
            if constexpr (std::is_same_v<V, WrapRefusal>) {
              return Out(v);
            } else {
              return Out(PutRootOutcome(v));
            }
          },
          **read);
    }
    if (status_is_success(a.status)) return Out(PutRootOutcome(RootStored{}));  // the body is never read
    // True lets a 507 be reported as the root limit.
    return std::unexpected(write_fault(c, a, clock, true));
  };
  return run_relay_operation<Out>(client, op, true, build, judge, pacing);
}

Result<FencedWrite<BindRootOutcome>> bind_root(RelayClient& client, const RootId& vault, const RootId& root,
                                               sync_protocol::KeyView vault_write, sync_protocol::KeyView account_write,
                                               const RelayPacing& pacing) {
  using Out = FencedWrite<BindRootOutcome>;
  const RelayOperation& op = relay_ops::bind_root;
  const Clock& clock = *pacing.clock;
  const std::string path = "/vaults/" + encode_hex(vault) + "/root";
  const std::string root_hex = encode_hex(root);
  // A bind needs both capabilities: the vault's and the account's. It declares the key epoch but,
  // unlike put_root, no kit generation.
  const CapabilityText vault_text(vault_write);
  const CapabilityText account_text(account_write);
  const std::string key_epoch = std::to_string(client.declared_key_epoch);
  const RelayBuild build = [&](const RelayClient& c, const std::optional<std::string>& bearer) {
    RelayHttpRequest request = authed_request(c.put(relay_url(c.base_url, path), op.fresh_connection), bearer);
    // The root is sent twice, as hexadecimal here and in the body below; both come from the same
    // argument.
    request.header("tovel-vault-root", root_hex);
    request.header("tovel-vault-write", vault_text.header_value());
    request.header("tovel-account-write", account_text.header_value());
    request.header("tovel-key-epoch", key_epoch);
    request.header("content-type", std::string(kJsonBodyType));
    request.body =
        WireWriter().begin_object().key("root").bytes(root).key("key_source").text(kDerivedKeySource).end_object().take();
    return request;
  };
  const RelayJudge<Out> judge = [&clock](RelayClient& c, const RelayHttpAnswer& a) -> Judged<Out> {
    if (a.status == 409) {
      // A view into the answer, kept because the same body may be read twice below.
      const std::string_view body = refusal_body(a);
      auto read = read_conflict_body(body, conflict_steps::root_bind);
      if (!read) return std::unexpected(RelayFault::terminal(std::move(read.error())));
      // Unlike in put_root, a body that matches no step is not yet a failure. A fence refusal or a
      // bound root returns here; anything else goes on to the second reading.
      if (*read) {
        if (const auto* refusal = std::get_if<WrapRefusal>(&**read)) return Out(*refusal);
        if (const auto* bound = std::get_if<BoundRootConflict>(&**read)) {
          return Out(BindRootOutcome(AlreadyBound{bound->bound_root}));
        }
      }
      // For example, a body naming a bound root has already returned AlreadyBound, while one that
      // carries just `current` ends here as RootHasCurrent with that id.
      auto current = read_root_has_current(body);
      if (!current) return std::unexpected(RelayFault::terminal(std::move(current.error())));
      return Out(BindRootOutcome(*current));
    }
    if (status_is_success(a.status)) return Out(BindRootOutcome(RootBound{}));  // the body is never read
    // False keeps a 507 an ordinary status fault, since a bind publishes no new root.
    return std::unexpected(write_fault(c, a, clock, false));
  };
  return run_relay_operation<Out>(client, op, true, build, judge, pacing);
}

}  // namespace tovel::sync
