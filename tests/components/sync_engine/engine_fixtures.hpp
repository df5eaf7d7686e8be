// Engines for tests: a fresh one for an actor, or one loaded from a snapshot, failing the test
// (not crashing it) when the engine refuses.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

#include "components/sync_engine/engine.hpp"
#include "components/sync_engine/snapshot.hpp"

namespace tovel::sync_engine {

inline Engine make(std::uint64_t actor) {
    auto e = Engine::create(ActorId{actor});
    EXPECT_TRUE(e.has_value());
    return std::move(*e);
}

inline Engine load(const EngineSnapshot& s) {
    auto e = Engine::load_snapshot(s);
    EXPECT_TRUE(e.has_value()) << e.error().message;
    return e ? std::move(*e) : make(999);
}

}  // namespace tovel::sync_engine
