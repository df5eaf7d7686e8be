#pragma once
// Wrap writes: every request that puts wrapped key material on the relay carries the key epoch
// this device believes in and the kit generation its kit wrap was made under. The relay refuses a
// write whose fence is out of date; each refusal becomes one of a few errors the user can act on.
//
// The caller holds the relay client's lock for the whole operation, retry included, so that a
// declaration and the request carrying it are never separated; the account store is locked per
// accessor and never across a relay request.

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "components/sync_protocol/random_bytes.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/client/roots/root_records.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/sync/relay/refusal_bodies.hpp"
#include "features/sync/relay/relay_client.hpp"
#include "kernel/error/error.hpp"

namespace tovel::sync {

// What the fence makes of a refusal: `KeyEpochChanging` or `KeyEpochStale` (a conflict asks the
// relay whether a change is under way; a failed question counts as stale).
AppError fence_refusal_error(RelayClient& client, const WrapRefusal& refusal, const RelayPacing& pacing);
// A failed write's error as the fence returns it: `KitSeedRequired` first marks a published kit
// row unpublished, so the next seed check sends the seed again; anything else as it is.
AppError fence_failure_error(AccountStore& store, AppError error);
// `KitWrapRequired` or `KitGenerationStale`, looked up through context wrappers.
bool is_kit_refusal(const AppError& error);
// The relay record's kit generation; 0 when it holds none.
Result<std::uint64_t> relay_kit_generation(RelayClient& client, const RelayPacing& pacing);
void log_kit_moved(std::uint64_t generation);
void log_kit_generation_redeclared(std::uint64_t declared, std::uint64_t refreshed);


template <class Op>
using FencedValue = std::variant_alternative_t<0, typename std::invoke_result_t<Op&, RelayClient&>::value_type>;

// Declares the stored key epoch and `kit_generation`, runs the write, and turns its refusal into an
// error. Never retries and never writes the key epoch.
template <class Op>
Result<FencedValue<Op>> fenced_wrap_write(AccountStore& store, RelayClient& client, std::uint64_t kit_generation,
                                          Op&& op, const RelayPacing& pacing = {}) {
  auto epoch = account_key_epoch(store);
  if (!epoch) return std::unexpected(std::move(epoch.error()));
  client.declared_key_epoch = *epoch;
  client.declared_kit_generation = kit_generation;
  auto written = op(client);
  if (!written) return std::unexpected(fence_failure_error(store, std::move(written.error())));
  if (const auto* refusal = std::get_if<WrapRefusal>(&*written)) {
    return std::unexpected(fence_refusal_error(client, *refusal, pacing));
  }
  return std::get<0>(std::move(*written));
}

// The same after making sure the relay holds the kit seed, declaring the stored kit generation.
template <class Op>
Result<FencedValue<Op>> fenced_wrap_write_current_kit(AccountStore& store, RelayClient& client,
                                                      sync_protocol::KeyView account_write, Op&& op,
                                                      const RelayPacing& pacing = {}) {
  if (auto r = ensure_kit_seed_published(store, client, account_write, pacing); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto generation = kit_generation(store);
  if (!generation) return std::unexpected(std::move(generation.error()));
  return fenced_wrap_write(store, client, *generation, std::forward<Op>(op), pacing);
}

// A root key to publish: its id, the key and its wrapped form (the record's blob).
struct RootToPublish {
  const RootId& root;
  sync_protocol::KeyView root_key;
  sync_protocol::ByteView wrapped_root;
};

// The kit wrap that was finally published, and what the publish returned.
template <class T>
struct PublishedRoot {
  sync_protocol::Bytes kit_wrap;
  T value;
};

// `put` runs the caller's root publish with the kit wrap computed here:
// (RelayClient&, ByteView kit_wrap) -> Result<FencedWrite<T>>.
template <class Put>
using PutValue = std::variant_alternative_t<
    0, typename std::invoke_result_t<Put&, RelayClient&, sync_protocol::ByteView>::value_type>;

namespace fence_detail {

// The publish under `generation`, then, on a kit refusal, `cure` decides the one retry: it may
// re-wrap `kit_wrap` and answers the generation to declare again, or none to keep the refusal.
template <class Put, class Cure>
Result<PublishedRoot<PutValue<Put>>> publish_with_one_cure(AccountStore& store, RelayClient& client,
                                                           sync_protocol::Bytes kit_wrap, std::uint64_t generation,
                                                           Put& put, Cure&& cure, const RelayPacing& pacing) {
  using Out = PublishedRoot<PutValue<Put>>;
  auto publish = [&](RelayClient& c) { return put(c, sync_protocol::ByteView(kit_wrap)); };
  auto first = fenced_wrap_write(store, client, generation, publish, pacing);
  if (first) return Out{std::move(kit_wrap), std::move(*first)};
  if (!is_kit_refusal(first.error())) return std::unexpected(std::move(first.error()));
  Result<std::optional<std::uint64_t>> retry = cure(kit_wrap);
  if (!retry) return std::unexpected(std::move(retry.error()));
  if (!*retry) return std::unexpected(std::move(first.error()));
  auto second = fenced_wrap_write(store, client, **retry, publish, pacing);
  if (!second) return std::unexpected(std::move(second.error()));
  return Out{std::move(kit_wrap), std::move(*second)};
}

}  // namespace fence_detail

// Publishes the root with its kit wrap under the kit in force; a kit refusal reconciles the kit
// with the relay and, when the relay's kit was adopted, publishes once more under it.
template <class Put>
Result<PublishedRoot<PutValue<Put>>> publish_root_under_kit(AccountStore& store, RelayClient& client,
                                                            sync_protocol::KeyView wrapping_key,
                                                            sync_protocol::KeyView account_write,
                                                            const RootToPublish& root, Put&& put,
                                                            sync_protocol::RandomBytes& random,
                                                            const RelayPacing& pacing = {}) {
  if (auto r = ensure_kit_seed_published(store, client, account_write, pacing); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto kit_wrap = kit_wrap_for_root(wrapping_key, store, root.root, root.root_key, random);
  if (!kit_wrap) return std::unexpected(std::move(kit_wrap.error()));
  auto generation = kit_generation(store);
  if (!generation) return std::unexpected(std::move(generation.error()));
  auto adopt = [&](sync_protocol::Bytes& wrap) -> Result<std::optional<std::uint64_t>> {
    auto reconciled = reconcile_kit_with_relay(wrapping_key, store, client, pacing);
    if (!reconciled) return std::unexpected(std::move(reconciled.error()));
    if (reconciled->kind != KitReconcileOutcome::Kind::Adopted) return std::nullopt;
    log_kit_moved(reconciled->kit_generation);
    auto rewrapped = kit_wrap_for_root(wrapping_key, store, root.root, root.root_key, random);
    if (!rewrapped) return std::unexpected(std::move(rewrapped.error()));
    wrap = std::move(*rewrapped);
    return reconciled->kit_generation;
  };
  return fence_detail::publish_with_one_cure(store, client, std::move(*kit_wrap), *generation, put, adopt, pacing);
}

// The same publish under a kit key the caller holds, declaring the relay's own kit generation; a
// kit refusal re-reads that generation and publishes once more only when it moved.
template <class Put>
Result<PublishedRoot<PutValue<Put>>> publish_root_under_given_kit(AccountStore& store, RelayClient& client,
                                                                  sync_protocol::KeyView kit_key,
                                                                  sync_protocol::KeyView account_write,
                                                                  const RootToPublish& root, Put&& put,
                                                                  sync_protocol::RandomBytes& random,
                                                                  const RelayPacing& pacing = {}) {
  if (auto r = ensure_kit_seed_published(store, client, account_write, pacing); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto kit_wrap = wrap_root_under_kit(kit_key, root.root, root.root_key, random);
  if (!kit_wrap) return std::unexpected(std::move(kit_wrap.error()));
  auto declared = relay_kit_generation(client, pacing);
  if (!declared) return std::unexpected(std::move(declared.error()));
  auto redeclare = [&](sync_protocol::Bytes&) -> Result<std::optional<std::uint64_t>> {
    auto refreshed = relay_kit_generation(client, pacing);
    if (!refreshed) return std::unexpected(std::move(refreshed.error()));
    if (*refreshed == *declared) return std::nullopt;
    log_kit_generation_redeclared(*declared, *refreshed);
    return *refreshed;
  };
  return fence_detail::publish_with_one_cure(store, client, std::move(*kit_wrap), *declared, put, redeclare, pacing);
}

// The relay's root publish naming no predecessor: any verdict other than stored is the error
// "the relay refused a root publish that named no predecessor"; fence refusals come back as values.
Result<FencedWrite<RootStored>> put_root_without_predecessor(RelayClient& client, const RootId& root,
                                                             sync_protocol::ByteView blob,
                                                             sync_protocol::ByteView kit_wrap,
                                                             sync_protocol::KeyView account_write,
                                                             const RelayPacing& pacing = {});

// The root key a kit wrap holds; nothing for an empty, undecodable or unopenable one.
std::optional<Key32> open_root_kit_wrap(sync_protocol::KeyView kit_key, const RootId& root,
                                        sync_protocol::ByteView kit_wrap);

}  // namespace tovel::sync
