#include "support/relay/relay_sync.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>

namespace tovel::test_relay {
namespace {

bool is_hex(std::string_view text, std::size_t digits) {
  if (text.size() != digits) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The hex of a byte array as the wire writes it (an array of numbers).
std::string hex_of(const json::Value& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  if (!bytes.is_array()) return out;
  for (const auto& b : bytes) {
    const auto v = b.get<unsigned>();
    out += kDigits[(v >> 4) & 15];
    out += kDigits[v & 15];
  }
  return out;
}

SyncReply refusal(int status, std::string_view error) { return {status, {{"error", std::string(error)}}}; }

std::uint64_t have_of(const json::Value& have, std::uint64_t actor) {
  if (!have.is_object()) return 0;
  const auto it = have.find(std::to_string(actor));
  return it == have.end() ? 0 : it->get<std::uint64_t>();
}

}  // namespace

SyncReply SyncPlane::batch(const Request& request, std::optional<std::uint64_t> actor, const BlobHeld& blob_held) {
  if (request.method != "POST") return refusal(405, "method not allowed");
  if (!actor) return refusal(401, "unauthorized");
  const auto write = request.header("tovel-vault-write");
  const auto root = request.header("tovel-vault-root");
  if (!write || !is_hex(*write, 64) || !root || (*root != "unbound" && !is_hex(*root, 32))) {
    return refusal(400, "vault headers");
  }
  auto body = json::parse(request.body);
  if (!body || !body->is_object() || !body->contains("vault") || !body->contains("pages") ||
      !(*body)["pages"].is_array()) {
    return refusal(400, "not a batch request");
  }
  const std::string vault = (*body)["vault"].dump();
  json::Value pages = json::Value::array();
  std::lock_guard lock(mutex_);
  const bool has_history = body->contains("history") && (*body)["history"].is_object();
  if (has_history && withhold_ > 0 && (*body)["history"].contains("writes") &&
      (*body)["history"]["writes"].is_array() && !(*body)["history"]["writes"].empty()) {
    --withhold_;
    return {200, {{"verdict", "push_withheld"}}};
  }
  for (const auto& entry : (*body)["pages"]) pages.push_back(page_result(entry, vault));
  json::Value reply = {{"verdict", "ok"}, {"pages", std::move(pages)}};
  if (has_history) {
    reply["history"] = history_reply((*body)["history"], (*body)["vault"], blob_held, !no_plane_.contains(*root));
  }
  return {200, std::move(reply)};
}

json::Value SyncPlane::history_reply(const json::Value& plane, const json::Value& vault, const BlobHeld& blob_held,
                                     bool has_plane) {
  HistoryLog& log = history_[vault.dump()];
  json::Value reply = json::Value::object();
  static const json::Value kNone;
  const json::Value& writes = plane.contains("writes") ? plane["writes"] : kNone;
  if (writes.is_array() && !writes.empty()) {
    json::Value results = json::Value::array();
    for (const auto& row : writes) {
      const auto key = std::pair{row["actor"].get<std::uint64_t>(), row["seq"].get<std::uint64_t>()};
      const auto it = log.rows.find(key);
      std::string outcome = "stored";
      const bool names_blob = row.contains("blob") && row["blob"].is_array();
      const auto scripted = write_outcomes_.find(key);
      if (!has_plane) {
        outcome = "deferred";
      } else if (scripted != write_outcomes_.end()) {
        outcome = scripted->second;
      } else if (names_blob && blob_held &&
          !blob_held("/vaults/" + hex_of(vault) + "/history-blobs/" + hex_of(row["blob"]))) {
        outcome = "missing_blob";
      } else if (it == log.rows.end()) {
        log.rows.emplace(key, std::pair{log.next++, row});
      } else if (it->second.second != row) {
        outcome = "refused";
      }
      json::Value result = {{"actor", key.first}, {"seq", key.second}, {"outcome", outcome}};
      if (outcome == "other") result["sentence"] = "scripted refusal";
      results.push_back(std::move(result));
    }
    reply["writes"] = std::move(results);
  }
  const json::Value& deletes = plane.contains("deletes") ? plane["deletes"] : kNone;
  if (deletes.is_array() && !deletes.empty()) {
    if (defer_deletes_ || !has_plane) {
      reply["deletes"] = "deferred";
    } else {
      for (const auto& c : deletes) log.rows.erase({c["actor"].get<std::uint64_t>(), c["seq"].get<std::uint64_t>()});
      reply["deletes"] = "applied";
    }
  }
  if (plane.contains("after") && plane["after"].is_number_unsigned()) {
    const auto after = plane["after"].get<std::uint64_t>();
    std::map<std::uint64_t, const json::Value*> by_position;
    for (const auto& [key, entry] : log.rows) {
      if (entry.first > after) by_position.emplace(entry.first, &entry.second);
    }
    json::Value records = json::Value::array();
    for (const auto& [position, row] : by_position) records.push_back(*row);
    reply["records"] = std::move(records);
    reply["through"] = log.next - 1;
  }
  return reply;
}

json::Value SyncPlane::script(const json::Value& body, std::string& error) {
  static constexpr std::string_view kOutcomes[] = {"quota", "capped", "deferred", "other"};
  std::lock_guard lock(mutex_);
  if (body.contains("write_outcomes")) {
    if (!body["write_outcomes"].is_array()) return error = "write_outcomes is a list", nullptr;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::string> outcomes;
    for (const auto& entry : body["write_outcomes"]) {
      if (!entry.is_object() || !entry.contains("actor") || !entry.contains("seq") || !entry.contains("outcome") ||
          !entry["actor"].is_number_unsigned() || !entry["seq"].is_number_unsigned() ||
          !entry["outcome"].is_string()) {
        return error = "a write outcome needs an actor, a seq and an outcome", nullptr;
      }
      const auto outcome = entry["outcome"].get<std::string>();
      if (std::find(std::begin(kOutcomes), std::end(kOutcomes), outcome) == std::end(kOutcomes)) {
        return error = "unknown write outcome " + outcome, nullptr;
      }
      outcomes[{entry["actor"].get<std::uint64_t>(), entry["seq"].get<std::uint64_t>()}] = outcome;
    }
    write_outcomes_ = std::move(outcomes);
  }
  if (body.contains("withhold")) {
    if (!body["withhold"].is_number_unsigned()) return error = "withhold is a count", nullptr;
    withhold_ = body["withhold"].get<std::uint64_t>();
  }
  if (body.contains("deletes")) {
    const auto& v = body["deletes"];
    if (!v.is_string() || (v != "applied" && v != "deferred")) return error = "deletes is applied or deferred", nullptr;
    defer_deletes_ = v == "deferred";
  }
  if (body.contains("no_plane")) {
    if (!body["no_plane"].is_array()) return error = "no_plane is a list", nullptr;
    std::set<std::string> roots;
    for (const auto& r : body["no_plane"]) {
      if (!r.is_string()) return error = "a generation is a string", nullptr;
      roots.insert(r.get<std::string>());
    }
    no_plane_ = std::move(roots);
  }
  return json::Value::object();
}

json::Value SyncPlane::page_result(const json::Value& entry, const std::string& vault) {
  if (!entry.is_object() || !entry.contains("page")) return {{"error", "page entry"}};
  Log& log = pages_[{vault, entry["page"].dump()}];
  json::Value result = {{"page", entry["page"]}};
  static const json::Value kNone;
  const json::Value& upload = entry.contains("upload") ? entry["upload"] : kNone;
  if (upload.is_array() && !upload.empty()) {
    std::optional<std::string> refused;
    for (const auto& envelope : upload) {
      const auto actor = envelope["actor"].get<std::uint64_t>();
      const auto seq = envelope["seq"].get<std::uint64_t>();
      auto& frames = log[actor];
      if (seq >= 1 && seq <= frames.size()) {
        if (frames[seq - 1] != envelope && !refused) refused = "equivocation";
      } else if (seq == frames.size() + 1) {
        frames.push_back(envelope);
      } else if (!refused) {
        refused = "gap";
      }
    }
    result["upload"] = refused ? json::Value{{"refused", {{"reason", *refused}}}} : json::Value("ok");
  }
  json::Value server_vv = json::Value::object();
  for (const auto& [actor, frames] : log) {
    if (!frames.empty()) server_vv[std::to_string(actor)] = frames.size();
  }
  if (entry.contains("have") && !entry["have"].is_null()) {
    json::Value download = json::Value::array();
    for (const auto& [actor, frames] : log) {
      for (std::uint64_t seq = have_of(entry["have"], actor) + 1; seq <= frames.size(); ++seq) {
        download.push_back(frames[seq - 1]);
      }
    }
    result["download"] = std::move(download);
  }
  result["server_vv"] = std::move(server_vv);
  result["summary"] = {{"actors", json::Value::object()}};
  result["has_snapshot"] = false;
  return result;
}

}  // namespace tovel::test_relay
