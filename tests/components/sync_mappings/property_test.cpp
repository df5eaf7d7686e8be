#include <gtest/gtest.h>

#include "components/sync_engine/join.hpp"
#include "fixtures.hpp"

namespace tovel::sync_mappings {
namespace {

namespace se = sync_engine;
using testing::Device;

struct Line {
    std::uint64_t depth;
    std::string marker;
    std::string text;
    std::string render() const { return std::string(depth * 2, ' ') + marker + text + "\n"; }
};

std::string render(const std::vector<Line>& lines) {
    std::string out;
    for (const auto& l : lines) out += l.render();
    return out;
}

// One edit of one line: new words, a toggled task, or a new sibling line after it.
std::vector<Line> edit(std::vector<Line> lines, std::size_t at, std::uint64_t how, const std::string& tag) {
    Line& l = lines[at];
    switch (how % 3) {
        case 0: l.text += " " + tag; break;
        case 1: l.marker = l.marker == "- [ ] " ? "- [x] " : "- [ ] "; break;
        default: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1, Line{l.depth, "- ", tag}); break;
    }
    return lines;
}

TEST(TwoDevices, EditsOfDifferentBlocksMergeToIdenticalFiles) {
    testing::SeededRandom rnd(2024);
    for (int round = 0; round < 200; ++round) {
        std::vector<Line> lines;
        const std::size_t count = 3 + rnd.next() % 12;
        std::uint64_t depth = 0;
        for (std::size_t i = 0; i < count; ++i) {
            depth = rnd.next() % (depth + 2);
            if (i == 0) depth = 0;
            lines.push_back(Line{depth, rnd.next() % 2 ? "- " : "- [ ] ", "item " + std::to_string(i)});
        }
        const std::string birth = render(lines);
        std::size_t i = rnd.next() % count;
        std::size_t j = rnd.next() % count;
        if (i == j) j = (j + 1) % count;
        const std::uint64_t how_a = rnd.next();
        const std::uint64_t how_b = rnd.next();
        // A new line goes after its block only where the next line is no deeper, so that it
        // does not adopt children; the other edits are always local.
        auto safe = [&](std::size_t at, std::uint64_t how) {
            return how % 3 != 2 || at + 1 == count || lines[at + 1].depth <= lines[at].depth;
        };
        if (!safe(i, how_a) || !safe(j, how_b)) continue;

        const std::vector<Line> mine = edit(lines, i, how_a, "from-a");
        const std::vector<Line> theirs = edit(lines, j, how_b, "from-b");
        // Expected: both edits applied to the birth lines (the later index first).
        std::vector<Line> both = lines;
        if (i > j) {
            both = edit(edit(lines, i, how_a, "from-a"), j, how_b, "from-b");
        } else {
            both = edit(edit(lines, j, how_b, "from-b"), i, how_a, "from-a");
        }

        Device a(1, birth);
        Device b(2, birth);
        a.save(render(mine));
        b.save(render(theirs));
        auto ja = se::join_snapshots(a.engine.snapshot(), b.engine.snapshot());
        auto jb = se::join_snapshots(b.engine.snapshot(), a.engine.snapshot());
        ASSERT_TRUE(ja && jb);
        auto ea = se::Engine::load_snapshot(*ja);
        auto eb = se::Engine::load_snapshot(*jb);
        ASSERT_TRUE(ea && eb);
        a.engine = std::move(*ea);
        b.engine = std::move(*eb);
        const std::string pa = a.project();
        const std::string pb = b.project();
        ASSERT_EQ(pa, pb) << "round " << round << "\n" << birth;
        EXPECT_EQ(pa, render(both)) << "round " << round << "\n" << birth;
        // The merged file ingests back to nothing on either device.
        EXPECT_TRUE(a.save(pa).empty());
        EXPECT_TRUE(b.save(pb).empty());
    }
}

}  // namespace
}  // namespace tovel::sync_mappings
