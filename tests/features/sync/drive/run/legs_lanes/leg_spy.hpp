#pragma once
// The program's leg table with one slot watched: the test sees (and may set) the round's working
// state just before the real leg runs and reads what the leg left just after, and it can tell
// which legs ran. Everything else in the round is the program's own.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "features/sync/drive/run/legs_out/placement.hpp"
#include "features/sync/drive/run/round/round.hpp"

namespace tovel::sync::test {

struct LegSpy {
  using Before = std::function<void(const RoundContext&, RoundState&)>;
  using After = std::function<void(const RoundContext&, RoundState&, const Result<LegFlow>&)>;

  Before before;
  After after;
  std::vector<std::string> ran;  // every leg that ran, by slot name, in order

  // The program's legs, `slot` wrapped in `before` and `after`.
  RoundLegs legs(LegSlot watched) {
    RoundLegs table = round_legs();
    for (std::size_t i = 0; i < kLegSlots; ++i) {
      if (!table[i]) continue;
      const auto slot = static_cast<LegSlot>(i);
      table[i] = [this, slot, watched, real = std::move(table[i])](const RoundContext& context, RoundState& round,
                                                                    PassData& pass) -> Result<LegFlow> {
        ran.emplace_back(leg_slot_name(slot));
        if (slot != watched) return real(context, round, pass);
        if (before) before(context, round);
        Result<LegFlow> out = real(context, round, pass);
        if (after) after(context, round, out);
        return out;
      };
    }
    return table;
  }

  bool leg_ran(LegSlot slot) const {
    for (const auto& name : ran)
      if (name == leg_slot_name(slot)) return true;
    return false;
  }
};

}  // namespace tovel::sync::test
