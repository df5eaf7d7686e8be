#pragma once
// The four checks that end every doctor report, whether or not the vault syncs. Each opens what it
// reads read-only, never creates or repairs anything, and says what the program would do about
// what it finds.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "features/sync/doctor/store_checks/check.hpp"
#include "kernel/error/error.hpp"

namespace tovel::doctor {

inline constexpr std::string_view kUnreferencedAssetsCheck = "unreferenced assets";
inline constexpr std::string_view kHistoryStoreCheck = "history store";
inline constexpr std::string_view kPresenceWitnessCheck = "vault presence witness";
inline constexpr std::string_view kAccountStoreCheck = "account store";

// The distinct revision content the history store is kept under.
inline constexpr std::uint64_t kHistoryContentCeiling = 536'870'912;

DoctorCheck check_unreferenced_assets(const std::filesystem::path& vault_folder);
DoctorCheck check_history_store(const std::filesystem::path& data_root, std::string_view vault_id);
DoctorCheck check_vault_presence_witness_report(const std::filesystem::path& data_root, std::string_view vault_id,
                                                const std::filesystem::path& vault_folder);
DoctorCheck check_account_store(const std::filesystem::path& data_root);

// The check `name` as a Finding: the vault id is not a single folder name, so nothing was read.
DoctorCheck unusable_vault_id_finding(std::string_view name);

// The share of the ceiling used, in whole percent; the overflow answer when the product does.
std::uint64_t ceiling_percent(std::uint64_t content_bytes);

}  // namespace tovel::doctor
