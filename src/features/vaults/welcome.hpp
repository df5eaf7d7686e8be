#pragma once
// The note a new, empty vault starts with.

#include <filesystem>
#include <string_view>

#include "kernel/error/error.hpp"

namespace tovel::vaults {

inline constexpr std::string_view kWelcomeNoteName = "Welcome.md";

std::string_view welcome_note_text();

// Writes "Welcome.md" into the root when the vault holds no note yet. True when it was written;
// false when a note exists, or an entry named "Welcome.md" appeared meanwhile (nothing replaced).
Result<bool> seed_welcome_note(const std::filesystem::path& root);

}  // namespace tovel::vaults
