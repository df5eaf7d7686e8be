/*
 * Builds JSON answers and the headers relay answers share; a missing version leaves its header
 * out, while a missing trace gets a random one, 00-(32 hex digits)-(16 hex digits)-01.
 */
#include "support/relay/relay_reply.hpp"

#include "support/relay/random_hex.hpp"

namespace tovel::test_relay {

RelayReply json_reply(int status, const json::Value& body) {
  return {status, {{"content-type", "application/json"}}, body.dump()};
}

Headers relay_answer_headers(const std::optional<std::string>& version, const std::optional<std::string>& traceparent) {
  Headers out;
  if (version) out.push_back({"tovel-relay", *version});
  out.push_back({"traceparent", traceparent ? *traceparent : "00-" + random_hex(16) + "-" + random_hex(8) + "-01"});
  return out;
}

}  // namespace tovel::test_relay
