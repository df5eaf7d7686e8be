#pragma once
// The sync benchmarks' floor for storing served frames: every frame of every page written with one
// prepared INSERT OR IGNORE in the caller's transaction, `each` (when given) run on a frame first.
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "components/sync_protocol/envelope.hpp"
#include "components/sync_protocol/ids.hpp"
#include "kernel/error/error.hpp"
#include "kernel/store/sqlite.hpp"

namespace tovel::bench {

using ServedFrames = std::vector<std::pair<sync_protocol::PageId, std::vector<sync_protocol::Envelope>>>;

inline Result<void> insert_served_frames(
    sqlite::Connection& conn, const ServedFrames& served,
    const std::function<Result<void>(const sync_protocol::PageId&, const sync_protocol::Envelope&)>& each = {}) {
  auto stmt = conn.prepare("INSERT OR IGNORE INTO sync_frames (page, actor, seq, frame) VALUES (?1, ?2, ?3, ?4)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (const auto& [page, frames] : served) {
    for (const sync_protocol::Envelope& frame : frames) {
      if (each) {
        if (auto r = each(page, frame); !r) return r;
      }
      const sync_protocol::Bytes bytes = frame.encode();
      if (auto r = stmt->reset(); !r) return r;
      if (auto r = stmt->bind_blob(1, std::span<const std::uint8_t>(page)); !r) return r;
      if (auto r = stmt->bind_u64(2, frame.actor); !r) return r;
      if (auto r = stmt->bind_u64(3, frame.seq); !r) return r;
      if (auto r = stmt->bind_blob(4, std::span<const std::uint8_t>(bytes)); !r) return r;
      if (auto r = stmt->run(); !r) return r;
    }
  }
  return {};
}

}  // namespace tovel::bench
