#pragma once
// The relay's token reply, shared by the refresh and the sign-in operations.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel::sync {

struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::int64_t access_expires_at = 0;
  std::int64_t refresh_expires_at = 0;
  std::array<std::uint8_t, 16> account_instance{};
  std::optional<std::uint64_t> key_epoch;  // absent or null: none
  bool kit_required = false;               // absent: false; null is refused

  TokenResponse() = default;
  TokenResponse(TokenResponse&&) = default;
  TokenResponse& operator=(TokenResponse&&) = default;
  // The tokens are secrets: both are overwritten before their memory goes.
  ~TokenResponse();
};

// The whole body as a token reply, or the relay's unreadable-response error.
std::expected<TokenResponse, AppError> read_token_response(std::string_view body);

}  // namespace tovel::sync
