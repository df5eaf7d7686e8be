// The headless application with one registered, active vault, its capture inbox, and a clock the
// test moves by hand.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "features/capture/drain/clock.hpp"
#include "features/capture/drain/drain.hpp"
#include "features/capture/record.hpp"
#include "harness/harness.hpp"

namespace tovel {
class CacheDb;
class AppState;
}  // namespace tovel

namespace tovel::capture::testing {

class DrainFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override { set_capture_clock_for_tests(std::nullopt); }

  // The worked example of the filing rules: a clip of 2025-05-14 without pictures.
  static CaptureRecord worked_example(std::string id = "k3v9q0m2x7ab");
  // Writes the record as "<file stem>.json" in the inbox (the id when no stem is given).
  std::filesystem::path stage(const CaptureRecord& record, std::string stem = "");
  // Puts a picture file at "<inbox>/<id>/<name>" and names it in the record's attachments.
  void attach(CaptureRecord& record, const std::string& name, std::string_view bytes);
  CaptureDrainReport drain(DrainMode mode, std::optional<std::string> requested = std::nullopt);
  std::string page(std::string_view day) const;
  std::optional<std::string> witness_day(std::string_view capture_id);
  void forget_witness(std::string_view capture_id);
  void activate(std::optional<std::string> vault);
  std::filesystem::path data_root() const { return h.environment().at("TOVEL_DATA"); }
  CacheDb& cache();
  AppState& state();

  tovel::testing::Harness h;
  std::string id;
  std::filesystem::path root;
  std::filesystem::path inbox;
  std::int64_t now_ms = 1'747'742'400'000;  // 2025-05-20T12:00:00Z
  std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
};

}  // namespace tovel::capture::testing
