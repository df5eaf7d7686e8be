#pragma once
// The relay's side of a session, scripted: the access token the client holds, and the answers its
// logout and refresh give, in order. Every call records the timeout override in force.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "features/sync/account/relay.hpp"

namespace tovel::sync::test {

class ScriptedRelay final : public AccountRelay {
 public:
  // None: no access token; else its expiry (none: unknown).
  std::optional<std::optional<std::int64_t>> token;
  std::deque<Result<void>> logout_answers;
  std::deque<Result<void>> refresh_answers;
  // The token a successful refresh installs.
  std::optional<std::int64_t> refreshed_expiry;
  std::vector<std::optional<std::chrono::seconds>> timeouts_at_calls;
  std::optional<std::chrono::seconds> timeout;
  int logouts = 0;
  int refreshes = 0;

  Result<std::optional<std::optional<std::int64_t>>> access_token_expiry() override { return token; }
  Result<void> forget_access_token() override {
    token.reset();
    return {};
  }
  Result<void> set_timeout_override(std::optional<std::chrono::seconds> t) override {
    timeout = t;
    return {};
  }
  Result<void> logout() override {
    ++logouts;
    timeouts_at_calls.push_back(timeout);
    return next(logout_answers);
  }
  Result<void> refresh(AccountStore&) override {
    ++refreshes;
    timeouts_at_calls.push_back(timeout);
    auto answer = next(refresh_answers);
    if (answer) token = refreshed_expiry;
    return answer;
  }

 private:
  static Result<void> next(std::deque<Result<void>>& answers) {
    if (answers.empty()) return std::unexpected(AppError::sync("no answer scripted"));
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }
};

}  // namespace tovel::sync::test
