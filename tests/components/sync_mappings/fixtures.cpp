/*
 * Supplies what the mapping tests share: a repeatable random source, a simulated device and sample
 * Markdown pages. A Device couples an engine with the mapping of the page text it last saw; save
 * turns edited text into operations, receive applies operations from another device, and project
 * writes the engine's state back as text. Failures are thrown as exceptions, so a test stops at
 * the step that went wrong. The sample pages come from fixed seeds or plain counters and are the
 * same on each run.
 */
#include "fixtures.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovel::sync_mappings::testing {

std::uint64_t SeededRandom::next() {
    // This is SplitMix64: the state moves by a constant and the mixing works on a copy, so the
    // seed alone fixes the sequence. Unsigned overflow wraps by definition.
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::expected<void, sync_protocol::RandomError> SeededRandom::fill(std::span<std::uint8_t> out) {
    // Each word yields eight bytes, lowest first, and leftovers are dropped: filling 10 bytes
    // calls next twice and discards six bytes. An empty span leaves the state untouched.
    for (std::size_t i = 0; i < out.size(); i += 8) {
        std::uint64_t v = next();
        for (std::size_t k = i; k < out.size() && k < i + 8; ++k, v >>= 8) out[k] = static_cast<std::uint8_t>(v);
    }
    return {};
}

sync_engine::Engine make_engine(std::uint64_t actor) {
    auto e = sync_engine::Engine::create(sync_engine::ActorId{actor});
    if (!e) throw std::runtime_error(e.error().message);
    return std::move(*e);
}

// Deriving the seed from the actor gives devices with different actors different random streams,
// while a rerun with the same actor repeats its own.
Device::Device(std::uint64_t actor, std::string_view birth) : engine(make_engine(actor)), random(actor * 7919) {
    auto m = seed_page(engine, birth);
    if (!m) throw std::runtime_error(m.error().message);
    mapping = std::move(*m);
}

std::vector<sync_engine::Op> Device::save(std::string_view text) {
    auto r = ingest_page(engine, mapping, text, tick++, random);
    if (!r) throw std::runtime_error(r.error().message);
    // The new mapping describes the text just saved, so the next save is compared with it and not
    // with the birth text.
    mapping = std::move(r->mapping);
    return std::move(r->ops);
}

std::string Device::project() {
    auto p = project_page(engine, mapping.heritage);
    if (!p) throw std::runtime_error(p.error().message);
    // Storing this mapping matters: the returned text is now the page, and a following save must
    // be measured against it.
    mapping = std::move(p->mapping);
    return std::move(p->text);
}

// Changes the engine but not the mapping, which keeps describing the older text until project
// runs. If an operation fails, those before it stay applied.
void Device::receive(const std::vector<sync_engine::Op>& ops) {
    for (const auto& op : ops) {
        auto ok = engine.apply(op, tick++, true);
        if (!ok) throw std::runtime_error(ok.error().message);
    }
}

namespace {

// Binary mode keeps CRLF line ends as they are. A file that can't be opened gives an empty string,
// not an error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::vector<std::string> corpus_notes() {
    std::vector<std::string> notes;
    // The repository's own Markdown files.
    const std::filesystem::path root = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
    // Four parent steps lead from tests/components/sync_mappings/fixtures.cpp up to the root. If
    // the compiler records a relative path, the lookup depends on the working directory.
    notes.push_back(read_file(root / "README.md"));
    notes.push_back(
        "---\ntitle: Weekly plan\ntags: [work, plan]\nmode: outliner\n---\n"
        "# Monday\n\n- [ ] write the report\n  - [x] collect numbers\n  - [/] draft charts\n"
        "- [-] call the printer\n- plain bullet\n  1. first\n  2. second\n     continued paragraph\n\n"
        "> [!note] A callout\n> with a second line\n\n"
        "| col a | col b |\n|---|---|\n| 1 | 2 |\n\n"
        "```cpp\nint main() {\n  return 0;\n}\n```\n\n"
        "Some *inline* text with a [[Wiki link]] and #tag and $x^2$.\n\n***\n\n"
        "## Tail heading\nlast line without newline");
    notes.push_back("- tabbed\n\t- child\n\t\t- grandchild\n\t- [ ] task child\n- next\n");
    notes.push_back("# CRLF note\r\n\r\n- one\r\n  - two\r\n- [x] done\r\n\r\n```\r\ncode\r\n```\r\n");
    notes.push_back("    indented code line\n\n1) paren list\n2) second\n\n$$\nx = 1\n$$\n\n[^1]: footnote text\n");
    notes.push_back("- emoji 😀 and accents é\n  ```python\n  print('nested code')\n  ```\n- after\n");
    notes.push_back("");
    notes.push_back("\n\n\n");
    notes.push_back("no final newline");
    notes.push_back("```" + std::string(300, 'x') + "\nlong language code\n```\n");
    notes.push_back("  - odd indent\n    - four deeper\n        - eight\n- back\n");
    notes.push_back("> quote\n> > nested quote\n\n###### h6\n####### not a heading\n");
    // Generated notes: outlines of every kind at several depths.
    std::uint64_t x = 12345;
    // All generated notes draw from this one sequence, so an added or removed call changes
    // everything after it. The shift drops the low bits, which repeat with short periods in this
    // kind of generator. n must not be 0.
    auto rnd = [&](std::uint64_t n) {
        x = x * 6364136223846793005ull + 1442695040888963407ull;
        return (x >> 33) % n;
    };
    for (int note = 0; note < 20; ++note) {
        std::string text;
        std::uint64_t depth = 0;
        const bool tabs = note % 3 == 0;
        const int lines = 5 + static_cast<int>(rnd(40));
        for (int line = 0; line < lines; ++line) {
            const std::uint64_t kind = rnd(9);
            if (kind <= 3) {
                // The result runs from 0 to depth + 1, so an item goes at most one level deeper
                // than the last: after depth 2 it can be 0 to 3.
                depth = rnd(depth + 2);
                text += tabs ? std::string(depth, '\t') : std::string(depth * 2, ' ');
                static const char* markers[] = {"- ", "- [ ] ", "- [x] ", "3. "};
                text += markers[kind];
                text += "item " + std::to_string(line);
            } else if (kind == 4) {
                depth = 0;
                text += "## heading " + std::to_string(line);
            } else if (kind == 5) {
                depth = 0;
                text += "paragraph text " + std::to_string(line) + " with words";
            } else if (kind == 6) {
                depth = 0;
                text += "```\ncode " + std::to_string(line) + "\n```";
            } else if (kind == 7) {
                depth = 0;
                text += "| a | b |\n|---|---|\n| " + std::to_string(line) + " | x |";
            } else {
                // A blank line leaves depth alone, so the next item can continue the nested list.
                text += "";
            }
            // Notes 0, 5, 10 and 15 get CRLF here, but breaks inside a code block or table stay
            // LF, so these notes can mix both.
            text += note % 5 == 0 ? "\r\n" : "\n";
        }
        notes.push_back(std::move(text));
    }
    return notes;
}

std::string render(const std::vector<Line>& lines) {
    std::string out;
    // Nothing is put between lines, so each line's own render has to supply its line break.
    for (const auto& l : lines) out += l.render();
    return out;
}

std::vector<Line> long_page(std::size_t blocks) {
    // Groups of seven blocks: a heading, a paragraph and a list with nested items. A paragraph
    // follows a heading directly, a list interrupts a paragraph and a heading ends a list, so
    // no blank lines are needed and every line is one block.
    std::vector<Line> out;
    // i counts groups, not lines. Its remainders decide which texts repeat across the page, giving
    // matching tests both unique blocks and duplicates: group 1 has "See the notes above." and
    // "water the plants", but its own "errand 1" and "notes 1".
    for (std::size_t i = 0; out.size() < blocks; ++i) {
        const std::string n = std::to_string(i);
        out.push_back({0, "## ", "Week " + n});
        out.push_back({0, "", i % 4 == 1 ? "See the notes above." : "Plans for week " + n + " and what came of them."});
        out.push_back({0, i % 3 == 0 ? "- [ ] " : "- ", i % 3 == 0 ? "call the printer" : "errand " + n});
        out.push_back({0, "- ", i % 5 == 2 ? "follow up" : "meeting " + n + " with the team"});
        out.push_back({1, "- [ ] ", i % 2 == 0 ? "send the minutes" : "minutes of meeting " + n});
        out.push_back({1, "- ", i % 4 == 3 ? "ok" : "notes " + n});
        out.push_back({0, "- [x] ", i % 2 == 1 ? "water the plants" : "done " + n});
    }
    // Whole groups can overshoot: for 10 blocks the loop makes 14 lines and the last four are cut.
    out.resize(blocks);
    return out;
}

}  // namespace tovel::sync_mappings::testing
