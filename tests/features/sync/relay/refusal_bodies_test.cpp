// The 409 bodies of fenced writes, as one table over the operations' step lists.
#include <gtest/gtest.h>

#include "features/sync/relay/refusal_bodies.hpp"

namespace tovel::sync {
namespace {

namespace steps = conflict_steps;

constexpr std::string_view kUnreadable =
    "sync error: the relay answered, but its response couldn't be read. Check that the relay and the app are "
    "compatible versions";

// What a reading came to, as one comparable text.
std::string outcome(const ConflictReading& r) {
  if (!r) {
    const AppError& e = r.error();
    if (const auto* s = e.payload<err::KitGenerationStale>()) return "KitGenerationStale " + std::to_string(s->current);
    if (const auto* m = e.payload<err::RootMismatch>()) {
      return "RootMismatch " + std::to_string(m->epoch) + (m->current ? " current" : "") +
             (m->successor ? " successor" : "");
    }
    if (const auto* l = e.payload<err::LineageRefused>()) return "LineageRefused " + l->code;
    if (e.message() == kUnreadable) return "unreadable";
    return std::string(e.variant_name());
  }
  if (!*r) return "none";
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, WrapRefusal>) {
          switch (v.kind) {
            case WrapRefusal::Kind::KeyEpochChanging: return "KeyEpochChanging " + std::to_string(v.key_epoch);
            case WrapRefusal::Kind::NoChangeDeclared: return "NoChangeDeclared " + std::to_string(v.key_epoch);
            case WrapRefusal::Kind::KeyEpochConflict: return "KeyEpochConflict " + std::to_string(v.key_epoch);
          }
          return "?";
        } else if constexpr (std::is_same_v<T, BoundRootConflict>) {
          return "BoundRootConflict";
        } else {
          return v.successor ? "PredecessorConflict successor" : "PredecessorConflict";
        }
      },
      **r);
}

TEST(RefusalBodies, StepListsReadTheirShapes) {
  const std::string root16 = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]";
  const std::string root15 = "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14]";
  struct Case {
    const ConflictSteps* steps;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {&steps::kit_seed_write, R"({"kind":"seed_conflict","current_kit_generation":7})", "KitGenerationStale 7"},
      {&steps::kit_seed_write, R"({"current_kit_generation":7,"kind":"generation"})", "KitGenerationStale 7"},
      {&steps::kit_seed_write, R"({"kind":"wrap_required","current_kit_generation":3})", "KitWrapRequired"},
      {&steps::kit_seed_write, R"({"kind":"seed_required","current_kit_generation":0})", "KitSeedRequired"},
      {&steps::kit_seed_write, R"({"kind":"suspended","current_kit_generation":1})", "unreadable"},
      {&steps::kit_seed_write, R"({"kind":"certificate_differs"})", "unreadable"},
      {&steps::kit_seed_write, "{}", "unreadable"},
      {&steps::kit_seed_write, "", "unreadable"},
      {&steps::root_publish, R"({"kind":"certificate_differs"})", "LineageRefused certificate_differs"},
      {&steps::root_publish, "{}", "PredecessorConflict"},
      {&steps::root_publish, R"({"successor":)" + root16 + "}", "PredecessorConflict successor"},
      {&steps::root_publish, R"({"bound_root":)" + root16 + "}", "BoundRootConflict"},
      {&steps::root_publish, "not json", "unreadable"},
      {&steps::key_epoch_start, R"({"key_epoch":9,"began_at":1700000000000})", "KeyEpochChanging 9"},
      {&steps::key_epoch_start, R"({"key_epoch":9})", "NoChangeDeclared 9"},
      {&steps::key_epoch_start, R"({"current_key_epoch":9})", "KeyEpochConflict 9"},
      {&steps::key_epoch_start, R"({"current_key_epoch":9,"note":"x"})", "KeyEpochConflict 9"},
      {&steps::key_epoch_start, R"({"current_key_epoch":9,"current_key_epoch":10})", "unreadable"},
      {&steps::key_epoch_start, R"({"current_key_epoch":-1})", "unreadable"},
      {&steps::key_epoch_start, "{}", "unreadable"},
      {&steps::key_epoch_start, R"({"epoch":2,"current":null})", "RootMismatch 2"},
      // The positional form: one number fits no mismatch (two required) but a declared no-change.
      {&steps::key_epoch_start, R"([2])", "NoChangeDeclared 2"},
      {&steps::root_publish, R"({"epoch":2,"current":)" + root16 + "}", "RootMismatch 2 current"},
      {&steps::root_publish, "[" + root16 + ",2]", "RootMismatch 2 current"},
      // A 15-number root fails the mismatch shape; the sequence goes on to the predecessor.
      {&steps::root_publish, R"({"epoch":2,"current":)" + root15 + "}", "PredecessorConflict"},
      {&steps::rebind, "", "none"},
      {&steps::rebind, R"({"kind":"x"})", "none"},
      {&steps::rebind, R"({"key_epoch":4,"began_at":1})", "KeyEpochChanging 4"},
      {&steps::supersede_vault, "not json", "none"},
      {&steps::supersede_vault, R"({"kind":"certificate_required"})", "LineageRefused certificate_required"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(read_conflict_body(c.body, *c.steps)), c.want) << c.body;
}

TEST(RefusalBodies, KindAndRootMismatchReaders) {
  EXPECT_TRUE(refusal_has_kind(R"({"kind":1})"));
  EXPECT_FALSE(refusal_has_kind("[]"));
  EXPECT_FALSE(refusal_has_kind(R"("kind")"));
  EXPECT_FALSE(refusal_has_kind("{"));
  EXPECT_FALSE(refusal_has_kind(R"({"kinds":1})"));

  RelayHttpAnswer answer;
  answer.status = 409;
  answer.body = R"({"kind":"x","epoch":1})";
  EXPECT_FALSE(read_root_mismatch(answer).has_value());
  answer.body = R"({"epoch":1})";
  auto mismatch = read_root_mismatch(answer);
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_TRUE(mismatch->is(AppError::Variant::RootMismatch));
  answer.status = 412;
  EXPECT_FALSE(read_root_mismatch(answer).has_value());

  auto wrap = read_wrap_refusal(R"({"key_epoch":9,"began_at":1700000000000})");
  ASSERT_TRUE(wrap.has_value());
  EXPECT_EQ(*wrap, (WrapRefusal{WrapRefusal::Kind::KeyEpochChanging, 9, 1'700'000'000'000}));
}

}  // namespace
}  // namespace tovel::sync
