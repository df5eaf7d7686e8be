#include <gtest/gtest.h>

#include "components/sync_engine/join.hpp"
#include "fixtures.hpp"

namespace tovel::sync_mappings {
namespace {

namespace se = sync_engine;
using testing::Device;
using testing::Line;
using testing::render;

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

// The first line where two long files differ, with its number; empty when they are equal.
std::string first_difference(const std::string& a, const std::string& b) {
    if (a == b) return "";
    std::size_t line = 1;
    std::size_t start = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size() && a[i] == b[i]; ++i) {
        if (a[i] == '\n') {
            ++line;
            start = i + 1;
        }
    }
    auto line_at = [&](const std::string& s) { return s.substr(start, s.find('\n', start) - start); };
    return "line " + std::to_string(line) + ": \"" + line_at(a) + "\" against \"" + line_at(b) + "\"";
}

bool is_item(const Line& l) { return l.marker.starts_with("- "); }

// Exchanges the ops both devices minted and projects both pages.
std::pair<std::string, std::string> exchange(Device& a, const std::vector<se::Op>& from_a, Device& b,
                                             const std::vector<se::Op>& from_b) {
    a.receive(from_b);
    b.receive(from_a);
    return {a.project(), b.project()};
}

// Device a edits the first, the last and every tenth block of a long page while device b edits
// one block a left alone and one that a changed: both edits survive, in the one block each.
TEST(TwoDevices, EditOfManyBlocksMergesWithAConcurrentEdit) {
    constexpr std::size_t kBlocks = 3000;
    // Both hold a text that repeats all over the page ("send the minutes").
    constexpr std::size_t kUntouched = 1236;
    constexpr std::size_t kChanged = 1530;
    const std::vector<Line> lines = testing::long_page(kBlocks);
    ASSERT_EQ(lines[kUntouched].text, lines[kChanged].text);
    const std::string birth = render(lines);
    std::vector<Line> mine = lines;
    for (std::size_t i = 0; i < kBlocks; ++i) {
        if (i % 10 == 0 || i + 1 == kBlocks) mine[i].text += " (edited)";
    }
    std::vector<Line> theirs = lines;
    theirs[kUntouched].text = "from b: " + theirs[kUntouched].text;
    theirs[kChanged].text = "from b: " + theirs[kChanged].text;
    std::vector<Line> both = mine;
    both[kUntouched].text = "from b: " + both[kUntouched].text;
    both[kChanged].text = "from b: " + both[kChanged].text;

    Device a(1, birth);
    Device b(2, birth);
    const auto from_a = a.save(render(mine));
    const auto from_b = b.save(render(theirs));
    const auto [pa, pb] = exchange(a, from_a, b, from_b);
    EXPECT_EQ(first_difference(pa, render(both)), "");
    EXPECT_EQ(first_difference(pb, pa), "");
}

// Large edits at random: a changes both ends of a page too long for one table and many blocks
// between, b makes one edit elsewhere; the files merge to both edits on both devices.
TEST(TwoDevices, LargeEditsMergeToIdenticalFiles) {
    testing::SeededRandom rnd(77);
    for (int round = 0; round < 4; ++round) {
        const std::size_t count = 1500 + rnd.next() % 1500;
        const std::vector<Line> lines = testing::long_page(count);
        const std::size_t stride = 3 + rnd.next() % 10;
        std::vector<bool> by_a(count, false);
        std::vector<Line> mine = lines;
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0 && i + 1 != count && rnd.next() % stride != 0) continue;
            by_a[i] = true;
            // New words, or a toggled task where the line is a list item (a heading or
            // paragraph turned into one would swallow the line after it).
            mine = edit(mine, i, is_item(lines[i]) ? rnd.next() % 2 : 0, "from-a");
        }
        std::size_t j = rnd.next() % count;
        while (by_a[j]) j = (j + 1) % count;
        std::uint64_t how_b = rnd.next();
        // A new line goes after its block only where the next line is no deeper.
        if (!is_item(lines[j]) || (how_b % 3 == 2 && j + 1 < count && lines[j + 1].depth > lines[j].depth)) how_b = 0;
        const std::vector<Line> theirs = edit(lines, j, how_b, "from-b");
        const std::vector<Line> both = edit(mine, j, how_b, "from-b");

        Device a(1, render(lines));
        Device b(2, render(lines));
        const auto from_a = a.save(render(mine));
        const auto from_b = b.save(render(theirs));
        const auto [pa, pb] = exchange(a, from_a, b, from_b);
        ASSERT_EQ(first_difference(pa, pb), "") << "round " << round;
        EXPECT_EQ(first_difference(pa, render(both)), "") << "round " << round;
        EXPECT_TRUE(a.save(pa).empty());
        EXPECT_TRUE(b.save(pb).empty());
    }
}

}  // namespace
}  // namespace tovel::sync_mappings
