// The account's relay vaults: the index with its allowance, a vault's binding to a root, its
// supersession by a successor, and its sealed label, kept as the bytes sent.
#include "components/sync_protocol/ids.hpp"
#include "components/sync_protocol/sha256.hpp"
#include "support/relay/account_endpoints.hpp"
#include "support/relay/random_hex.hpp"
#include "support/relay/relay_auth.hpp"

namespace tovel::test_relay {
namespace {

constexpr std::string_view kVaults = "/vaults/";
// 1024 * 1024 * 1024 bytes, or 1 GiB. The index reports the same figure for each account, and no
// handler here compares stored bytes with it.
constexpr std::int64_t kAllowanceBytes = 1'073'741'824;

RelayReply store_failure(std::string_view what = "store") { return json_reply(500, {{"error", what}}); }

// The lookup goes by vault id alone, across accounts, so supersede and label compare the row's
// account themselves and answer 403 on a mismatch. An empty result stands for a failed read as
// well as for an unknown vault.
std::optional<json::Value> vault_row(RelayStore& store, std::string_view vault) {
  auto rows = store.rows("vaults");
  if (!rows) return std::nullopt;
  for (auto& row : *rows) {
    if (row["vault"] == vault) return row;
  }
  return std::nullopt;
}

// A vault row for the account, made when the vault is first named.
bool ensure_vault(RelayStore& store, const RelayClock& clock, std::int64_t account, std::string_view vault) {
  // A row that conflicts with an existing one is skipped without an error, so true means that the
  // statement ran, not that a row was added. Repeated calls therefore leave the first created_at
  // in place.
  return store.with_connection([&](sqlite::Connection& conn) {
    auto stmt = conn.prepare("INSERT OR IGNORE INTO vaults (account, vault, created_at) VALUES (?1, ?2, ?3)");
    return stmt && stmt->bind(1, account) && stmt->bind(2, vault) && stmt->bind(3, clock.now()) &&
           stmt->run().has_value();
  });
}

// Superseded vaults stay in the list, with their successor and certificate beside them. The
// columns that may be unset go through optional_hex_array, while the vault id is required to be a
// string.
RelayReply index(RelayStore& store, std::int64_t account) {
  json::Value vaults = json::Value::array();
  for (const auto& row : account_rows(store, "vaults", account)) {
    vaults.push_back({{"vault", hex_array(row["vault"].get<std::string>())},
                      {"created_at", row["created_at"]},
                      {"bytes", row["bytes"]},
                      {"root", optional_hex_array(row["root"])},
                      {"key_source", row["key_source"]},
                      {"superseded_by", optional_hex_array(row["superseded_by"])},
                      {"superseded_by_certificate", optional_hex_array(row["superseded_by_certificate"])}});
  }
  return json_reply(200, {{"vaults", std::move(vaults)}, {"allowance_bytes", kAllowanceBytes}});
}

// The checks run from the request's shape, to the account's epoch, to conflicts with other
// bindings, and nothing is written until all have passed, so a refusal leaves the store as it was.
// Binding a vault again to the root it already has is accepted, and replaces its write verifier
// with that of the capability now sent.
RelayReply bind_root(RelayStore& store, const RelayClock& clock, const json::Value& account, std::string_view vault,
                  const Request& request) {
  if (!account_write_well_formed(request) || !request.header("tovel-vault-write") ||
      !request.header("tovel-vault-root")) {
    return json_reply(400, {{"error", "a binding needs its capabilities and its root"}});
  }
  // While epoch_began_at holds a number each binding is refused, even one naming the right epoch.
  // This reply carries began_at and the mismatch below carries current_key_epoch, so a client can
  // tell the two 409 answers apart.
  if (account["epoch_began_at"].is_number_integer()) {
    return json_reply(409, {{"key_epoch", account["key_epoch"]}, {"began_at", account["epoch_began_at"]}});
  }
  // The epoch is compared as text: for epoch 7 the header "7" matches, while "07" or a missing
  // header does not.
  if (request.header("tovel-key-epoch") != std::to_string(account["key_epoch"].get<std::uint64_t>())) {
    return json_reply(409, {{"current_key_epoch", account["key_epoch"]}});
  }
  auto body = json_body(request);
  const auto root = body ? array_hex(body->value("root", json::Value())) : std::nullopt;
  if (!root) return json_reply(400, {{"error", "a binding names its root"}});
  const std::int64_t id = account["id"].get<std::int64_t>();
  if (auto row = vault_row(store, vault); row && row->value("root", json::Value()).is_string() && (*row)["root"] != *root) {
    return json_reply(409, {{"bound_root", hex_array((*row)["root"].get<std::string>())}});
  }
  // Within an account a root has at most one current vault. If vault A holds the root and has no
  // successor, binding B to it answers 409 with A as "current"; once A is superseded it is skipped
  // here and B may take the same root.
  for (const auto& other : account_rows(store, "vaults", id)) {
    if (other["vault"] != vault && other["root"] == *root && !other["superseded_by"].is_string()) {
      return json_reply(409, {{"current", hex_array(other["vault"].get<std::string>())}});
    }
  }
  // The row has to exist before the update below, which only changes rows it matches and would
  // otherwise store nothing for a vault named for the first time.
  if (!ensure_vault(store, clock, id, vault)) return store_failure();
  // POST /sync checks later writes against the verifier of the capability bound here.
  const std::string capability = from_hex(*request.header("tovel-vault-write"));
  // The hash covers the decoded bytes, not the header's hex text: a header of 64 digits is hashed
  // as 32 bytes. A check that hashed the text would never match this verifier.
  const auto verifier = sync_protocol::encode_hex32(sync_protocol::sha256(sync_protocol::ByteView(
      reinterpret_cast<const std::uint8_t*>(capability.data()), capability.size())));
  auto changed = store.update_rows("vaults", {{"vault", vault}},
                                   {{"root", *root}, {"key_source", "derived"}, {"write_verifier", verifier}});
  if (!changed) return store_failure(changed.error().message());
  // A root published without a founding generation names the first generation bound to it.
  auto named = store.with_connection([&](sqlite::Connection& conn) {
    // The NULL condition keeps a generation that is already set. Matching no row still counts as
    // success, so later bindings to the same root pass through here unchanged.
    auto stmt = conn.prepare("UPDATE roots SET generation = ?1 WHERE root = ?2 AND generation IS NULL");
    return stmt && stmt->bind(1, vault) && stmt->bind(2, std::string_view(*root)) && stmt->run().has_value();
  });
  if (!named) return store_failure();
  return json_reply(200, json::Value::object());
}

RelayReply supersede(RelayStore& store, std::int64_t account, std::string_view vault, const Request& request) {
  auto row = vault_row(store, vault);
  if (!row) return json_reply(410, {{"error", "no such vault"}});
  if ((*row)["account"].get<std::int64_t>() != account) return RelayReply{403, {}, ""};
  auto body = json_body(request);
  const auto successor = body ? array_hex(body->value("successor", json::Value())) : std::nullopt;
  const auto certificate = body ? array_hex(body->value("certificate", json::Value())) : std::nullopt;
  if (!successor) return json_reply(400, {{"error", "a successor"}});
  if (!certificate) return json_reply(409, {{"kind", "certificate_required"}});
  // Once set, the successor cannot be changed. Sending the same one again is accepted, so a client
  // may repeat a request whose answer it lost; the certificate is then overwritten with the one
  // just sent.
  if ((*row)["superseded_by"].is_string() && (*row)["superseded_by"] != *successor) return json_reply(409, json::Value::object());
  auto changed = store.update_rows("vaults", {{"vault", vault}},
                                   {{"superseded_by", *successor}, {"superseded_by_certificate", *certificate}});
  if (!changed) return store_failure(changed.error().message());
  return json_reply(200, json::Value::object());
}

RelayReply label(RelayStore& store, const RelayClock& clock, std::int64_t account, std::string_view vault,
                   const Request& request) {
  if (!request.header("tovel-vault-root")) return json_reply(400, {{"error", "a label request names its root"}});
  auto row = vault_row(store, vault);
  // A vault without a row passes this check: a GET then answers 404, and a write creates the row
  // for the calling account.
  if (row && (*row)["account"].get<std::int64_t>() != account) return RelayReply{403, {}, ""};
  if (request.method == "GET") {
    if (!row || !(*row)["label"].is_string()) return json_reply(404, {{"error", "no label"}});
    const std::string hex = (*row)["label"].get<std::string>();
    std::string bytes;
    // Each pair of hex digits becomes one byte, so "4f6b" gives 0x4f and 0x6b, the text "Ok".
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return RelayReply{200, {{"content-type", "application/octet-stream"}}, bytes};
  }
  if (!request.header("tovel-vault-write")) return json_reply(400, {{"error", "a label write needs its capability"}});
  if (!ensure_vault(store, clock, account, vault)) return store_failure();
  // Hex lets a label hold arbitrary bytes, zeros included, in a text value; the GET branch
  // reverses it. A later write replaces the label.
  auto changed = store.update_rows("vaults", {{"vault", vault}}, {{"label", to_hex(request.body)}});
  if (!changed) return store_failure(changed.error().message());
  return json_reply(200, json::Value::object());
}

}  // namespace

// An empty result means that the path and method are not served here, leaving the caller to
// answer. That is decided before authentication, so an unknown action never produces the
// unauthorized reply.
std::optional<RelayReply> serve_vault_endpoints(RelayStore& store, const RelayClock& clock, const Request& request) {
  const std::string_view path = request.path();
  const std::string_view m = request.method;
  std::string vault;
  std::string_view action;
  if (path == "/vaults") {
    if (m != "GET") return std::nullopt;
  } else if (path.starts_with(kVaults)) {
    std::string_view rest = path.substr(kVaults.size());
    // For "/vaults/ab12/meta", rest is "ab12/meta", vault is "ab12" and action is "/meta". With no
    // second slash the whole rest becomes the vault and action is empty, which matches no known
    // action.
    vault = std::string(rest.substr(0, rest.find('/')));
    action = rest.substr(vault.size());
    const bool known = (action == "/root" && m == "PUT") || (action == "/supersede" && m == "POST") ||
                       (action == "/meta" && (m == "GET" || m == "PUT"));
    if (!known) return std::nullopt;
  } else {
    return std::nullopt;
  }
  auto owner = authenticate(store, clock, request);
  if (!owner) return unauthorized_reply();
  if (path == "/vaults") return index(store, owner->account);
  if (action == "/meta") return label(store, clock, owner->account, vault, request);
  if (action == "/supersede") {
    if (!account_write_well_formed(request)) return json_reply(400, {{"error", "a supersede needs its capability"}});
    return supersede(store, owner->account, vault, request);
  }
  // Only "/root" gets this far. bind_root needs the full account row for its epoch checks, and it
  // tests the write headers itself, unlike supersede, whose check is made above.
  auto account = account_row(store, owner->account);
  if (!account) return unauthorized_reply();
  return bind_root(store, clock, *account, vault, request);
}

}  // namespace tovel::test_relay
