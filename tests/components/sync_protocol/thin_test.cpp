#include <gtest/gtest.h>

#include "components/sync_protocol/thin.hpp"

namespace tovel::sync_protocol {
namespace {

constexpr std::uint64_t kHourMs = 3'600'000;
// Epoch weeks start on day numbers divisible by 7; days 38 to 44 before this anchor
// form one such week.
constexpr std::uint64_t kAnchorDay = 20001;
constexpr ActorId kA = 10, kB = 20;

PageId page(std::uint8_t n) {
  PageId p{};
  p[0] = n;
  return p;
}

std::uint64_t at(std::uint64_t days_ago, std::uint64_t hour, std::uint64_t minute = 0) {
  return (kAnchorDay - days_ago) * kDayMs + hour * kHourMs + minute * 60'000;
}

struct Builder {
  std::vector<ThinEntry> entries;
  std::uint64_t next_seq = 1;
  HistoryCoordinate add(ThinKind kind, ActorId actor, std::uint64_t minted, std::uint8_t pg = 1,
                        std::uint8_t checkpoint = 0) {
    ThinEntry e;
    e.coordinate = {actor, next_seq++};
    e.page = page(pg);
    e.minted_at_ms = minted;
    e.kind = kind;
    e.checkpoint[0] = checkpoint;
    entries.push_back(e);
    return e.coordinate;
  }
  HistoryCoordinate rev(ActorId actor, std::uint64_t minted, std::uint8_t pg = 1) {
    return add(ThinKind::Revision, actor, minted, pg);
  }
};

using Coords = std::vector<HistoryCoordinate>;

TEST(ThinHistory, WorkedExamples) {
  struct Case {
    const char* what;
    std::function<Coords(Builder&)> build;  // fills the builder, returns the expected deletions
  };
  const Case cases[] = {
      {"day-5 bucket keeps 08:00 and 19:00",
       [](Builder& b) {
         b.rev(kA, at(0, 9));
         b.rev(kA, at(0, 17));
         b.rev(kA, at(1, 8));
         b.rev(kA, at(1, 12));
         b.rev(kA, at(1, 20));
         b.rev(kA, at(5, 8));
         auto ten = b.rev(kA, at(5, 10));
         auto one = b.rev(kA, at(5, 13));
         b.rev(kA, at(5, 19));
         return Coords{ten, one};
       }},
      {"B's only revision is its head",
       [](Builder& b) {
         b.rev(kA, at(0, 9));
         b.rev(kA, at(0, 17));
         b.rev(kA, at(5, 8));
         auto ten = b.rev(kA, at(5, 10));
         b.rev(kB, at(5, 11));
         auto one = b.rev(kA, at(5, 13));
         b.rev(kA, at(5, 19));
         return Coords{ten, one};
       }},
      {"week bucket keeps earliest and latest",
       [](Builder& b) {
         b.rev(kA, at(0, 12));
         static_assert((kAnchorDay - 44) % 7 == 0);
         Coords doomed;
         b.rev(kA, at(44, 1));
         doomed.push_back(b.rev(kA, at(43, 2)));
         doomed.push_back(b.rev(kA, at(42, 3)));
         doomed.push_back(b.rev(kA, at(41, 4)));
         doomed.push_back(b.rev(kA, at(40, 5)));
         b.rev(kA, at(40, 6));
         return doomed;
       }},
      {"forget deletes everything earlier of its page",
       [](Builder& b) {
         Coords doomed;
         doomed.push_back(b.rev(kA, at(60, 1)));
         doomed.push_back(b.rev(kB, at(4, 1)));
         doomed.push_back(b.add(ThinKind::Checkpoint, kA, at(3, 11), 1, 7));
         b.add(ThinKind::Forget, kA, at(3, 12));
         b.rev(kA, at(3, 13));
         b.rev(kA, at(0, 1));
         b.rev(kA, at(70, 1), 2);  // another page stays
         return doomed;
       }},
      {"superseded checkpoint goes even when young",
       [](Builder& b) {
         auto first = b.add(ThinKind::Checkpoint, kA, at(0, 1), 1, 5);
         b.add(ThinKind::Checkpoint, kA, at(0, 2), 1, 5);
         b.add(ThinKind::Checkpoint, kA, at(300, 2), 1, 6);  // never thinned by age
         b.add(ThinKind::Checkpoint, kA, at(0, 1), 2, 5);    // other page
         return Coords{first};
       }},
  };
  for (const Case& c : cases) {
    Builder b;
    Coords expected = c.build(b);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(thin_history(b.entries), expected) << c.what;
  }
}

TEST(ThinHistory, EdgeCases) {
  EXPECT_TRUE(thin_history({}).empty());
  {
    Builder b;
    b.rev(kA, at(100, 1));
    EXPECT_TRUE(thin_history(b.entries).empty());
  }
  {
    Builder b;  // all recent
    for (int h = 0; h < 10; ++h) b.rev(kA, at(h % 2, h));
    EXPECT_TRUE(thin_history(b.entries).empty());
  }
  {
    Builder b;  // a day bucket of two keeps both
    b.rev(kA, at(0, 1));
    b.rev(kA, at(6, 1));
    b.rev(kA, at(6, 2));
    EXPECT_TRUE(thin_history(b.entries).empty());
  }
  {
    Builder b;  // same minting time: the greater actor sorts later and closes the bucket
    b.rev(kB, at(0, 1));
    b.rev(kA, at(0, 2));
    b.rev(kA, at(6, 1));
    auto mid = b.rev(kA, at(6, 2));
    b.rev(kB, at(6, 2));
    EXPECT_EQ(thin_history(b.entries), (Coords{mid}));
  }
  {
    Builder b;  // a forget closing a bucket stays; the revisions before it go, the newest too
    b.rev(kA, at(0, 1));
    auto first = b.rev(kA, at(8, 1), 2);
    auto middle = b.rev(kA, at(8, 2), 2);
    auto newest = b.rev(kA, at(8, 3), 2);
    b.add(ThinKind::Forget, kA, at(8, 4), 2);
    b.rev(kA, at(0, 2), 2);
    EXPECT_EQ(thin_history(b.entries), (Coords{first, middle, newest}));
  }
  {
    Builder b;  // a newer bind moves the anchor and with it the buckets
    b.rev(kA, at(3, 1));
    b.rev(kA, at(3, 2));
    b.rev(kA, at(3, 3));
    b.rev(kA, at(3, 4));
    EXPECT_TRUE(thin_history(b.entries).empty());  // the anchor day: untouched, the last is the head
    b.add(ThinKind::Bind, kB, at(0, 0));
    const Coords thinned = thin_history(b.entries);
    EXPECT_EQ(thinned, (Coords{b.entries[1].coordinate, b.entries[2].coordinate}));
    // Stable: the same input gives the same answer, and the survivors lose nothing more.
    EXPECT_EQ(thin_history(b.entries), thinned);
    std::vector<ThinEntry> survivors;
    for (const ThinEntry& e : b.entries) {
      if (std::find(thinned.begin(), thinned.end(), e.coordinate) == thinned.end()) survivors.push_back(e);
    }
    EXPECT_TRUE(thin_history(survivors).empty());
  }
}

}  // namespace
}  // namespace tovel::sync_protocol
