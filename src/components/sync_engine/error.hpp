#pragma once
// The sync engine's own error value. Every failure here is a broken contract (a malformed
// operation stream or state, or a caller passing impossible arguments); the message is fixed
// text that the caller wraps as an internal fault. Nothing in this component aborts.

#include <expected>
#include <string>
#include <utility>

namespace tovel::sync_engine {

struct EngineError {
    std::string message;

    friend bool operator==(const EngineError&, const EngineError&) = default;
};

template <typename T>
using EngineResult = std::expected<T, EngineError>;

inline std::unexpected<EngineError> engine_error(std::string message) {
    return std::unexpected(EngineError{std::move(message)});
}

}  // namespace tovel::sync_engine
