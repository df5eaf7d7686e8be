// Root records: read, published under the key-epoch and kit-generation fences (a successor names
// its predecessor), and moved by retire and hand-over as compare-and-set on the root's epoch.
#include "support/relay/account_endpoints.hpp"
#include "support/relay/relay_auth.hpp"

namespace tovel::test_relay {
namespace {

constexpr std::string_view kRoots = "/roots/";

RelayReply store_failure(std::string_view what = "store") { return json_reply(500, {{"error", what}}); }

// Searches just the rows account_rows gives for this account and returns a copy of the match. The
// copy is a snapshot: a later write to the table does not show in it, so checks made on a row hold
// for the moment it was read.
std::optional<json::Value> root_row(RelayStore& store, std::int64_t account, std::string_view root) {
  for (auto& row : account_rows(store, "roots", account)) {
    if (row["root"] == root) return row;
  }
  return std::nullopt;
}

// Byte columns are kept as hex text in the row and go out as arrays. The columns passed through
// optional_hex_array may be null; root, blob and kit_wrap may not, since get<std::string>() throws
// on a null. The integer retired column becomes a boolean, so 1 is sent as true.
json::Value record_json(const json::Value& row) {
  return {{"root", hex_array(row["root"].get<std::string>())},
          {"blob", hex_array(row["blob"].get<std::string>())},
          {"generation", optional_hex_array(row["generation"])},
          {"epoch", row["epoch"]},
          {"key_source", row["key_source"]},
          {"parent", optional_hex_array(row["parent"])},
          {"record", optional_hex_array(row["record"])},
          {"retired", row["retired"].get<std::int64_t>() != 0},
          {"successor", optional_hex_array(row["successor"])},
          {"successor_certificate", optional_hex_array(row["successor_certificate"])},
          {"predecessor", optional_hex_array(row["predecessor"])},
          {"predecessor_certificate", optional_hex_array(row["predecessor_certificate"])},
          {"kit_wrap", hex_array(row["kit_wrap"].get<std::string>())}};
}

// What a lost transition learns: the root as the relay holds it now.
RelayReply conflict(const json::Value& row) {
  return json_reply(409, {{"current", optional_hex_array(row["generation"])},
                          {"epoch", row["epoch"]},
                          {"key_source", row["key_source"]},
                          {"successor", optional_hex_array(row["successor"])}});
}

// The caller builds the success reply before the write. It is handed back when the store reports
// no error; otherwise it is dropped for a 500 carrying the store's message.
RelayReply update_root(RelayStore& store, std::string_view root, const json::Value& set, RelayReply reply) {
  auto changed = store.update_rows("roots", {{"root", root}}, set);
  if (!changed) return store_failure(changed.error().message());
  return reply;
}

// The fences every wrap write passes: a change under way, the declared key epoch. The writes of the
// device that began the change, declaring its epoch, pass while it is under way.
std::optional<RelayReply> key_epoch_fence(const json::Value& account, std::uint64_t actor,
                                          std::optional<std::uint64_t> declared) {
  // With epoch 5 begun by actor 2, a write by actor 2 declaring 5 passes. Actor 3 declaring 5, or
  // actor 2 declaring 4, gets the 409 with began_at. The is_number_integer test has to come before
  // get, which throws on the null of an account with no change under way.
  const bool begun_here = declared && *declared == account["key_epoch"].get<std::uint64_t>() &&
                          account["epoch_began_by"].is_number_integer() &&
                          account["epoch_began_by"].get<std::uint64_t>() == actor;
  if (account["epoch_began_at"].is_number_integer() && !begun_here) {
    return json_reply(409, {{"key_epoch", account["key_epoch"]}, {"began_at", account["epoch_began_at"]}});
  }
  // A write that declares no epoch is refused like one that declares a stale epoch, and the reply
  // names the epoch to use.
  if (!declared || *declared != account["key_epoch"].get<std::uint64_t>()) {
    return json_reply(409, {{"current_key_epoch", account["key_epoch"]}});
  }
  return std::nullopt;
}

// Creates a root or rewrites one. The fences, the body's shape, the predecessor link and the root
// limit are all checked before the first write, so a refused request leaves the table as it was.
RelayReply put_root(RelayStore& store, const json::Value& account, std::uint64_t actor, std::string_view root,
                    const Request& request) {
  if (!account_write_well_formed(request)) return json_reply(400, {{"error", "a root write needs its capability"}});
  if (auto refused = key_epoch_fence(account, actor, decimal_header(request, "tovel-key-epoch"))) return *refused;
  const auto kit = decimal_header(request, "tovel-kit-generation");
  // This fence applies once the account has a kit generation. At generation 3 a header of 3
  // passes, while 2 or no header is refused, because an empty optional compares unequal to a
  // number.
  if (account["kit_generation"].is_number_integer() && kit != account["kit_generation"].get<std::uint64_t>()) {
    return json_reply(409, {{"kind", "generation"}, {"current_kit_generation", account["kit_generation"]}});
  }
  auto body = json_body(request);
  // value() throws on anything but an object, so the shape must be settled before the fields below
  // are read.
  if (!body || !body->is_object()) return json_reply(400, {{"error", "a root record"}});
  const auto blob = array_hex(body->value("blob", json::Value()));
  const auto kit_wrap = array_hex(body->value("kit_wrap", json::Value()));
  if (!blob || !kit_wrap) return json_reply(400, {{"error", "blob and kit_wrap"}});
  const std::int64_t id = account["id"].get<std::int64_t>();
  const auto predecessor = request.header("tovel-root-predecessor");
  std::optional<std::string> certificate = array_hex(body->value("certificate", json::Value()));
  std::optional<std::string> generation;
  // The generation is taken only from a founding object. Without one it stays empty, and the
  // statement below then keeps what the row already holds.
  if (body->value("founding", json::Value()).is_object()) generation = array_hex((*body)["founding"]["generation"]);
  if (predecessor) {
    if (!request.header("tovel-vault-write") || !certificate) return json_reply(409, {{"kind", "certificate_required"}});
    auto before = root_row(store, id, *predecessor);
    // A predecessor has one successor. If it already names another root, the reply tells which; if
    // it names this same root, the write goes on, so the same put can be repeated.
    if (before && before->value("successor", json::Value()).is_string() && (*before)["successor"] != root) {
      return json_reply(409, {{"successor", hex_array((*before)["successor"].get<std::string>())}});
    }
  }
  const auto existing = root_row(store, id, root);
  // The limit counts against new roots alone. With a limit of 3 and 3 roots held, a fourth gets
  // 507, but a rewrite of one of the three passes. An account whose root_limit is not an integer
  // has no limit.
  if (!existing && account["root_limit"].is_number_integer() &&
      static_cast<std::int64_t>(account_rows(store, "roots", id).size()) >= account["root_limit"].get<std::int64_t>()) {
    return json_reply(507, {{"error", "the account holds as many roots as it may"}});
  }
  const bool stored = store.with_connection([&](sqlite::Connection& conn) {
    // On a root that exists, blob and kit_wrap are replaced, while coalesce keeps the stored
    // generation, key_source and predecessor columns wherever the new value is null. Epoch,
    // retired and successor are not in the update, so a rewrite cannot undo a transition.
    auto stmt = conn.prepare(
        "INSERT INTO roots (account, root, blob, kit_wrap, generation, key_source, predecessor, predecessor_certificate) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (root) DO UPDATE SET blob = ?3, kit_wrap = ?4, "
        "generation = coalesce(?5, generation), key_source = coalesce(?6, key_source), "
        "predecessor = coalesce(?7, predecessor), predecessor_certificate = coalesce(?8, predecessor_certificate)");
    // The source goes with the generation: both are bound, or both are null and the stored pair
    // stays.
    const std::optional<std::string> source = generation ? std::optional<std::string>("derived") : std::nullopt;
    const std::optional<std::string> link = predecessor ? std::optional<std::string>(*predecessor) : std::nullopt;
    // The chain stops at the first failure, so the statement runs only after it was prepared and
    // each value was bound. The certificate is bound only together with a predecessor.
    return stmt && stmt->bind(1, id) && stmt->bind(2, root) && stmt->bind(3, std::string_view(*blob)) &&
           stmt->bind(4, std::string_view(*kit_wrap)) && stmt->bind(5, generation) && stmt->bind(6, source) &&
           stmt->bind(7, link) && stmt->bind(8, predecessor ? certificate : std::nullopt) && stmt->run().has_value();
  });
  if (!stored) return store_failure();
  // The new root is stored before its predecessor points to it, so the link is not written ahead
  // of the row it names. If this second write fails, the put can be sent again: the insert turns
  // into an update and the successor check above lets the same root through.
  if (predecessor) {
    return update_root(store, *predecessor, {{"successor", root}, {"successor_certificate", *certificate}},
                       json_reply(200, json::Value::object()));
  }
  return json_reply(200, json::Value::object());
}

// Marks the root retired and moves its epoch on by one, so epoch 4 becomes 5. A root already
// retired is answered with the conflict reply, and its epoch does not move again.
RelayReply retire(RelayStore& store, const RelayClock& clock, const json::Value& account, const json::Value& row,
                    const json::Value& body) {
  if (in_reset_window(account, clock.now())) return json_reply(409, {{"kind", "reset_window"}});
  if (!array_hex(body.value("certificate", json::Value()))) return json_reply(409, {{"kind", "certificate_required"}});
  if (row["retired"].get<std::int64_t>() != 0) return conflict(row);
  const std::int64_t epoch = row["epoch"].get<std::int64_t>() + 1;
  return update_root(store, row["root"].get<std::string>(),
                     {{"retired", 1}, {"epoch", epoch}, {"parent", array_hex(body.value("parent", json::Value())).value_or("")}},
                     json_reply(200, {{"current", nullptr}, {"epoch", epoch}}));
}

RelayReply handover(RelayStore& store, const RelayClock& clock, const json::Value& account, const json::Value& row,
                      const json::Value& body) {
  if (in_reset_window(account, clock.now())) return json_reply(409, {{"kind", "reset_window"}});
  const auto generation = array_hex(body.value("generation", json::Value()));
  const auto record = array_hex(body.value("record", json::Value()));
  const auto verifier = body.value("write_verifier", json::Value());
  // The body is const here, and operator[] on a const value needs the key to exist, so the
  // presence of epoch is checked before it is read below.
  if (!generation || !record || !verifier.is_array() || verifier.size() != 32 || !body.contains("epoch")) {
    return json_reply(400, {{"error", "a hand-over needs generation, epoch, record and write_verifier"}});
  }
  // Compare-and-set: only the hand-over to the next epoch wins.
  const auto epoch = json::read_u64(body["epoch"]);
  // With the row at epoch 4, a hand-over to 5 wins, while 4, 6 or a value that does not read as an
  // unsigned number gets the conflict reply. A second hand-over to 5 that reads the row after the
  // first was written finds epoch 5 and loses. A retired root takes no hand-over at all.
  if (!epoch || *epoch != row["epoch"].get<std::uint64_t>() + 1 || row["retired"].get<std::int64_t>() != 0) {
    return conflict(row);
  }
  return update_root(store, row["root"].get<std::string>(),
                     {{"generation", *generation}, {"epoch", static_cast<std::int64_t>(*epoch)}, {"record", *record},
                      {"key_source", "derived"}},
                     json_reply(200, {{"current", hex_array(*generation)}, {"epoch", *epoch}}));
}

}  // namespace

// An empty result means the request is not one of these endpoints. That covers a known path with
// another method too, such as GET on /retire, and it is settled before authentication.
std::optional<RelayReply> serve_root_endpoints(RelayStore& store, const RelayClock& clock, const Request& request) {
  std::string_view path = request.path();
  if (!path.starts_with(kRoots)) return std::nullopt;
  path.remove_prefix(kRoots.size());
  // For /roots/ab12/retire the root is ab12 and the action is /retire. With no further slash, find
  // gives npos, substr takes the whole rest and the action is empty.
  const std::string root(path.substr(0, path.find('/')));
  const std::string_view action = path.substr(root.size());
  const std::string_view m = request.method;
  const bool known = (action.empty() && (m == "GET" || m == "PUT")) ||
                     ((action == "/retire" || action == "/handover") && m == "POST");
  if (!known) return std::nullopt;
  auto owner = authenticate(store, clock, request);
  if (!owner) return unauthorized_reply();
  auto account = account_row(store, owner->account);
  if (!account) return unauthorized_reply();
  // A put may create the root, so it goes ahead of the lookup that answers 404 to the other
  // requests.
  if (action.empty() && m == "PUT") return put_root(store, *account, owner->actor, root, request);
  auto row = root_row(store, owner->account, root);
  if (!row) return json_reply(404, {{"error", "no such root"}});
  if (action.empty()) return json_reply(200, record_json(*row));
  if (!account_write_well_formed(request)) return json_reply(400, {{"error", "a transition needs its capability"}});
  // A body that does not read becomes an empty object, so the transition itself answers for the
  // fields it lacks.
  const json::Value body = json_body(request).value_or(json::Value::object());
  return action == "/retire" ? retire(store, clock, *account, *row, body) : handover(store, clock, *account, *row, body);
}

}  // namespace tovel::test_relay
