// Asset rows: the upsert through the one column list, strict decoding with its messages and
// incomplete groups, cause labels, and the order by revision.

#include "features/sync/db/asset_rows.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "asset_support.hpp"
#include "features/sync/db/asset_queries.hpp"
#include "support.hpp"

namespace tovel::sync_testing {
namespace {

using sync::AssetCause;
using sync::AssetRow;

// Checks how an asset row travels to its columns and back, and how two rows are ordered. Rows are
// stored through `apply_asset_scan` and read with `all_assets`; between the two, raw updates
// damage single columns to show which faults make a group absent and which fail the read. Counts
// taken over a separate raw connection look at the columns themselves, past the decoder. The
// ordering tests work mostly in memory, with one round trip for a counter that SQLite holds as a
// negative number.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// 2^63 is the first unsigned value that no longer fits a signed 64-bit integer, so it is stored as
// a negative number.
constexpr std::uint64_t kTop = std::uint64_t{1} << 63;

class AssetRowsTest : public SyncDbTest {
 protected:
  void store(const std::vector<AssetRow>& rows) {
    auto r = sync::apply_asset_scan(db_, vault_, rows);
    ASSERT_TRUE(r) << r.error().message();
  }
  // A failed read is recorded as a test failure and then yields an empty list, so callers check
  // the size before they index into it.
  std::vector<AssetRow> all() {
    auto rows = sync::all_assets(db_, vault_);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<AssetRow>{};
  }
  // Reads over its own connection and returns -1 if the statement cannot be prepared or run, a
  // value no real count can equal.
  std::int64_t count_where(const std::string& condition) {
    auto conn = open_raw(store_path());
    auto stmt = conn.prepare("SELECT COUNT(*) FROM sync_assets WHERE " + condition);
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->column_int(0);
  }
};

TEST(AssetColumns, TheColumnListNamesEveryColumnOnceInItsOrder) {
  std::string joined;
  // Joining the names with `, ` must reproduce the SQL column list exactly, so a column added,
  // dropped or moved in one of the two shows up here.
  for (std::string_view name : sync::kAssetColumnNames) joined += (joined.empty() ? "" : ", ") + std::string(name);
  EXPECT_EQ(joined, sync::ASSET_COLUMNS);
}

TEST(AssetCauses, LabelsAreExactAndUnknownWordsAreNoCause) {
  // Matching is exact: a different case, a trailing blank or an underscore in place of the hyphen
  // gives no cause. Known labels are also turned back into text below, which ties both directions
  // to the same words.
  const std::pair<std::string_view, std::optional<AssetCause>> cases[] = {
      {"too-large", AssetCause::TooLarge},
      {"path-too-long", AssetCause::PathTooLong},
      {"quota", AssetCause::Quota},
      {"transfer-failed", AssetCause::TransferFailed},
      {"Quota", std::nullopt},
      {"QUOTA", std::nullopt},
      {"quota ", std::nullopt},
      {"too_large", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [label, cause] : cases) {
    EXPECT_EQ(sync::asset_cause_from_label(label), cause) << label;
    if (cause) {
      EXPECT_EQ(sync::asset_cause_label(*cause), label);
    }
  }
}

TEST(AssetFieldChecks, EachFixedSizeValueIsLengthChecked) {
  const Bytes b15(15, 1), b16(16, 1), b23(23, 1), b24(24, 1), b31(31, 1), b32(32, 1), b33(33, 1);
  EXPECT_TRUE(sync::asset_id_from_blob(b16));
  EXPECT_TRUE(sync::hash_from_blob(b32));
  EXPECT_TRUE(sync::seal_from_blob(b16));
  EXPECT_TRUE(sync::nonce_from_blob(b24));
  // Reduces results of different value types to an optional error, so that they fit in one table.
  auto error_of = [](const auto& result) { return result ? std::optional<AppError>() : result.error(); };
  const std::pair<std::optional<AppError>, std::string> failures[] = {
      {error_of(sync::asset_id_from_blob(b15)), "corrupt asset id in sync.db"},
      {error_of(sync::hash_from_blob(b31)), "corrupt asset hash in sync.db"},
      {error_of(sync::hash_from_blob(b33)), "corrupt asset hash in sync.db"},
      {error_of(sync::seal_from_blob(b15)), "corrupt asset seal in sync.db"},
      {error_of(sync::nonce_from_blob(b23)), "corrupt asset nonce in sync.db"},
  };
  for (const auto& [error, text] : failures) {
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(*error, AppError::sync(text));
  }
}

TEST_F(AssetRowsTest, StoringAndDecodingGivesTheSameRow) {
  std::vector<AssetRow> rows;
  rows.push_back(full_asset_row(0x01, "assets/a.png"));
  // Dropping the register half also drops the blob and kept parts held inside it, while the local
  // half and the remaining fields stay.
  AssetRow no_register = full_asset_row(0x02, "assets/b.png");
  no_register.register_half.reset();
  rows.push_back(no_register);
  AssetRow bare = bare_asset_row(0x03, "assets/c.png");
  rows.push_back(bare);
  AssetRow no_blob = bare_asset_row(0x04, "assets/ünïcode.png");
  no_blob.register_half = register_at(1, 2, true);
  // Size and time of zero form a present local half; the round trip fails if zero is confused with
  // NULL.
  no_blob.local = sync::LocalHalf{0, 0, std::nullopt};
  no_blob.cause = AssetCause::Quota;
  rows.push_back(no_blob);
  // Unsigned values keep their 64 bits, including those stored as negative integers.
  AssetRow wide = full_asset_row(0x05, "assets/e.png");
  // As signed integers `kTop` is stored as the lowest value and `kMax` as -1. Both must come back
  // unchanged, and a negative column must not be taken for a missing one.
  wide.register_half->revision = {kTop, kMax};
  wide.register_half->reg_size = kMax;
  wide.register_half->blob->total_len = kTop;
  wide.register_half->kept->revision = {kMax, kTop};
  wide.local = sync::LocalHalf{kMax, kTop, std::nullopt};
  wide.materialised = sync::AssetRevision{kMax, kMax};
  wide.cause = AssetCause::PathTooLong;
  rows.push_back(wide);
  AssetRow too_large = full_asset_row(0x06, "assets/f.png");
  // The kept part is absent while the blob beside it is present, so the two groups must be stored
  // independently.
  too_large.register_half->kept.reset();
  too_large.cause = AssetCause::TooLarge;
  too_large.held_hash.reset();
  too_large.restore = false;
  rows.push_back(too_large);

  // Rows are written in reverse, so the expected ascending order has to come from the query.
  store({rows.rbegin(), rows.rend()});
  EXPECT_EQ(all(), rows);  // in asset id order
}

TEST_F(AssetRowsTest, AStoredRowIsOverwrittenInEveryColumn) {
  store({full_asset_row(0x01, "assets/a.png")});
  // The second row has the same asset id with almost everything unset, so an upsert that skipped
  // unset values would leave old data behind.
  const AssetRow bare = bare_asset_row(0x01, "assets/moved.png");
  store({bare});
  EXPECT_EQ(all(), std::vector<AssetRow>{bare});
  // Nothing of the old row survives, not even in columns a reader would ignore.
  EXPECT_EQ(count_where("rev_counter IS NULL AND rev_actor IS NULL AND reg_path IS NULL AND reg_hash IS NULL AND "
                        "reg_size IS NULL AND tombstone = 0 AND blob_seal IS NULL AND blob_total_len IS NULL AND "
                        "blob_nonce IS NULL AND local_size IS NULL AND local_mtime_ms IS NULL AND local_hash IS NULL "
                        "AND mat_counter IS NULL AND mat_actor IS NULL AND restore = 0 AND cause IS NULL AND "
                        "held_hash IS NULL AND kept_counter IS NULL AND kept_actor IS NULL AND kept_seal IS NULL AND "
                        "kept_total_len IS NULL AND kept_nonce IS NULL"),
            1);
}

TEST_F(AssetRowsTest, ARowWithoutARegisterHalfIsStoredWithItsGroupsNull) {
  AssetRow row = full_asset_row(0x01, "assets/a.png");
  row.register_half.reset();
  store({row});
  // `tombstone` becomes 0 instead of NULL, and the local hash must survive: clearing the register
  // half touches its own columns, those of the blob and those of the kept part, and no others.
  EXPECT_EQ(count_where("tombstone = 0 AND rev_counter IS NULL AND rev_actor IS NULL AND reg_path IS NULL AND "
                        "reg_hash IS NULL AND reg_size IS NULL AND blob_seal IS NULL AND blob_total_len IS NULL AND "
                        "blob_nonce IS NULL AND kept_counter IS NULL AND kept_actor IS NULL AND kept_seal IS NULL "
                        "AND kept_total_len IS NULL AND kept_nonce IS NULL AND local_hash IS NOT NULL"),
            1);
  auto rows = all();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].register_half);
}

TEST_F(AssetRowsTest, DecodingChecksFieldsInOrderAndReadsIncompleteGroupsAsAbsent) {
  struct Case {
    std::string name;
    std::string update;                        // applied to the stored full row
    std::function<void(AssetRow&)> expected;   // the change to the decoded row, when it decodes
    std::string error;                         // the Sync text, when it fails
  };
  auto absent_register = [](AssetRow& r) { r.register_half.reset(); };
  // Two hex digits make a byte, so 30, 46 and 62 digits give blobs of 15, 23 and 31 bytes, each
  // one short of its required length.
  const std::string short15 = "x'" + std::string(30, 'a') + "'";
  const std::string short23 = "x'" + std::string(46, 'b') + "'";
  const std::string short31 = "x'" + std::string(62, 'c') + "'";
  // A NULL in a required column makes its group absent, and blobs in an absent group are not
  // length-checked: with `kept_seal` NULL, a 23-byte `kept_nonce` does no harm. In a complete
  // group a wrong length fails the read. The cases with two faults pin the order of checks through
  // the message reported: register and local hashes come before the asset id, the asset id before
  // the held hash, blob seal before blob nonce, and blob nonce before kept seal.
  const Case cases[] = {
      {"no reg_size", "reg_size = NULL", absent_register, ""},
      {"no rev_counter", "rev_counter = NULL", absent_register, ""},
      {"no rev_actor", "rev_actor = NULL", absent_register, ""},
      {"no reg_path", "reg_path = NULL", absent_register, ""},
      {"no reg_hash", "reg_hash = NULL", absent_register, ""},
      {"no register half ignores its bad blob and kept columns",
       "reg_size = NULL, blob_seal = " + short15 + ", kept_nonce = " + short23, absent_register, ""},
      {"no blob nonce", "blob_nonce = NULL", [](AssetRow& r) { r.register_half->blob.reset(); }, ""},
      {"no blob length", "blob_total_len = NULL", [](AssetRow& r) { r.register_half->blob.reset(); }, ""},
      {"no blob seal beside a bad nonce", "blob_seal = NULL, blob_nonce = " + short23,
       [](AssetRow& r) { r.register_half->blob.reset(); }, ""},
      {"four kept columns", "kept_actor = NULL", [](AssetRow& r) { r.register_half->kept.reset(); }, ""},
      {"four kept columns beside a bad nonce", "kept_seal = NULL, kept_nonce = " + short23,
       [](AssetRow& r) { r.register_half->kept.reset(); }, ""},
      {"no local time", "local_mtime_ms = NULL", [](AssetRow& r) { r.local.reset(); }, ""},
      {"no local size beside a bad hash", "local_size = NULL, local_hash = " + short31,
       [](AssetRow& r) { r.local.reset(); }, ""},
      {"no local hash", "local_hash = NULL", [](AssetRow& r) { r.local->hash.reset(); }, ""},
      {"half a materialised revision", "mat_actor = NULL", [](AssetRow& r) { r.materialised.reset(); }, ""},
      {"no held hash", "held_hash = NULL", [](AssetRow& r) { r.held_hash.reset(); }, ""},
      {"cause quota", "cause = 'quota'", [](AssetRow& r) { r.cause = AssetCause::Quota; }, ""},
      {"cause Quota", "cause = 'Quota'", [](AssetRow& r) { r.cause.reset(); }, ""},
      {"unknown cause", "cause = 'stuck'", [](AssetRow& r) { r.cause.reset(); }, ""},
      {"tombstone 7", "tombstone = 7", [](AssetRow& r) { r.register_half->tombstone = true; }, ""},
      {"restore 0", "restore = 0", [](AssetRow& r) { r.restore = false; }, ""},
      {"restore -1", "restore = -1", [](AssetRow&) {}, ""},
      {"short reg_hash", "reg_hash = " + short31, nullptr, "corrupt asset hash in sync.db"},
      {"short blob seal", "blob_seal = " + short15, nullptr, "corrupt asset seal in sync.db"},
      {"short blob nonce", "blob_nonce = " + short23, nullptr, "corrupt asset nonce in sync.db"},
      {"short kept seal", "kept_seal = " + short15, nullptr, "corrupt asset seal in sync.db"},
      {"short kept nonce", "kept_nonce = " + short23, nullptr, "corrupt asset nonce in sync.db"},
      {"short local hash", "local_hash = " + short31, nullptr, "corrupt asset hash in sync.db"},
      {"short held hash", "held_hash = " + short31, nullptr, "corrupt asset hash in sync.db"},
      {"short asset", "asset = " + short15, nullptr, "corrupt asset id in sync.db"},
      {"short asset after a short reg_hash", "asset = " + short15 + ", reg_hash = " + short31, nullptr,
       "corrupt asset hash in sync.db"},
      {"short asset after a short local hash", "asset = " + short15 + ", local_hash = " + short31, nullptr,
       "corrupt asset hash in sync.db"},
      {"short asset before a short held hash", "asset = " + short15 + ", held_hash = " + short31, nullptr,
       "corrupt asset id in sync.db"},
      {"blob seal before blob nonce", "blob_seal = " + short15 + ", blob_nonce = " + short23, nullptr,
       "corrupt asset seal in sync.db"},
      {"blob nonce before kept seal", "blob_nonce = " + short23 + ", kept_seal = " + short15, nullptr,
       "corrupt asset nonce in sync.db"},
  };
  const AssetRow original = full_asset_row(0x01, "assets/a.png");
  for (const Case& c : cases) {
    exec_on(db_, vault_, "DELETE FROM sync_assets");
    // Each case starts from a freshly stored full row, so one case's damage cannot reach the next.
    store({original});
    exec_on(db_, vault_, "UPDATE sync_assets SET " + c.update);
    auto rows = sync::all_assets(db_, vault_);
    // A `std::function` made from `nullptr` tests false, which marks the case as one that must
    // fail.
    if (c.expected) {
      ASSERT_TRUE(rows) << c.name << ": " << rows.error().message();
      AssetRow expected = original;
      // Applies the described change to a copy of the original, so the comparison also shows that
      // the other fields were left alone.
      c.expected(expected);
      EXPECT_EQ(*rows, std::vector<AssetRow>{expected}) << c.name;
    } else {
      ASSERT_FALSE(rows) << c.name;
      EXPECT_EQ(rows.error(), AppError::sync(c.error)) << c.name << ": " << rows.error().message();
      EXPECT_EQ(count_where("1"), 1) << c.name << ": a reader never repairs";
    }
  }
}

// SQLite converts a value to the column's affinity when it can, so these are values that resist
// conversion: `'x12'` stays text in an integer column and 1.5 stays a real, where `'12'` would
// have become an integer. The cast of `x'ff'` does have type text but is not valid UTF-8, and it
// must be refused as well.
TEST_F(AssetRowsTest, AColumnOfTheWrongStorageTypeFailsTheRead) {
  // Each stays of its type in the column's affinity (the NOT NULL columns refuse NULL themselves).
  const std::string updates[] = {
      "path = x'61'",     "path = CAST(x'ff' AS TEXT)", "asset = 'text id'", "tombstone = 'yes'",
      "restore = x'01'",  "rev_counter = 'x12'",        "reg_hash = 'hash'", "cause = x'71'",
      "local_size = 1.5", "kept_nonce = 7",              "reg_path = x'70'",
  };
  for (const std::string& update : updates) {
    exec_on(db_, vault_, "DELETE FROM sync_assets");
    store({full_asset_row(0x01, "assets/a.png")});
    exec_on(db_, vault_, "UPDATE sync_assets SET " + update);
    auto rows = sync::all_assets(db_, vault_);
    ASSERT_FALSE(rows) << update;
    // A wrong storage type is reported as an `Io` error with the mismatch code, unlike a blob of
    // the wrong length, which gives a `Sync` error. NULL in an optional group is neither; it reads
    // as absent.
    EXPECT_TRUE(rows.error().is(AppError::Variant::Io)) << update << ": " << rows.error().message();
    EXPECT_EQ(sqlite::primary_code_of(rows.error()), sqlite::kMismatch) << update << ": " << rows.error().message();
  }
}

TEST(AssetOrder, RowsOrderByRegisterPresenceThenRevisionThenAssetId) {
  // Builds a row with the given id and revision; `nullopt` leaves the register half out.
  auto at = [](std::uint8_t fill, std::optional<std::pair<std::uint64_t, std::uint64_t>> rev) {
    AssetRow row = bare_asset_row(fill, "p");
    if (rev) row.register_half = register_at(rev->first, rev->second);
    return row;
  };
  struct Case {
    AssetRow low;
    AssetRow high;
    std::string name;
  };
  // Where revision or register presence should decide, the higher row never has the higher asset
  // id, so comparing ids first would be caught. No register half ranks even below (0, 0), so
  // absence must not be treated as a zero revision. With signed bytes 0x80 would be -128 and fall
  // below 0x7F; the 2^63 cases catch the same mistake in counter and actor.
  const Case cases[] = {
      {at(0x09, {{5, 9}}), at(0x01, {{5, 10}}), "actor decides within a counter"},
      {at(0x09, {{5, 10}}), at(0x01, {{6, 1}}), "counter before actor"},
      {at(0x09, {{5, 9}}), at(0x01, {{6, 1}}), "higher counter"},
      {at(0xFF, std::nullopt), at(0x01, {{5, 9}}), "no register half is below (5, 9)"},
      {at(0xFF, std::nullopt), at(0x01, {{0, 0}}), "no register half is below (0, 0)"},
      {at(0x01, std::nullopt), at(0x02, std::nullopt), "two without a register half by asset id"},
      {at(0x01, {{5, 9}}), at(0x02, {{5, 9}}), "equal revisions by asset id"},
      {at(0x7F, {{5, 9}}), at(0x80, {{5, 9}}), "asset id bytes are unsigned"},
      {at(0x01, {{1, 0}}), at(0x01, {{kTop, 0}}), "counter 2^63 is above 1"},
      {at(0x01, {{4, 1}}), at(0x01, {{4, kTop}}), "actor 2^63 is above 1"},
  };
  for (const Case& c : cases) {
    // Checking both directions and a row against itself shows that the comparison is consistent,
    // as sorting or picking a greatest row requires.
    EXPECT_EQ(sync::compare_asset_revisions(c.low, c.high), std::strong_ordering::less) << c.name;
    EXPECT_EQ(sync::compare_asset_revisions(c.high, c.low), std::strong_ordering::greater) << c.name;
    EXPECT_EQ(sync::compare_asset_revisions(c.low, c.low), std::strong_ordering::equal) << c.name;
  }
  // Asset ids differing only in a late byte still order by it.
  AssetRow a = at(0x01, {{5, 9}});
  AssetRow b = a;
  // Index 15 is the last byte of the 16-byte id, so a comparison that stops early would call the
  // two rows equal.
  b.asset[15] = 0x02;
  EXPECT_EQ(sync::compare_asset_revisions(a, b), std::strong_ordering::less);
}

TEST_F(AssetRowsTest, ACounterStoredNegativeReadsBackAboveOne) {
  // The large counter gets the lower asset id, so it comes first in the list and can rank higher
  // only through its revision.
  AssetRow big = bare_asset_row(0x01, "p");
  big.register_half = register_at(kTop, 1);
  AssetRow one = bare_asset_row(0x02, "p");
  one.register_half = register_at(1, 1);
  store({big, one});
  // Confirms that the sign really flipped in storage; without that the comparison below would
  // prove nothing about reading negative values back.
  EXPECT_EQ(count_where("rev_counter < 0"), 1);
  auto rows = all();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(sync::compare_asset_revisions(rows[0], rows[1]), std::strong_ordering::greater);
}

}  // namespace
}  // namespace tovel::sync_testing
