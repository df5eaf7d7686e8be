// How far the download and install of an offered release has come, and the phase the front end
// sees for a version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <variant>

#include "features/updates/core/release_version.hpp"
#include "kernel/command/command.hpp"

namespace tovel::updates {

// Unreachable: no connection to the update server was ever made (how being offline shows), told
// apart from Network, a transfer that broke off or an answer that could not be used.
enum class FailureKind : std::uint8_t { NotOffered, Network, Unreachable, Damaged, Signature, NotWritable, Failed };

// "notOffered", "network", "unreachable", "damaged", "signature", "notWritable", "failed".
std::string_view failure_kind_name(FailureKind kind);
// Whether offering "try again" makes sense.
bool retryable(FailureKind kind);
// Whether the file may have been tampered with.
bool suspect(FailureKind kind);

namespace install {

struct Idle {};
struct Downloading {
  ReleaseVersion version;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};
struct Ready {
  std::filesystem::path path;
  Json document;  // the release's update manifest as it was read
  ReleaseVersion version;
};
struct Installing {
  ReleaseVersion version;
};
struct Installed {
  ReleaseVersion version;
};
struct Failed {
  ReleaseVersion version;
  FailureKind kind = FailureKind::Failed;
};

}  // namespace install

using InstallState =
    std::variant<install::Idle, install::Downloading, install::Ready, install::Installing, install::Installed,
                 install::Failed>;

// The phase a state gives for `version`: its own for a state of that version, idle otherwise.
struct UpdatePhase {
  enum class Kind : std::uint8_t { Idle, Downloading, Ready, Installing, Installed, Failed };
  Kind kind = Kind::Idle;
  std::uint64_t received = 0;  // Downloading
  std::uint64_t total = 0;     // Downloading
  FailureKind failure = FailureKind::Failed;

  static UpdatePhase failed(FailureKind kind) { return UpdatePhase{Kind::Failed, 0, 0, kind}; }
  // {"phase":"idle"}, {"phase":"downloading","percent":n|null}, …,
  // {"phase":"failed","kind":k,"retryable":b,"suspect":b}
  Json to_json() const;
};

UpdatePhase phase_for(const InstallState& state, const ReleaseVersion& version);

// The version a state is about; nothing for Idle.
std::optional<ReleaseVersion> state_version(const InstallState& state);

}  // namespace tovel::updates
