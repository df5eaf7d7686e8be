/*
 * Writes generated notes to a temporary directory and opens new cache databases beside them.
 * Constructing a Vault builds one Vocabulary, then stores each note's note_text under its
 * note_name, with words, dates and link targets drawn from a Random seeded by the note's number.
 * No generator state passes from one note to the next, so a benchmark can rebuild a single note's
 * text later, provided it passes the same note count. The caches live in the Vault's directory,
 * which its destructor removes.
 */
#pragma once
// The generated vault the derived-index benchmarks measure: 40,000 notes of 25
// blocks each (headings, nested bullets, tasks with dates and rules, wikilinks,
// tags, words drawn from a Zipf-distributed vocabulary). The generator is
// deterministic, so every run measures the same vault. TOVEL_BENCH_NOTES
// overrides the number of notes (for a quick look).

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/store/cache_db.hpp"

namespace tovel::bench {

namespace fs = std::filesystem;

inline constexpr int kBlocksPerNote = 25;
inline constexpr int kVocabulary = 8000;

inline std::size_t note_count() {
  if (const char* env = std::getenv("TOVEL_BENCH_NOTES")) return std::strtoull(env, nullptr, 10);
  return 40000;
}

// splitmix64: small, fast and the same everywhere.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // The top 53 bits fit a double exactly, so the result is at least 0 and below 1.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

class Vocabulary {
 public:
  Vocabulary() {
    // The fixed seed gives every Vocabulary the same words, so a separately built one still
    // reproduces the vault's text.
    Random r{7};
    double total = 0;
    for (int i = 0; i < kVocabulary; ++i) {
      std::string word;
      const std::size_t len = 3 + r.below(7);
      for (std::size_t k = 0; k < len; ++k) word.push_back(static_cast<char>('a' + r.below(26)));
      words_.push_back(std::move(word));
      total += 1.0 / (i + 1);  // Zipf with exponent 1
      cdf_.push_back(total);
    }
    // The running sums become cumulative shares ending at 1. The total is about 9.56, so rank 0
    // gets about 10.5% of the draws and rank 1 half of that.
    for (auto& c : cdf_) c /= total;
  }
  // The word of the given frequency rank (0 is the most common).
  const std::string& word(std::size_t rank) const { return words_.at(rank); }
  const std::string& draw(Random& r) const {
    const double u = r.unit();
    // Picks the first rank whose cumulative share reaches u: 0.12 passes over rank 0 (0.105) and
    // takes rank 1 (0.157).
    auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u);
    return words_[static_cast<std::size_t>(std::min<std::ptrdiff_t>(it - cdf_.begin(), kVocabulary - 1))];
  }

 private:
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

inline std::string date_text(Random& r) {
  char buf[16];
  // Days stop at 28, so every month yields a valid date.
  std::snprintf(buf, sizeof buf, "2025-%02d-%02d", static_cast<int>(1 + r.below(12)), static_cast<int>(1 + r.below(28)));
  return buf;
}

// Notes 123 and 323 share folder123, but the number keeps file names unique, so a link needs no
// folder.
inline std::string note_name(std::size_t i) { return "folder" + std::to_string(i % 200) + "/note " + std::to_string(i) + ".md"; }

inline std::string words(const Vocabulary& v, Random& r, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) {
    if (k) out.push_back(' ');
    out += v.draw(r);
  }
  return out;
}

inline std::string note_text(const Vocabulary& v, std::size_t i, std::size_t notes) {
  Random r{i * 7919 + 13};
  std::string text;
  for (int b = 0; b < kBlocksPerNote; ++b) {
    const int kind = b % 5;
    // Block 12 would otherwise be a nested bullet, since 12 % 5 is 2.
    if (b == 0 || b == 12) {
      text += "# " + words(v, r, 3) + "\n";
    } else if (kind == 1) {
      text += "- " + words(v, r, 8) + " [[note " + std::to_string(r.below(notes)) + "]] #" + v.draw(r) + "\n";
    } else if (kind == 2) {
      text += "  - " + words(v, r, 10) + "\n";
    } else if (kind == 3) {
      text += "- [ ] " + words(v, r, 6) + " \xF0\x9F\x94\x81 every week \xF0\x9F\x93\x85 " + date_text(r) + "\n";
    } else if (kind == 4) {
      // Block 4 of every note lands here and gets the ^b4 anchor that the links in the last branch
      // point to.
      text += "- [x] " + words(v, r, 5) + " \xE2\x9C\x85 " + date_text(r) + " ^b" + std::to_string(b) + "\n";
    } else {
      text += "- " + words(v, r, 12) + " [[note " + std::to_string(r.below(notes)) + "#^b4|see]]\n";
    }
  }
  return text;
}

struct Vault {
  fs::path dir;
  fs::path root;
  std::size_t notes = 0;
  int cache_serial = 0;

  Vault() {
    notes = note_count();
    char pattern[] = "/tmp/tovel-bench-derived-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    root = dir / "vault";
    const Vocabulary vocabulary;
    for (std::size_t i = 0; i < notes; ++i) {
      const fs::path path = root / note_name(i);
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << note_text(vocabulary, i, notes);
    }
  }
  ~Vault() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  sqlite::Connection fresh_cache() {
    // The serial gives each call its own file, so earlier caches may stay open.
    const fs::path path = dir / ("cache" + std::to_string(cache_serial++) + ".db");
    auto conn = open_cache_db(path);
    if (!conn) std::abort();
    return std::move(*conn);
  }
};

}  // namespace tovel::bench
