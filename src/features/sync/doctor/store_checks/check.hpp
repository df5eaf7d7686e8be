#pragma once
// One check of the doctor's report: its title, its outcome and the information lines shown under it.

#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"

namespace tovel::doctor {

struct CheckOutcome {
  enum class Kind : std::uint8_t { Ok, Finding, Skipped };
  Kind kind = Kind::Ok;
  std::vector<std::string> lines;  // Finding: the problem lines
  std::string reason;              // Skipped: why

  static CheckOutcome ok() { return {}; }
  static CheckOutcome finding(std::vector<std::string> lines) { return {Kind::Finding, std::move(lines), {}}; }
  static CheckOutcome skipped(std::string reason) { return {Kind::Skipped, {}, std::move(reason)}; }
  // A check body's result: no lines is Ok, lines a Finding, an error one Finding line (its display
  // text; what the body gathered before failing is not shown).
  static CheckOutcome from_check_result(Result<std::vector<std::string>> result);
  friend bool operator==(const CheckOutcome&, const CheckOutcome&) = default;
};

struct DoctorCheck {
  std::string name;
  CheckOutcome outcome;
  std::vector<std::string> notes;
  friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};

// What a store check gathers as it goes: problem lines and notes, in order.
struct CheckLines {
  std::vector<std::string> findings;
  std::vector<std::string> notes;
  void finding(std::string line) { findings.push_back(std::move(line)); }
  void note(std::string line) { notes.push_back(std::move(line)); }
  // Ok when only notes were gathered.
  DoctorCheck into(std::string_view name) &&;
};

}  // namespace tovel::doctor
