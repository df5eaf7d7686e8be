/*
 * Turns the state of a download or install into what the front end is told. phase_for narrows an
 * InstallState to one version, with state_version ruling out states of another, and
 * UpdatePhase::to_json writes the result, taking the failure's name and flags from the functions
 * at the top. Nothing here takes a lock, so a caller passing shared state holds its lock during
 * phase_for.
 */
#include "features/updates/core/install_state.hpp"

#include <algorithm>

namespace tovel::updates {

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::NotOffered: return "notOffered";
    case FailureKind::Network: return "network";
    case FailureKind::Unreachable: return "unreachable";
    case FailureKind::Damaged: return "damaged";
    case FailureKind::Signature: return "signature";
    case FailureKind::NotWritable: return "notWritable";
    case FailureKind::Failed: return "failed";
  }
  return "failed";
}

// NotOffered, Signature and NotWritable are left out: repeating the same attempt does not remove
// their cause.
bool retryable(FailureKind kind) {
  return kind == FailureKind::Network || kind == FailureKind::Unreachable || kind == FailureKind::Damaged ||
         kind == FailureKind::Failed;
}

bool suspect(FailureKind kind) { return kind == FailureKind::Signature; }

namespace {
// Wide enough that a byte count times 100 cannot overflow.
__extension__ typedef unsigned __int128 Wide;
}  // namespace

Json UpdatePhase::to_json() const {
  Json out;
  switch (kind) {
    case Kind::Idle: out["phase"] = "idle"; break;
    case Kind::Downloading:
      out["phase"] = "downloading";
      // A total of 0 means the size is not known yet and gives null, which also avoids dividing by
      // zero. Capping received at total keeps the result within 0 to 100, rounded down: 2 of 3
      // bytes give 200 / 3 = 66.
      out["percent"] = total == 0 ? Json(nullptr)
                                  : Json(static_cast<std::uint64_t>(
                                        static_cast<Wide>(std::min(received, total)) * 100 / total));
      break;
    case Kind::Ready: out["phase"] = "ready"; break;
    case Kind::Installing: out["phase"] = "installing"; break;
    case Kind::Installed: out["phase"] = "installed"; break;
    case Kind::Failed:
      out["phase"] = "failed";
      out["kind"] = std::string(failure_kind_name(failure));
      out["retryable"] = retryable(failure);
      out["suspect"] = suspect(failure);
      break;
  }
  return out;
}

std::optional<ReleaseVersion> state_version(const InstallState& state) {
  return std::visit(
      [](const auto& s) -> std::optional<ReleaseVersion> {
        // Idle has no version member, so this must be decided at compile time; a plain if would
        // not compile for it.
        if constexpr (std::is_same_v<std::decay_t<decltype(s)>, install::Idle>) {
          return std::nullopt;
        } else {
          return s.version;
        }
      },
      state);
}

UpdatePhase phase_for(const InstallState& state, const ReleaseVersion& version) {
  // Idle gives an empty optional, which differs from any version, so it leaves here too, as does a
  // state of 1.4.0 asked about 1.5.0.
  if (state_version(state) != version) return UpdatePhase{};
  if (const auto* d = std::get_if<install::Downloading>(&state)) {
    return UpdatePhase{UpdatePhase::Kind::Downloading, d->received, d->total, FailureKind::Failed};
  }
  if (std::holds_alternative<install::Ready>(state)) return UpdatePhase{UpdatePhase::Kind::Ready};
  if (std::holds_alternative<install::Installing>(state)) return UpdatePhase{UpdatePhase::Kind::Installing};
  if (std::holds_alternative<install::Installed>(state)) return UpdatePhase{UpdatePhase::Kind::Installed};
  if (const auto* f = std::get_if<install::Failed>(&state)) return UpdatePhase::failed(f->kind);
  return UpdatePhase{};
}

}  // namespace tovel::updates
