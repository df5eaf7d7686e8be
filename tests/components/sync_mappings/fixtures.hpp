#pragma once
// Shared helpers of the page mapping tests: a reproducible random source, engines, and a
// device that seeds, ingests and projects one page.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "components/sync_engine/engine.hpp"
#include "components/sync_mappings/ingest.hpp"
#include "components/sync_mappings/mapping.hpp"
#include "components/sync_mappings/project.hpp"
#include "components/sync_mappings/seed.hpp"
#include "components/sync_protocol/random_bytes.hpp"

namespace tovel::sync_mappings::testing {

// splitmix64 over a seed: the same seed gives the same bytes.
class SeededRandom final : public sync_protocol::RandomBytes {
public:
    explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
    std::expected<void, sync_protocol::RandomError> fill(std::span<std::uint8_t> out) override;
    std::uint64_t next();

private:
    std::uint64_t state_;
};

class FailingRandom final : public sync_protocol::RandomBytes {
public:
    std::expected<void, sync_protocol::RandomError> fill(std::span<std::uint8_t>) override {
        return std::unexpected(sync_protocol::RandomError{5});
    }
};

sync_engine::Engine make_engine(std::uint64_t actor);

// One device holding one page: its engine, its mapping and its local tick.
struct Device {
    sync_engine::Engine engine;
    PageMapping mapping;
    std::uint64_t tick = 1;
    SeededRandom random;

    Device(std::uint64_t actor, std::string_view birth);
    // Ingests the file text; returns the ops minted.
    std::vector<sync_engine::Op> save(std::string_view text);
    // Projects the page and keeps the new mapping.
    std::string project();
    void receive(const std::vector<sync_engine::Op>& ops);
};

std::vector<std::string> corpus_notes();

// One line of an outline: its indentation depth, its marker ("- ", "## ", or none) and its text.
struct Line {
    std::uint64_t depth = 0;
    std::string marker;
    std::string text;
    std::string render() const { return std::string(depth * 2, ' ') + marker + text + "\n"; }
};

std::string render(const std::vector<Line>& lines);

// A long page of one-line blocks: headings, paragraphs and (nested) list items and tasks,
// several texts repeated many times. Line i is block i.
std::vector<Line> long_page(std::size_t blocks);

}  // namespace tovel::sync_mappings::testing
