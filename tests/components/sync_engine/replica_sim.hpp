#pragma once
// A randomised multi-replica run of the engine: several devices mint inserts, deletes, block
// creates, moves, trashes and type changes from their own view, exchange operations in random
// orders with duplicates, and finally receive everything. Shared by the property test and the
// benchmark that runs many more seeds.

#include <cstdint>
#include <string>
#include <vector>

#include "components/sync_engine/engine.hpp"

namespace tovel::sync_engine::testing {

struct SimOutcome {
    bool converged = false;
    std::string failure;   // what differed or failed, empty when converged
    std::size_t ops = 0;   // operations minted in the run
    std::size_t replicas = 0;
    // How much of the hard machinery the run reached, seen on replica 0 at the end.
    std::size_t cycles = 0;
    std::size_t suppressed_trashes = 0;
    std::size_t applied_trashes = 0;
    std::size_t late_tree_ops = 0;      // tree operations slotted before the log's end
    std::size_t buffered_arrivals = 0;  // remote operations that had to wait
};

// Everything of an engine that must agree between replicas (not its own actor, clock or
// counter), in a canonical text form.
std::string converged_state(const Engine& e);

// Copies of the replicas' engines taken during a run, for tests of what is built on engine
// states (snapshots, joins, their byte form).
struct SimStates {
    std::vector<Engine> partial;  // each replica's own view after authoring, before full delivery
    std::vector<Engine> final;    // each replica after full delivery (equal replicated state)
};

SimOutcome run_replicas(std::uint64_t seed, int authoring_steps = 60, SimStates* states = nullptr);

}  // namespace tovel::sync_engine::testing
