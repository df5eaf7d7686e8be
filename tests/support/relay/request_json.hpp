// The tree of a request body, read as kernel/json's strict parse reads it (repeated keys, nesting
// past 128 levels, a raw NUL and anything that is not one JSON value are refused) and giving the
// same value. The relay asks only whether a body reads, never why it does not, so no message is
// made; and an object's keys are checked against its members as they stand, so a poll naming a
// thousand small pages builds no key index and no JSON pointer per object.
#pragma once

#include <optional>
#include <string_view>

#include "kernel/json/strict_json.hpp"

namespace tovel::test_relay {

std::optional<json::Value> read_request_json(std::string_view text);

}  // namespace tovel::test_relay
