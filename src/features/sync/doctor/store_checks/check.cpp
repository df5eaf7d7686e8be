/*
 * Decides how gathered lines become an outcome: no problem lines give Ok, one or more give a
 * Finding.
 */
#include "features/sync/doctor/store_checks/check.hpp"

namespace tovel::doctor {

CheckOutcome CheckOutcome::from_check_result(Result<std::vector<std::string>> result) {
  if (!result) return finding({result.error().message()});
  if (result->empty()) return ok();
  return finding(std::move(*result));
}

// Notes don't affect the kind. Both lists are moved out, which leaves the CheckLines spent.
DoctorCheck CheckLines::into(std::string_view name) && {
  DoctorCheck check{std::string(name), findings.empty() ? CheckOutcome::ok() : CheckOutcome::finding(std::move(findings)),
                    std::move(notes)};
  return check;
}

}  // namespace tovel::doctor
