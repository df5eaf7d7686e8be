#include "features/sync/drive/registry/frames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "features/sync/db/frames.hpp"
#include "features/sync/db/registry_frames.hpp"
#include "features/sync/drive/registry/entry.hpp"
#include "features/sync/drive/registry/open.hpp"

namespace tovel::sync {
namespace {

using sync_protocol::Envelope;

struct Opened {
  const Envelope* envelope;
  PageRegister reg;
};

std::uint64_t applied_through(const RegistryState& state, std::uint64_t actor) {
  return state.frontier.get(actor).value_or(0);
}

// Stores the frame, adds it to the forest (an own frame also moves the next own seq past it) and
// applies its entry.
Result<void> take_frame(RegistryState& state, SyncDb& db, std::string_view vault, KeyView key, std::uint64_t actor,
                        std::uint64_t seq, const Bytes& bytes, const PageRegister& reg, LateEffects& effects,
                        RandomBytes& random) {
  if (auto next = check_forest_next(state, actor, seq); !next) return next;
  if (auto stored = store_registry_frames(db, vault, actor, seq, bytes, reg); !stored) return stored;
  state.forest.append(actor, seq, bytes);
  if (actor == state.actor) state.next_seq = seq + 1;
  return apply_registry_entry(state, db, vault, key, reg, effects, random);
}

Result<void> take_own(RegistryState& state, SyncDb& db, std::string_view vault, KeyView key, const Opened& frame,
                      LateEffects& effects, RandomBytes& random) {
  const std::uint64_t seq = frame.envelope->seq;
  if (seq < state.next_seq) return {};
  if (seq > state.next_seq) {
    return std::unexpected(AppError::sync(
        fmt::format("relay served own registry frame seq {} out of order (expected {})", seq, state.next_seq)));
  }
  const Bytes bytes = frame.envelope->encode();
  return take_frame(state, db, vault, key, state.actor, seq, bytes, frame.reg, effects, random);
}

Result<void> take_peer(RegistryState& state, SyncDb& db, std::string_view vault, KeyView key, const Opened& frame,
                       LateEffects& effects, RandomBytes& random) {
  const std::uint64_t actor = frame.envelope->actor;
  const std::uint64_t seq = frame.envelope->seq;
  const std::uint64_t applied = applied_through(state, actor);
  if (seq <= applied) return {};
  const auto key_of = std::make_pair(actor, seq);
  if (state.stash.contains(key_of)) return {};
  state.pending_bytes.insert_or_assign(key_of, frame.envelope->encode());
  if (seq > applied + 1) {
    state.stash.emplace(key_of, frame.reg);
    return {};
  }
  std::vector<std::pair<std::uint64_t, PageRegister>> chain{{seq, frame.reg}};
  state.frontier.record(actor, seq);
  for (std::uint64_t next = seq + 1;; ++next) {
    auto waiting = state.stash.find(std::make_pair(actor, next));
    if (waiting == state.stash.end()) break;
    chain.emplace_back(next, std::move(waiting->second));
    state.stash.erase(waiting);
    state.frontier.record(actor, next);
  }
  for (const auto& [chain_seq, reg] : chain) {
    auto bytes = state.pending_bytes.extract(std::make_pair(actor, chain_seq));
    if (bytes.empty()) {
      return std::unexpected(AppError::sync(
          fmt::format("registry frame {} of actor {} was released without its bytes", chain_seq, actor)));
    }
    if (auto taken = take_frame(state, db, vault, key, actor, chain_seq, bytes.mapped(), reg, effects, random);
        !taken) {
      return taken;
    }
  }
  return {};
}

// Phase 1: nothing is written unless every frame is the vault's registry frame and opens.
Result<std::vector<Opened>> open_served(const RegistryState& state, KeyView key,
                                        std::span<const Envelope> served, bool& all_unreadable) {
  std::vector<Opened> opened;
  std::size_t unreadable = 0;
  for (const Envelope& env : served) {
    if (env.vault != state.vault_id || env.page != sync_protocol::kRegistryPageId ||
        env.kind != sync_protocol::FrameKind::Register) {
      return std::unexpected(AppError::sync("relay served a mismatched registry frame"));
    }
    auto reg = open_registry_frame(key, state.vault_id, env);
    if (reg) {
      opened.push_back(Opened{&env, std::move(*reg)});
    } else if (reg.error().kind == RegistryOpenError::Kind::Undecodable) {
      return std::unexpected(AppError::sync("relay served an undecodable register: " + reg.error().message()));
    } else {
      ++unreadable;
    }
  }
  all_unreadable = !served.empty() && unreadable == served.size();
  if (unreadable > 0 && !all_unreadable) {
    return std::unexpected(AppError::sync(fmt::format(
        "{} of {} entries in the relay's list of notes couldn't be read. Some, not all, failing means tampering "
        "rather than a wrong key",
        unreadable, served.size())));
  }
  return opened;
}

struct PageOrderKey {
  std::uint64_t high, low;  // the page id's two halves, big-endian
  std::size_t index;        // of the register in the order read
  auto operator<=>(const PageOrderKey&) const = default;
};

// Sorts the keys by (high, low, index). Page ids are random, so a radix pass per byte of the high
// half (stable, so equal highs keep the order read) leaves only the rare runs of one high half to
// a comparison sort; over tens of thousands of keys this is about a third of what comparison
// sorting all of them costs.
void sort_page_order(std::vector<PageOrderKey>& keys) {
  constexpr int kDigits = 8;
  std::array<std::array<std::size_t, 256>, kDigits> counts{};
  for (const PageOrderKey& key : keys) {
    for (int d = 0; d < kDigits; ++d) ++counts[d][key.high >> (8 * d) & 0xFF];
  }
  std::vector<PageOrderKey> spare(keys.size());
  for (int d = 0; d < kDigits; ++d) {
    auto& count = counts[d];
    // A byte that every key shares orders nothing.
    if (std::find(count.begin(), count.end(), keys.size()) != count.end()) continue;
    std::size_t at = 0;
    for (std::size_t& c : count) at += std::exchange(c, at);
    for (const PageOrderKey& key : keys) spare[count[key.high >> (8 * d) & 0xFF]++] = key;
    keys.swap(spare);
  }
  for (auto run = keys.begin(); run != keys.end();) {
    auto end = std::find_if(run, keys.end(), [&](const PageOrderKey& k) { return k.high != run->high; });
    if (end - run > 1) std::sort(run, end);
    run = end;
  }
}

// Offers the registers to the map in ascending page order, those of one page in the order given
// (ties keep the first). Ascending keys go in at the map's end without a walk, which makes a large
// restore several times faster than offering them in stream order.
void offer_in_page_order(sync_protocol::RegistryMap& map, std::vector<PageRegister>&& registers) {
  const auto half = [](const PageId& page, std::size_t from) {
    std::uint64_t v = 0;
    for (std::size_t i = from; i < from + 8; ++i) v = v << 8 | page[i];
    return v;
  };
  std::vector<PageOrderKey> keys;
  keys.reserve(registers.size());
  for (std::size_t i = 0; i < registers.size(); ++i) {
    keys.push_back(PageOrderKey{half(registers[i].page, 0), half(registers[i].page, 8), i});
  }
  sort_page_order(keys);
  // In page order the registers are read from all over the vector: each would be a cache miss,
  // so the one a few steps ahead is fetched while the current one goes in, both ends of it since
  // a register can straddle two cache lines.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + kAhead < keys.size()) {
      const auto* ahead = reinterpret_cast<const char*>(&registers[keys[i + kAhead].index]);
      __builtin_prefetch(ahead);
      __builtin_prefetch(ahead + sizeof(PageRegister) - 1);
    }
    map.insert_if_newer(std::move(registers[keys[i].index]));
  }
}

}  // namespace

Result<RegistryState> restore_registry_frames(SyncDb& db, std::string_view vault, const VaultId& vault_id,
                                              const std::filesystem::path& vault_root, std::uint64_t actor,
                                              KeyView key) {
  RegistryState state;
  state.vault_root = vault_root;
  state.actor = actor;
  state.vault_id = vault_id;
  auto frontier = db.frontier(vault, sync_protocol::kRegistryPageId);
  if (!frontier) return std::unexpected(std::move(frontier.error()));
  if (*frontier) state.frontier = std::move(**frontier);
  // Each frame is opened and hashed a group at a time as it is read, so the log is never held whole.
  std::vector<PageRegister> registers;
  // Room for the peers' frames up to the frontier, which most of the log is: growing one register
  // at a time moves every register already read, again and again.
  registers.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(state.frontier.total(), 1u << 22)));
  // Frames are taken a group at a time: opening, hashing and decoding a frame between every two
  // steps of the store's scan kept evicting the one's code and data for the other.
  constexpr std::size_t kGroup = 256;
  // Rows come grouped by actor: a peer's frontier entry is looked up once for its run of rows.
  std::optional<std::uint64_t> peer_of_run;
  std::uint64_t run_applied = 0;
  auto read = db.read(vault, [&](sqlite::Connection& conn) -> Result<void> {
    return each_page_frame_group(conn, sync_protocol::kRegistryPageId, kGroup,
                                 [&](std::span<const StoredFrameView> rows) -> Result<void> {
      for (const StoredFrameView& row : rows) {
        const bool own = row.actor == actor;
        if (!own) {
          if (peer_of_run != row.actor) {
            peer_of_run = row.actor;
            run_applied = applied_through(state, row.actor);
          }
          if (row.seq > run_applied) continue;
        }
        auto env = Envelope::decode(row.frame);
        if (!env) return std::unexpected(AppError::sync("corrupt stored registry frame: " + env.error().message()));
        auto reg = open_registry_frame(key, vault_id, *env);
        if (!reg) {
          return std::unexpected(
              AppError::sync("stored registry frame unreadable on restore: " + reg.error().message()));
        }
        // Frames are only ever stored in sequence; a hole means the store was damaged.
        if (auto next = check_forest_next(state, row.actor, row.seq); !next) {
          return std::unexpected(AppError::sync("the stored registry is damaged: " + next.error().message()));
        }
        state.forest.append(row.actor, row.seq, row.frame);
        if (own) {
          state.next_seq = std::max(state.next_seq, row.seq + 1);
          if (clock_out_of_range(reg->clock)) state.out_of_range.insert_or_assign(reg->page, *reg);
        }
        registers.push_back(std::move(*reg));
      }
      return {};
    });
  });
  if (!read) return std::unexpected(std::move(read.error()));
  offer_in_page_order(state.registers, std::move(registers));
  return state;
}

Result<LateEffects> apply_registry_frames(RegistryState& state, SyncDb& db, std::string_view vault, KeyView key,
                                          std::span<const Envelope> served, RandomBytes& random) {
  bool all_unreadable = false;
  auto opened = open_served(state, key, served, all_unreadable);
  if (!opened) return std::unexpected(std::move(opened.error()));
  LateEffects effects;
  if (all_unreadable) {
    effects.unreadable_under_key = true;
    return effects;
  }
  // The batch's stores, decisions and frontier share one commit: committing each frame's writes
  // on its own synced the disk twice a frame. Each write still stands alone inside it (a failing
  // one rolls back by itself), and a frame that fails ends the walk with what came before it
  // committed and the frontier left where it was, so the relay serves the rest again.
  Result<void> walked;
  auto batch = db.batch(vault, [&]() -> Result<void> {
    for (const Opened& frame : *opened) {
      const bool own = frame.envelope->actor == state.actor;
      walked = own ? take_own(state, db, vault, key, frame, effects, random)
                   : take_peer(state, db, vault, key, frame, effects, random);
      if (!walked) return {};
    }
    return db.store_frontier(vault, sync_protocol::kRegistryPageId, state.frontier);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!batch) return std::unexpected(std::move(batch.error()));
  return effects;
}

}  // namespace tovel::sync
