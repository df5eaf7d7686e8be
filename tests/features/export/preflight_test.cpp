/*
 * Drives the export_preflight command through the app harness and checks both its reply and the
 * job it leaves behind. A successful reply carries a job id, and the tests pass that id to
 * ExportJobs: begin yields the export's title, with_snapshot exposes the images, embeds and fold
 * keys gathered for it. Just two jobs are kept, so the order of preflights inside a test matters.
 * The size limits are also checked directly through estimate_verdict and estimate_export, without
 * a vault.
 */
#include "features/export/preflight.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "features/export/commands.hpp"
#include "features/export/document.hpp"
#include "features/vaults/registry.hpp"
#include "harness/harness.hpp"
#include "kernel/config/config.hpp"
#include "kernel/store/cache_db.hpp"
#include "kernel/store/known_vault_cache.hpp"
#include "support/log_capture.hpp"

namespace tovel::exports {
namespace {

namespace fs = std::filesystem;

struct Vault {
  tovel::testing::Harness h;
  fs::path root;
  std::string id;
  Vault() {
    fs::create_directories(h.root() / "vault");
    auto vault = vaults::register_vault_folder(*h.app().states().get<AppState>(), h.root() / "vault", std::nullopt);
    // Throws because gtest's ASSERT macros cannot return from a constructor; the exception still
    // fails the test that is building the Vault.
    if (!vault) throw std::runtime_error(vault.error().message());
    id = vault->id;
    root = vault->path;
  }
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    // Binary mode keeps each newline one byte, so the file is exactly text.size() bytes and the
    // estimate can be computed from the string.
    std::ofstream(root / rel, std::ios::binary) << text;
  }
  // A file of `size` zero bytes that takes no disk space.
  void sparse(const std::string& rel, std::uintmax_t size) {
    // resize_file needs an existing file, so an empty one is created first. Unlike write, this
    // makes no parent folders.
    std::ofstream(root / rel, std::ios::binary).flush();
    fs::resize_file(root / rel, size);
  }
  tovel::testing::Reply preflight(const std::string& rel) {
    return h.invoke("export_preflight", Json{{"vaultId", id}, {"relPath", rel}});
  }
  ExportJobs& jobs() { return *h.app().states().get<ExportJobs>(); }
};

// The part of the estimate that does not depend on the note. It is measured from the real
// stylesheet and script, so editing either does not break the expected totals.
std::uint64_t fixed_part() { return build_export_stylesheet().size() + export_fold_script().size(); }

TEST(ExportPreflightTest, TheReplyCountsSmallImagesOnceAndListsLargeOnes) {
  Vault v;
  const std::string note = "![[small.png]]\n\n![[big.png]]\n\n![[small.png]]\n\n![[huge.png]]\n\n![[small.png]]\n";
  v.write("n.md", note);
  // Base64 turns 3 bytes into 4: 1,572,864 / 3 * 4 = 2,097,152, the largest encoded size here that
  // is still included. One byte more, as in big.png, starts another group and gives 2,097,156.
  v.sparse("small.png", 1'572'864);
  v.sparse("big.png", 1'572'865);
  // One byte past 39,321,600, which would encode to exactly 52,428,800. The image is listed like
  // big.png, but its snapshot entry holds TooLarge instead of loaded data.
  v.sparse("huge.png", 39'321'601);
  const auto reply = v.preflight("n.md");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const std::string job = reply.value["job"].get<std::string>();
  EXPECT_TRUE(std::regex_match(job, std::regex("[0-9a-f]{32}"))) << job;
  // Four bytes per note byte, plus small.png once despite its three embeds. The two listed images
  // add nothing, since they are not included by default.
  const std::uint64_t bytes = 4 * note.size() + fixed_part() + 2'097'152;
  const std::string expected =
      R"({"job":")" + job + R"(","estimate":{"bytes":)" + std::to_string(bytes) +
      R"(,"verdict":"ok"},"large_assets":[{"path":"big.png","size_bytes":1572865,"encoded_bytes":2097156,"included_by_default":false},{"path":"huge.png","size_bytes":39321601,"encoded_bytes":52428804,"included_by_default":false}],"capabilities":[{"id":"images","enabled_by_default":true,"options":[]},{"id":"diagrams","enabled_by_default":true,"options":[]},{"id":"code","enabled_by_default":true,"options":[]},{"id":"math","enabled_by_default":true,"options":[]},{"id":"fold-state","enabled_by_default":true,"options":[{"id":"export-fully-expanded","selected_by_default":false}]},{"id":"transclusions","enabled_by_default":true,"options":[]}]})";
  // Compares the whole serialized reply, so key order and the order of assets and capabilities are
  // part of the contract.
  EXPECT_EQ(reply.value.dump(), expected);
  const auto kinds = v.jobs().with_snapshot(job, [](ExportSnapshot& s) {
    return std::vector<ExportAsset::Kind>{s.images.at("small.png").kind, s.images.at("huge.png").kind};
  });
  ASSERT_TRUE(kinds);
  EXPECT_EQ(*kinds, (std::vector<ExportAsset::Kind>{ExportAsset::Kind::Loaded, ExportAsset::Kind::TooLarge}));
}

TEST(ExportPreflightTest, VerdictsAtTheirLimits) {
  // Both limits are inclusive: 20,971,520 is still ok and 52,428,800 still only warns.
  const std::pair<std::uint64_t, std::string_view> cases[] = {
      {20'971'520, "ok"}, {20'971'521, "warn"}, {52'428'800, "warn"}, {52'428'801, "refuse"}};
  for (const auto& [bytes, verdict] : cases) EXPECT_EQ(estimate_verdict(bytes), verdict) << bytes;
  std::map<std::string, ExportAsset> images{{"gone.png", ExportAsset::missing()}};
  // The sum must saturate. With the fourfold note weight, wrapping 64-bit arithmetic would end at
  // 6 and the verdict would be ok instead of refuse.
  const auto e = estimate_export(std::numeric_limits<std::uint64_t>::max() / 2, images, 10);
  EXPECT_EQ(e.bytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(e.verdict, "refuse");
  EXPECT_TRUE(e.large_assets.empty());
}

TEST(ExportPreflightTest, AnAbsentNoteIsAnEmptySnapshotTitledByItsPath) {
  Vault v;
  const auto reply = v.preflight("journal/2025-03-14.md");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value["estimate"]["bytes"].get<std::uint64_t>(), fixed_part());
  EXPECT_EQ(reply.value["large_assets"], Json::array());
  // The title is the file name without its folder and extension.
  const auto title = v.jobs().begin(reply.value["job"].get<std::string>());
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, "2025-03-14");
}

TEST(ExportPreflightTest, AnUnknownVaultFailsAndRegistersNothing) {
  Vault v;
  const auto first = v.preflight("a.md");
  ASSERT_TRUE(first.ok);
  const auto failed = v.h.invoke("export_preflight", Json{{"vaultId", "nope"}, {"relPath", "a.md"}});
  ASSERT_FALSE(failed.ok);
  EXPECT_NE(failed.value.dump().find("vault error: unknown vault: nope"), std::string::npos) << failed.value.dump();
  const auto second = v.preflight("b.md");
  ASSERT_TRUE(second.ok);
  // Had the failure registered a job, the first would have been pushed out.
  EXPECT_TRUE(v.jobs().begin(first.value["job"].get<std::string>()));
}

TEST(ExportPreflightTest, AnUnreadableFoldStateIsLoggedAndEveryBlockShowsOpen) {
  Vault v;
  v.write("f.md", "- a\n  - b\n");
  ASSERT_TRUE(v.preflight("f.md").ok);  // the vault's cache database exists from here on
  auto dropped = with_known_vault_cache(*v.h.app().states().get<CacheDb>(), *v.h.app().states().get<AppState>(), v.id,
                                        [](sqlite::Connection& conn) -> Result<void> {
                                          return conn.exec("DROP TABLE view_state");
                                        });
  ASSERT_TRUE(dropped) << dropped.error().message();
  tovel::testing::LogCapture logs;
  const auto reply = v.preflight("f.md");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(logs.count("the fold state was not read; the export shows every block open"), 1u) << logs.text();
  const auto keys = v.jobs().with_snapshot(reply.value["job"].get<std::string>(),
                                           [](ExportSnapshot& s) { return s.collapsed_keys.size(); });
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, 0u);
}

TEST(ExportPreflightTest, AThirdPreflightPushesTheFirstOut) {
  Vault v;
  std::vector<std::string> ids;
  // The same path is used three times, so this also shows that repeated preflights of one note
  // each get their own job.
  for (int i = 0; i < 3; ++i) ids.push_back(v.preflight("a.md").value["job"].get<std::string>());
  EXPECT_EQ(v.jobs().begin(ids[0]).error().message(), "this export has expired. Start the export again");
  EXPECT_TRUE(v.jobs().begin(ids[1]));
  EXPECT_TRUE(v.jobs().begin(ids[2]));
}

TEST(ExportPreflightTest, ImagesShownInsideAnEmbeddedNoteAreRead) {
  Vault v;
  v.write("Other.md", "- text\n- ![[pic.png]]\n");
  // The content is no valid image, yet Loaded is expected: reading an asset does not depend on
  // decoding it.
  v.write("pic.png", "not really a png");
  v.write("Host.md", "![[Other]]\n");
  const auto reply = v.preflight("Host.md");
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  const auto seen = v.jobs().with_snapshot(reply.value["job"].get<std::string>(), [](ExportSnapshot& s) {
    const auto it = s.images.find("pic.png");
    return std::make_pair(s.transclusions.size(), it != s.images.end() && it->second.kind == ExportAsset::Kind::Loaded);
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->first, 1u);
  EXPECT_TRUE(seen->second);
}

}  // namespace
}  // namespace tovel::exports
