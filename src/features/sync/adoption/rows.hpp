#pragma once
// The sync thread's rows of the page adoption decisions: one page adopted or superseded, and every
// pending decision of a vault settled one way. Each first finds the vault's folder, present.
#include <cstdint>
#include <string>

#include "features/sync/scheduler/dispatch.hpp"

namespace tovel::sync {

inline constexpr std::uint8_t kAdoptPageTag = 28;
inline constexpr std::uint8_t kSupersedePageTag = 29;
inline constexpr std::uint8_t kAdoptAllPagesTag = 30;
inline constexpr std::uint8_t kSupersedeAllPagesTag = 31;

// The vault's local id and, for the one-page requests, the note's vault-relative path.
struct PageDecisionArguments final : RequestArguments {
  PageDecisionArguments(std::string id, std::string note) : vault_id(std::move(id)), path(std::move(note)) {}
  std::string vault_id;
  std::string path;
};

DispatchRow adopt_page_row();
DispatchRow supersede_page_row();
DispatchRow adopt_all_pages_row();
DispatchRow supersede_all_pages_row();

}  // namespace tovel::sync
