#pragma once
// What a relay handler answers, apart from the relay itself so the endpoint groups can answer without
// seeing the relay's insides.

#include <memory>
#include <optional>
#include <string>

#include "kernel/json/strict_json.hpp"
#include "support/relay/http_wire.hpp"

namespace tovel::test_relay {

struct RelayReply {
  int status = 200;
  Headers headers;
  std::string body;
  Splices splices;  // texts sent within `body` as they are
  // What the answer was made from, let go once it is sent: freeing a large poll's request and
  // reply trees first held its answer back.
  std::shared_ptr<void> spent;
};

// An answer with a JSON body.
RelayReply json_reply(int status, const json::Value& body);

// The headers every relay answer carries: the protocol version and a fresh trace.
Headers relay_answer_headers(const std::optional<std::string>& version = "2",
                             const std::optional<std::string>& traceparent = std::nullopt);

}  // namespace tovel::test_relay
