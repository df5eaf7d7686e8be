// The derived index over a generated vault of 40,000 notes (25 blocks a note:
// headings, nested bullets, tasks with dates and rules, wikilinks, tags, words
// drawn from a Zipf-distributed vocabulary). The generator is deterministic,
// so every run measures the same vault.
//
//   Rebuild              a full rebuild into a fresh cache.db (goal: 5,000 notes a second or more)
//   RebuildWritesOnly    the SQLite part of a rebuild: rows computed beforehand, then written (as a rebuild
//                        writes them) and committed
//   ReconcileUnchanged   the reconcile of the unchanged vault (goal: within 2x of PlainWalkReadHash)
//   PlainWalkReadHash    a plain loop that lists the vault and reads and hashes every note
//   ReindexAfterSave     one page's reindex in its own transaction, as after a save
//   UnresolvedLinks      the body of `unresolved_links`: every wiki link of the vault resolved against the pages
//
// TOVEL_BENCH_NOTES overrides the number of notes (for a quick look).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "features/derived/links.hpp"
#include "features/derived/page_writer.hpp"
#include "features/derived/reconcile.hpp"
#include "features/files/listing.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/fs/fs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tovel;

constexpr int kBlocksPerNote = 25;
constexpr int kVocabulary = 8000;

std::size_t note_count() {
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
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
};

class Vocabulary {
 public:
  Vocabulary() {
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
    for (auto& c : cdf_) c /= total;
  }
  const std::string& draw(Random& r) const {
    const double u = r.unit();
    auto it = std::lower_bound(cdf_.begin(), cdf_.end(), u);
    return words_[static_cast<std::size_t>(std::min<std::ptrdiff_t>(it - cdf_.begin(), kVocabulary - 1))];
  }

 private:
  std::vector<std::string> words_;
  std::vector<double> cdf_;
};

std::string date_text(Random& r) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "2025-%02d-%02d", static_cast<int>(1 + r.below(12)), static_cast<int>(1 + r.below(28)));
  return buf;
}

std::string note_name(std::size_t i) { return "folder" + std::to_string(i % 200) + "/note " + std::to_string(i) + ".md"; }

std::string words(const Vocabulary& v, Random& r, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) {
    if (k) out.push_back(' ');
    out += v.draw(r);
  }
  return out;
}

std::string note_text(const Vocabulary& v, std::size_t i, std::size_t notes) {
  Random r{i * 7919 + 13};
  std::string text;
  for (int b = 0; b < kBlocksPerNote; ++b) {
    const int kind = b % 5;
    if (b == 0 || b == 12) {
      text += "# " + words(v, r, 3) + "\n";
    } else if (kind == 1) {
      text += "- " + words(v, r, 8) + " [[note " + std::to_string(r.below(notes)) + "]] #" + v.draw(r) + "\n";
    } else if (kind == 2) {
      text += "  - " + words(v, r, 10) + "\n";
    } else if (kind == 3) {
      text += "- [ ] " + words(v, r, 6) + " \xF0\x9F\x94\x81 every week \xF0\x9F\x93\x85 " + date_text(r) + "\n";
    } else if (kind == 4) {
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
    const fs::path path = dir / ("cache" + std::to_string(cache_serial++) + ".db");
    auto conn = open_cache_db(path);
    if (!conn) std::abort();
    return std::move(*conn);
  }
};

Vault& vault() {
  static Vault v;
  return v;
}

// A built index shared by the reconcile and reindex benchmarks.
sqlite::Connection& built_cache() {
  static sqlite::Connection conn = [] {
    auto c = vault().fresh_cache();
    if (!derived::rebuild(c, vault().root)) std::abort();
    return c;
  }();
  return conn;
}

void Rebuild(benchmark::State& state) {
  Vault& v = vault();
  for (auto _ : state) {
    state.PauseTiming();
    auto conn = v.fresh_cache();
    state.ResumeTiming();
    if (auto r = derived::rebuild(conn, v.root); !r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["notes_per_s"] =
      benchmark::Counter(static_cast<double>(v.notes) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void RebuildWritesOnly(benchmark::State& state) {
  Vault& v = vault();
  auto listed = files::list_vault_notes(v.root);
  if (!listed) std::abort();
  std::vector<derived::PageRows> pages;
  pages.reserve(listed->size());
  for (const auto& note : *listed) {
    auto bytes = read_file_if_present(v.root / note.rel_path);
    pages.push_back(derived::page_rows(note.rel_path, **bytes));
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto conn = v.fresh_cache();
    state.ResumeTiming();
    auto tx = sqlite::Transaction::begin(conn);
    auto bulk = derived::BulkLoad::begin(conn);  // as the rebuild loads
    if (!bulk) state.SkipWithError(bulk.error().message().c_str());
    auto writer = derived::PageWriter::prepare(conn);
    for (const auto& page : pages) {
      if (!writer->write_page(page)) state.SkipWithError("write failed");
    }
    if (!bulk->finish()) state.SkipWithError("finishing the load failed");
    if (!tx->commit()) state.SkipWithError("commit failed");
  }
  state.counters["notes_per_s"] = benchmark::Counter(static_cast<double>(pages.size()) * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}

void ReconcileUnchanged(benchmark::State& state) {
  auto& conn = built_cache();
  for (auto _ : state) {
    auto summary = derived::reconcile_index(conn, vault().root);
    if (!summary || !summary->reindexed.empty()) state.SkipWithError("the vault did not reconcile unchanged");
  }
}

void PlainWalkReadHash(benchmark::State& state) {
  for (auto _ : state) {
    auto listed = files::list_vault_notes(vault().root);
    std::uint64_t sum = 0;
    for (const auto& note : *listed) {
      auto bytes = read_file_if_present(vault().root / note.rel_path);
      sum ^= fnv1a64(**bytes);
    }
    benchmark::DoNotOptimize(sum);
  }
}

void ReindexAfterSave(benchmark::State& state) {
  auto& conn = built_cache();
  const std::string rel = note_name(123);
  const Vocabulary vocabulary;
  const std::string text = note_text(vocabulary, 123, vault().notes) + "- one more line after the save\n";
  for (auto _ : state) {
    auto tx = sqlite::Transaction::begin(conn);
    if (!derived::index_page(conn, rel, text)) state.SkipWithError("reindex failed");
    if (!tx->commit()) state.SkipWithError("commit failed");
  }
}

void UnresolvedLinks(benchmark::State& state) {
  auto& conn = built_cache();
  std::size_t hits = 0;
  for (auto _ : state) {
    auto found = derived::unresolved_link_hits(conn);
    if (!found) state.SkipWithError(found.error().message().c_str());
    hits = found ? found->size() : 0;
  }
  state.counters["unresolved"] = static_cast<double>(hits);
}

BENCHMARK(Rebuild)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(RebuildWritesOnly)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(ReconcileUnchanged)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(PlainWalkReadHash)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(ReindexAfterSave)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();
BENCHMARK(UnresolvedLinks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
