// The incoming leg's closing steps run the late effects: an entry refused while the registry news
// was applied is tried again once a later entry of the same news freed its path.
#include <gtest/gtest.h>

#include "features/sync/db/registers.hpp"
#include "features/sync/db/registry_access.hpp"
#include "../incoming/incoming_rig.hpp"

namespace tovel::sync {
namespace {

using namespace test;

TEST(IncomingLateEffects, AnEntryRefusedForAPathThatLaterNewsFreedIsWrittenInTheSameLeg) {
  Reader b;
  Writer a{b.relay(), b.r.d.account.id, b.r.vault};
  const PageId p = page_id(0x81), q = page_id(0x82);
  // B holds q at a.md, a little newer than A's entry for p there and older than A's move of q.
  const PageRegister held{.clock = {1'001, 5}, .actor = 1, .deleted = false, .page = q, .path = "a.md"};
  const Bytes bytes = sync_protocol::encode_page_register(held);
  auto stored = b.r.sync.write(kLocal, [&](sqlite::Connection& conn) -> Result<void> {
    if (auto w = upsert_register_row(conn, held.path, bytes); !w) return w;
    return upsert_registry_row(conn, held.path, held.page);
  });
  ASSERT_TRUE(stored) << stored.error().message();
  // Not a first sync: the relay's first change is already known here, the registry news after it not.
  a.write(page_id(0x83), "x\n");
  b.set_registry_cursor(1);
  a.upload_registry({a.register_frame(1, p, "a.md"), a.register_frame(2, q, "b.md")});

  ASSERT_TRUE(b.round());
  auto p_path = path_for_page(b.r.sync, kLocal, p);
  auto q_path = path_for_page(b.r.sync, kLocal, q);
  ASSERT_TRUE(p_path && q_path);
  EXPECT_EQ(*q_path, std::optional<std::string>("b.md"));
  EXPECT_EQ(*p_path, std::optional<std::string>("a.md"));
  ASSERT_TRUE(b.seen);
  EXPECT_TRUE(b.seen->page_failures.empty());
}

}  // namespace
}  // namespace tovel::sync
