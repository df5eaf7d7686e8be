#pragma once
// Runs one store operation against a fresh fixture once per counted disk-changing call: failed
// there (an I/O error, a full disk), or with the process ended there (in a forked child). After
// each run the store is reopened and the case's check decides whether what stands is all of the
// operation or none of it.

#include <filesystem>
#include <functional>
#include <string>

#include "features/sync/db/sync_db.hpp"

namespace tovel::sync_testing {

struct CrashCase {
  std::string name;
  std::string vault;
  std::function<void(sync::SyncDb&)> build;  // the fixture, written before anything is armed
  std::function<bool(sync::SyncDb&)> run;    // whether the operation reported success
  std::function<void(sync::SyncDb&, const std::string& label)> check;
};

void fail_at_every_call(const CrashCase& c);
void end_at_every_call(const CrashCase& c);

}  // namespace tovel::sync_testing
