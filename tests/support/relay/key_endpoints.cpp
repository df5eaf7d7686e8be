// The account key epoch and the recovery-kit seed record, the seed's write fenced by the declared
// key epoch and the kit generation.
#include "support/relay/account_endpoints.hpp"
#include "support/relay/random_hex.hpp"
#include "support/relay/relay_auth.hpp"

namespace tovel::test_relay {
namespace {

RelayReply changing(const json::Value& account) {
  return json_reply(409, {{"key_epoch", account["key_epoch"]}, {"began_at", account["epoch_began_at"]}});
}

RelayReply update(RelayStore& store, const json::Value& account, const json::Value& set, RelayReply reply) {
  auto changed = store.update_rows("accounts", {{"id", account["id"]}}, set);
  if (!changed) return json_reply(500, {{"error", changed.error().message()}});
  return reply;
}

RelayReply begin(RelayStore& store, const RelayClock& clock, const json::Value& account, std::uint64_t actor,
                 const Request& request) {
  auto body = json_body(request);
  if (!body || !body->is_object() || !body->contains("auth_hash")) return json_reply(400, {{"error", "auth_hash"}});
  if ((*body)["auth_hash"] != account["auth_hash"]) return json_reply(401, {{"error", "not accepted"}});
  if (account["epoch_began_at"].is_number_integer()) return changing(account);
  const std::int64_t next = account["key_epoch"].get<std::int64_t>() + 1;
  return update(store, account, {{"key_epoch", next}, {"epoch_began_at", clock.now()}, {"epoch_began_by", actor}},
                json_reply(200, {{"key_epoch", next}}));
}

RelayReply put_seed(RelayStore& store, const json::Value& account, const Request& request) {
  if (!account_write_well_formed(request)) return json_reply(400, {{"error", "a kit write needs its capability"}});
  auto declared = decimal_header(request, "tovel-key-epoch");
  if (!declared) return json_reply(400, {{"error", "tovel-key-epoch"}});
  if (account["epoch_began_at"].is_number_integer()) return changing(account);
  if (*declared != account["key_epoch"].get<std::uint64_t>()) {
    return json_reply(409, {{"current_key_epoch", account["key_epoch"]}});
  }
  auto body = json_body(request);
  if (!body || !body->is_object() || !body->contains("blob") || !body->contains("kit_generation")) {
    return json_reply(400, {{"error", "blob and kit_generation"}});
  }
  std::string blob;
  for (const auto& n : (*body)["blob"]) blob += static_cast<char>(n.get<int>());
  const std::uint64_t generation = (*body)["kit_generation"].get<std::uint64_t>();
  if (account["kit_generation"].is_number_integer()) {
    const auto held = account["kit_generation"].get<std::uint64_t>();
    const bool same_seed = account["kit_blob"] == to_hex(blob);
    if (generation < held || (generation == held && !same_seed)) {
      return json_reply(409, {{"kind", generation < held ? "generation" : "seed_conflict"},
                              {"current_kit_generation", held}});
    }
  }
  return update(store, account, {{"kit_blob", to_hex(blob)}, {"kit_generation", generation}},
                json_reply(200, json::Value::object()));
}

RelayReply get_seed(const json::Value& account) {
  if (!account["kit_generation"].is_number_integer()) return json_reply(404, {{"error", "no kit seed"}});
  const std::string hex = account["kit_blob"].get<std::string>();
  json::Value blob = json::Value::array();
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) blob.push_back(std::stoi(hex.substr(i, 2), nullptr, 16));
  return json_reply(200, {{"blob", std::move(blob)}, {"kit_generation", account["kit_generation"]}});
}

}  // namespace

std::optional<RelayReply> serve_key_endpoints(RelayStore& store, const RelayClock& clock, const Request& request) {
  const std::string_view path = request.path();
  const std::string_view m = request.method;
  const bool known = (path == "/account/key-epoch" && m == "GET") || (path == "/account/key-epoch/begin" && m == "POST") ||
                     (path == "/account/kit-seed" && (m == "GET" || m == "PUT"));
  if (!known) return std::nullopt;
  auto owner = authenticate(store, clock, request);
  if (!owner) return unauthorized_reply();
  auto account = account_row(store, owner->account);
  if (!account) return unauthorized_reply();
  if (path == "/account/key-epoch") {
    return json_reply(200, {{"key_epoch", (*account)["key_epoch"]},
                            {"changing", (*account)["epoch_began_at"].is_number_integer()}});
  }
  if (path == "/account/key-epoch/begin") return begin(store, clock, *account, owner->actor, request);
  return m == "GET" ? get_seed(*account) : put_seed(store, *account, request);
}

}  // namespace tovel::test_relay
