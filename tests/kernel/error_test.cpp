/*
 * Checks AppError, its variant table and CommandErrorSpec, the form it serialises to. The table
 * tests draw on every_variant(), which expands error_kinds.inc with sample() values in a full and
 * a sparse pass, then take the errors through to_spec(), writing and parsing, and compare what
 * comes back with the start. cases() holds exact expected texts for chosen errors. The remaining
 * tests build errors by hand and look at detail text, debug text, source chains, wrappers and
 * copying. The tests share no mutable state, so their order doesn't matter.
 */
#include "kernel/error/error.hpp"

#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kernel/error/command_error.hpp"

namespace tovel {
namespace {

using V = AppError::Variant;

// Field values for the sample errors built from the variant table: `full` fills every field (the
// widest numbers, texts that need escaping, present optionals), the sparse form leaves optionals out.
template <class T>
T sample(bool full);
template <>
Text sample<Text>(bool full) {
  // A quote, a backslash, a newline, a control byte, a slash and a non-ASCII letter each take a
  // different path through JSON escaping. The slash also ends the \x01 escape, which would swallow
  // a following hex digit. The sparse form is the empty text, which must stay distinct from an
  // absent OptText.
  return full ? "q\"\\\n\x01/ü" : "";
}
template <>
OptText sample<OptText>(bool full) {
  return full ? OptText("opt “x”") : std::nullopt;
}
template <>
std::uint64_t sample<std::uint64_t>(bool full) {
  // The largest value, 18446744073709551615, doesn't fit a signed 64-bit integer or a double
  // exactly, so a reader that goes through either one changes it and the round trip fails.
  return full ? UINT64_MAX : 0;
}
template <>
bool sample<bool>(bool full) {
  return full;
}
template <>
OptRootId sample<OptRootId>(bool full) {
  if (!full) return std::nullopt;
  RootId id{};
  // The bytes run 0xA0, 0xA1, 0xA2 and so on. As they all differ, a reversed, shifted or dropped
  // byte can't read back as the same id.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  return id;
}
template <>
WireSkew sample<WireSkew>(bool full) {
  // The members are relay, app and behind, in that order. With relay 7 against app 6 the app is
  // the one behind; without a relay number the side can't be told, so the sparse form pairs
  // nullopt with Unknown.
  return full ? WireSkew{7, 6, VersionBehind::App} : WireSkew{std::nullopt, 6, VersionBehind::Unknown};
}
template <>
ErrorBox sample<ErrorBox>(bool full) {
  // Both forms are valid sources for a wrapping variant. The full one is itself wrapped, so Traced
  // is also tried around another Traced, while the sparse one is a bare io error.
  return full ? AppError::traced("inner-trace", AppError::config("inner")) : AppError::io_errno(ENOENT);
}
template <>
VoiceReasonSpec sample<VoiceReasonSpec>(bool full) {
  // The plain reason carries just a number, which keeps the sparse form free of nested errors.
  if (!full) return VoiceReasonSpec::too_long(120);
  // A reason that wraps a serialised error that itself holds a reason.
  return VoiceReasonSpec::host_error(AppError::transcription_failed(VoiceReasonSpec::download_status(503)));
}
template <>
HistoryStore sample<HistoryStore>(bool full) {
  // For this and the other enum samples, the two passes pick two different enumerators. Others,
  // such as ReservedFolder::Assets and RelayAddressProblem::HttpsRequired, are reached through
  // cases() instead.
  return full ? HistoryStore::RevisionHistory : HistoryStore::SyncHistory;
}
template <>
ReopenStaleReason sample<ReopenStaleReason>(bool full) {
  return full ? ReopenStaleReason::OtherVault : ReopenStaleReason::Gone;
}
template <>
ReservedFolder sample<ReservedFolder>(bool full) {
  return full ? ReservedFolder::Templates : ReservedFolder::Journal;
}
template <>
RelayAddressProblem sample<RelayAddressProblem>(bool full) {
  return full ? RelayAddressProblem::Unusable : RelayAddressProblem::NotAUrl;
}
template <>
TransferAction sample<TransferAction>(bool full) {
  return full ? TransferAction::Recover : TransferAction::Export;
}

// One error of every variant, in declaration order.
std::vector<AppError> every_variant(bool full) {
  // The macros below turn each table row into one push_back, so the vector's order is the order of
  // the rows. A variant added to the table is picked up here without further edits, provided
  // sample() covers its field types.
  std::vector<AppError> out;
// Each field becomes one initialiser with a trailing comma, which a braced list accepts, so the
// values land in the struct's members in declaration order. A field type with no sample()
// specialisation fails to build, because the primary template is declared but never defined.
#define TOVEL_FIELD(Type, name) sample<Type>(full),
// Inside these macros V is the macro parameter, the row's variant name, and not the alias V
// declared above. The parameter s is the name of the AppError factory to call.
#define TOVEL_ERROR_UNIT(V, s, K, M) out.push_back(AppError::s());
#define TOVEL_ERROR_ACTION(V, s, K, A, M) out.push_back(AppError::s());
#define TOVEL_ERROR_TEXT(V, s, K, T, M) out.push_back(AppError::s(sample<Text>(full)));
// ENOENT gives the kind NotFound, while other io failures give Io. The two errno values are
// therefore what lets the full and sparse passes together reach both kinds.
#define TOVEL_ERROR_IO(V, s, M) out.push_back(AppError::s(IoError::from_errno(full ? EACCES : ENOENT)));
#define TOVEL_ERROR_STRUCT(V, s, K, M, FIELDS) out.push_back(AppError::s(err::V{FIELDS}));
#define TOVEL_ERROR_WRAP(V, s, M, FIELDS) out.push_back(AppError::s(err::V{FIELDS}));
#include "kernel/error/error_kinds.inc"
#undef TOVEL_ERROR_UNIT
#undef TOVEL_ERROR_ACTION
#undef TOVEL_ERROR_TEXT
#undef TOVEL_ERROR_IO
#undef TOVEL_ERROR_STRUCT
#undef TOVEL_ERROR_WRAP
#undef TOVEL_FIELD
  return out;
}

TEST(AppErrorTable, VariantsStandInTheirFixedOrder) {
  auto errors = every_variant(true);
  // Stops the test on a wrong count, since one missing or extra row would otherwise shift the
  // later positions and bury the cause under failures.
  ASSERT_EQ(errors.size(), AppError::kVariantCount);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(errors[i].variant()), i);
    // Names are collected in a set so that a duplicate shows: two variants with one name leave it
    // smaller than kVariantCount.
    names.insert(errors[i].variant_name());
  }
  EXPECT_EQ(names.size(), AppError::kVariantCount);
  struct Pos {
    V variant;
    std::size_t index;
  };
  // These positions are written out as literals on purpose. The loop above compares the table with
  // the enum, and would still pass if both shifted together. A new variant placed right after Io,
  // for example, would move VersionMismatch from 8 to 9 and fail here.
  for (auto [variant, index] : {Pos{V::Io, 0}, Pos{V::VersionMismatch, 8}, Pos{V::VaultAdoptable, 19},
                                Pos{V::RecordingInProgress, 20}, Pos{V::TranscriptionFailed, 31},
                                Pos{V::StartOverIncomplete, 70}, Pos{V::ReopenStale, 96},
                                Pos{V::ExportHasIrregularFile, 139}, Pos{V::CaptureFailed, 141},
                                Pos{V::Traced, 142}, Pos{V::LineageInResetWindow, 143}}) {
    EXPECT_EQ(static_cast<std::size_t>(variant), index) << AppError::variant_name(variant);
  }
}

// Every variant's serialised form fits its kind's fields, its kind name is the spec's, and the kind
// names cover exactly the 140 kinds.
TEST(AppErrorTable, EverySerialisedFormFitsItsKind) {
  // The set keeps views after the errors of each pass are destroyed, so this test relies on
  // kind_name() returning text that doesn't belong to the error.
  std::set<std::string_view> kinds;
  // Both passes are needed: absent optionals and present ones must each fit the schema, and some
  // kinds, such as NotFound, come from particular field values.
  for (bool full : {true, false}) {
    for (const AppError& e : every_variant(full)) {
      SCOPED_TRACE(e.debug());
      CommandErrorSpec spec = e.to_spec();
      EXPECT_TRUE(spec.matches_schema());
      // The kind name is worked out on two sides, by the error and by its spec, and the same goes
      // for the failure class. Comparing them keeps the two from drifting apart.
      EXPECT_EQ(spec.kind_name(), e.kind_name());
      EXPECT_EQ(spec.is_failure(), e.is_failure());
      kinds.insert(e.kind_name());
    }
  }
  // Variants and kinds don't pair off one to one. ResetWindowActive and MasterPasswordRejected
  // each come from more than one variant, Io yields either of two kinds, and Traced takes the kind
  // of its source. That is why this count differs from kVariantCount.
  EXPECT_EQ(kinds.size(), kSpecKindCount);
}

// Every variant's spec, written in each form, reads back as itself.
TEST(AppErrorTable, EverySpecReadsBackInEveryForm) {
  // Kinds whose flagged form must fail to parse. The check below works in both directions: a kind
  // listed here that starts to parse fails the test, and so does an unlisted kind that stops
  // parsing.
  const std::set<SpecKind> refuse_flagged = {SpecKind::ExportStoreUnchecked, SpecKind::ImportStoreUnchecked,
                                             SpecKind::PasswordChangeVaultUnchecked,
                                             SpecKind::PasswordChangeVaultUnreadable};
  std::set<SpecKind> seen;
  std::vector<AppError> errors = every_variant(true);
  // The range is a temporary vector, so its errors can be moved out instead of being deeply
  // copied.
  for (AppError& e : every_variant(false)) errors.push_back(std::move(e));
  for (const AppError& e : errors) {
    CommandErrorSpec spec = e.to_spec();
    SCOPED_TRACE(spec.serialize());
    seen.insert(spec.kind());

    auto direct = CommandErrorSpec::parse(spec.serialize());
    // This has to be an ASSERT, because the next line dereferences the result, which is undefined
    // when the parse failed. The later has_value() checks on value, members and positional stop
    // the test for the same reason.
    ASSERT_TRUE(direct.has_value()) << direct.error().message;
    EXPECT_EQ(*direct, spec);

    // Goes through a JSON value and its dump rather than the direct writer, so the two ways of
    // writing a spec are each held to the same result.
    auto value = CommandErrorSpec::parse(spec.serialize_value().dump());
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_EQ(*value, spec);

    std::string flagged;
    // The flagged form also carries the failure class, passed in by the caller. Where it parses,
    // the result must equal the spec that was written without the flag.
    serialize_command_error_spec(spec, spec.is_failure(), flagged);
    auto from_flagged = CommandErrorSpec::parse(flagged);
    EXPECT_EQ(from_flagged.has_value(), !refuse_flagged.contains(spec.kind()));
    if (from_flagged) {
      EXPECT_EQ(*from_flagged, spec);
    }

    // The array form, with the kind by index: the direct form's members in order.
    auto members = json::parse(spec.serialize());
    ASSERT_TRUE(members.has_value());
    json::Value array = json::Value::array({static_cast<std::uint64_t>(spec.kind())});
    // The values are pushed in the order they were written, without their keys, so the JSON object
    // must keep that order when iterated. For
    // {"kind":"ExportOverBudget","size_mib":300,"limit_mib":256} the array is the kind's index,
    // 300, 256. An object sorted by key would give 256 before 300, and the two numbers would read
    // back swapped.
    for (auto it = members->begin(); it != members->end(); ++it) {
      if (it.key() != "kind") array.push_back(it.value());
    }
    auto positional = CommandErrorSpec::deserialize(array);
    ASSERT_TRUE(positional.has_value()) << positional.error().message;
    EXPECT_EQ(*positional, spec);
  }
  // Without this count a kind that no sample reaches would go untested unnoticed.
  EXPECT_EQ(seen.size(), kSpecKindCount);
}

// One error with what its accessors must return. The message is the full sentence with any prefix,
// while spec is compared byte for byte.
struct Case {
  const char* what;
  AppError error;
  std::string_view kind;
  std::string message;
  bool failure;
  std::string spec;  // the direct form
};

// The rows favour the places where message and spec part ways. StaleWrite and RelayRefused keep
// their text out of the spec, RecoverySlotSetAside puts its whole message into detail, and
// CaptureFailed puts just the bare text there. VaultAdoptable names the vault in its message only
// when last_seen is present too, though the spec still carries the vault without it.
std::vector<Case> cases() {
  RootId id{};
  // Only the first and last bytes are set, which fixes the printed order: the hex text starts with
  // ab and ends with 01, and a reversed id would start with 01.
  id[0] = 0xAB;
  id[15] = 0x01;
  // ImageTooLarge keeps exact bytes in its message but whole MiB in its spec, rounded down:
  // 1048575 / 1048576 gives 0 and 10485760 / 1048576 gives 10. StartOverIncomplete appends its
  // source's message in brackets, "(config error: T)", but serialises its source's detail, "T". It
  // stays a failure even around NameEmpty, whereas TranscriptionFailed takes its class from its
  // reason: too_long is no failure, download_status is one.
  return {
      {"unit", AppError::recording_in_progress(), "RecordingInProgress", "a recording is already in progress", false,
       R"({"kind":"RecordingInProgress"})"},
      {"unit fault", AppError::attest_oversize(), "AttestOversize",
       "this device can no longer publish its sync check-in, because the account has outgrown the space the relay "
       "keeps for it. Your other devices will see this one as gone quiet",
       true, R"({"kind":"AttestOversize"})"},
      {"text with detail", AppError::sync("T"), "Sync", "sync error: T", true, R"({"kind":"Sync","detail":"T"})"},
      {"empty text keeps the prefix", AppError::sync(""), "Sync", "sync error: ", true,
       R"({"kind":"Sync","detail":""})"},
      {"text is the whole message", AppError::task_list_stale(""), "TaskListStale", "", false,
       R"({"kind":"TaskListStale"})"},
      {"text kept out of the spec", AppError::stale_write("a.md"), "StaleWrite",
       "file changed on disk since it was opened: a.md", false, R"({"kind":"StaleWrite"})"},
      {"slot set aside carries the whole message", AppError::recovery_slot_set_aside("T"), "RecoverySlotSetAside",
       "the recovery slot could not be read; it was set aside: T", true,
       R"({"kind":"RecoverySlotSetAside","detail":"the recovery slot could not be read; it was set aside: T"})"},
      {"capture failed", AppError::capture_failed("T"), "CaptureFailed", "recording couldn't start: T", true,
       R"({"kind":"CaptureFailed","detail":"T"})"},
      {"no capture device", AppError::no_capture_device("T"), "NoCaptureDevice", "T", false,
       R"({"kind":"NoCaptureDevice"})"},
      {"io not found", AppError::io(IoError::with_message(IoErrorKind::NotFound, "gone")), "NotFound",
       "io error: gone", true, R"({"kind":"NotFound","detail":"gone"})"},
      {"io other", AppError::io(IoError::with_message(IoErrorKind::PermissionDenied, "no")), "Io", "io error: no",
       true, R"({"kind":"Io","detail":"no"})"},
      {"trash", AppError::trash(IoError::with_message(IoErrorKind::NotFound, "x")), "Trash", "trash error: x", true,
       R"({"kind":"Trash","detail":"x"})"},
      {"relay move password", AppError::relay_move_password_rejected(), "MasterPasswordRejected",
       "that isn't this account's password. The account wasn't moved", false,
       R"({"kind":"MasterPasswordRejected","action":"move"})"},
      {"password change rejected", AppError::password_change_current_rejected(), "MasterPasswordRejected",
       "that isn't this account's current password. Check it, then try again", false,
       R"({"kind":"MasterPasswordRejected","action":"change_password"})"},
      {"move in reset window", AppError::relay_move_in_reset_window(), "ResetWindowActive",
       "this account's password was reset less than 24 hours ago; it cannot move to a new address until the "
       "window closes",
       false, R"({"kind":"ResetWindowActive","action":"move"})"},
      {"lineage in reset window", AppError::lineage_in_reset_window(), "ResetWindowActive",
       "this account's password was reset less than 24 hours ago, so this vault's synced copy can't be changed "
       "until 24 hours have passed",
       false, R"({"kind":"ResetWindowActive","action":"lineage"})"},
      {"suspended without sentence", AppError::account_suspended({}), "AccountSuspended",
       "this account is suspended. The relay's operator can restore it", false,
       R"({"kind":"AccountSuspended","reason":null})"},
      {"suspended with sentence", AppError::account_suspended({.sentence = "S"}), "AccountSuspended",
       "this account is suspended. The relay's operator can restore it: S", false,
       R"({"kind":"AccountSuspended","reason":"S"})"},
      {"relay refused", AppError::relay_refused({.sentence = "S"}), "RelayRefused", "S", false,
       R"({"kind":"RelayRefused"})"},
      {"version mismatch", AppError::version_mismatch({.skew = {3, 4, VersionBehind::Relay}, .message = "M"}),
       "VersionMismatch", "sync error: M", false, R"({"kind":"VersionMismatch","behind":"relay"})"},
      {"root mismatch", AppError::root_mismatch({.current = id, .epoch = 7, .successor = std::nullopt}),
       "RootMismatch", "this vault's synced copy has changed, so Tovel stopped before writing anything to it", false,
       R"({"kind":"RootMismatch","current":"ab000000000000000000000000000001","epoch":7,"successor":null})"},
      {"image too large rounds down", AppError::image_too_large({.max_bytes = 1048575}), "ImageTooLarge",
       "the image is over the 1048575-byte limit", false, R"({"kind":"ImageTooLarge","max_mib":0})"},
      {"image too large", AppError::image_too_large({.max_bytes = 10485760}), "ImageTooLarge",
       "the image is over the 10485760-byte limit", false, R"({"kind":"ImageTooLarge","max_mib":10})"},
      {"destination for recovery",
       AppError::destination_not_empty({.action = TransferAction::Recover, .folder = "/f"}), "DestinationNotEmpty",
       "sync error: recovery needs an empty folder, and this one already has files: /f", false,
       R"({"kind":"DestinationNotEmpty","action":"recover","folder":"/f"})"},
      {"relay address", AppError::relay_address_invalid({.reason = RelayAddressProblem::HttpsRequired}),
       "RelayAddressInvalid",
       "sync error: the relay address must start with https:// (http:// is only for a relay on this device)", false,
       R"({"kind":"RelayAddressInvalid","reason":"https_required"})"},
      {"lineage refused with empty code", AppError::lineage_refused({.code = ""}), "LineageRefused",
       "sync error: the relay turned down this change to the vault's synced copy, so nothing was changed (code: )",
       true, R"({"kind":"LineageRefused","code":""})"},
      {"export over budget", AppError::export_over_budget({.size_mib = 300, .limit_mib = 256}), "ExportOverBudget",
       "this export was refused: it would be 300 MiB, over the 256 MiB limit", false,
       R"({"kind":"ExportOverBudget","size_mib":300,"limit_mib":256})"},
      {"reopen stale", AppError::reopen_stale({.reason = ReopenStaleReason::AlreadyOpen}), "ReopenStale",
       "vault error: this vault has changed on this device since the list was shown, so nothing was opened. Check "
       "the list again (AlreadyOpen)",
       false, R"({"kind":"ReopenStale","reason":"already_open"})"},
      {"reserved folder", AppError::folder_name_reserved({.folder = ReservedFolder::Assets, .hidden = true}),
       "FolderNameReserved", "assets is a folder Tovel keeps at the top of the vault, so that name is taken", false,
       R"({"kind":"FolderNameReserved","folder":"assets","hidden":true})"},
      {"export store unchecked",
       AppError::export_store_unchecked({.store = HistoryStore::SyncHistory, .failure = "F"}), "ExportStoreUnchecked",
       "sync error: Tovel couldn't check this vault's sync history (F), and an export without it would look "
       "complete when it isn't. Nothing was exported; fix that and try again",
       true, R"({"kind":"ExportStoreUnchecked","store":"sync_history","detail":"F"})"},
      {"password change vault",
       AppError::password_change_vault_unreadable({.vault = "V", .failure = "F"}), "PasswordChangeVaultUnreadable",
       "sync error: Tovel couldn't read the sync data of the vault “V” (F). Nothing was changed; fix that and try "
       "again",
       true, R"({"kind":"PasswordChangeVaultUnreadable","vault":"V","detail":"F"})"},
      {"vault name taken", AppError::vault_name_taken({.name = "N", .free_name = std::nullopt, .closed = true}),
       "VaultNameTaken", "sync error: a vault named N on this device already has files or sync history", false,
       R"({"kind":"VaultNameTaken","name":"N","free_name":null,"closed":true})"},
      {"adoptable, both present",
       AppError::vault_adoptable({.vault = "Notes", .last_seen = "2024-05-01", .folder = "/v"}), "VaultAdoptable",
       "this folder is the vault “Notes”, which Tovel last saw at 2024-05-01: Tovel still holds its history and "
       "sync state. Keep them, or open /v as a new vault, which starts an empty history and leaves the old one "
       "where it is?",
       false, R"({"kind":"VaultAdoptable","vault":"Notes","last_seen":"2024-05-01","folder":"/v"})"},
      {"adoptable, last seen absent", AppError::vault_adoptable({.vault = "Notes", .folder = "/v"}), "VaultAdoptable",
       "this folder is a vault that was closed on this device: Tovel still holds its history and sync state. Keep "
       "them, or open /v as a new vault, which starts an empty history and leaves the old one where it is?",
       false, R"({"kind":"VaultAdoptable","vault":"Notes","last_seen":null,"folder":"/v"})"},
      {"transcription too long", AppError::transcription_failed(VoiceReasonSpec::too_long(90)), "TranscriptionFailed",
       "this recording is longer than 90 minutes", false,
       R"({"kind":"TranscriptionFailed","reason_spec":{"kind":"too_long","minutes":90,"failure":false}})"},
      {"transcription download status", AppError::transcription_failed(VoiceReasonSpec::download_status(404)),
       "TranscriptionFailed", "the download server answered with an error (HTTP 404)", true,
       R"({"kind":"TranscriptionFailed","reason_spec":{"kind":"download_status","status":404,"failure":true}})"},
      {"transcription host error",
       AppError::transcription_failed(VoiceReasonSpec::host_error(AppError::stale_write("x"))), "TranscriptionFailed",
       "StaleWrite", false,
       R"({"kind":"TranscriptionFailed","reason_spec":{"kind":"host_error","error":{"kind":"StaleWrite"},"failure":false}})"},
      {"traced twice", AppError::traced("outer", AppError::traced("inner", AppError::sync("T"))), "Sync",
       "sync error: T", true, R"({"kind":"Sync","detail":"T"})"},
      {"start over incomplete",
       AppError::start_over_incomplete(AppError::traced("t", AppError::config("T"))), "StartOverIncomplete",
       "Start sync over didn't finish, and sync data for one or more of your vaults was already cleared. Run Start "
       "sync over again to finish it before signing in. (config error: T)",
       true, R"({"kind":"StartOverIncomplete","detail":"T"})"},
      {"start over incomplete around a refusal", AppError::start_over_incomplete(AppError::name_empty()),
       "StartOverIncomplete",
       "Start sync over didn't finish, and sync data for one or more of your vaults was already cleared. Run Start "
       "sync over again to finish it before signing in. (the name is empty)",
       true, R"({"kind":"StartOverIncomplete","detail":"the name is empty"})"},
  };
}

TEST(AppError, MessageKindClassAndSerialisedForm) {
  for (const Case& c : cases()) {
    // The rows share one loop body, so this label is what tells which row failed.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.kind_name(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.is_failure(), c.failure);
    // An exact text comparison makes member order, the lack of spaces and the explicit null for an
    // absent optional part of the expected result, which a comparison of parsed values would let
    // slip.
    EXPECT_EQ(c.error.to_spec().serialize(), c.spec);
  }
}

TEST(AppError, OsErrorMessagesEndWithTheErrorNumber) {
  AppError e = AppError::io_errno(ENOENT);
  EXPECT_EQ(e.kind_name(), "NotFound");
  // The words are the C library's text for ENOENT and the 2 is its errno value, so this
  // expectation depends on the platform and on its untranslated messages.
  EXPECT_EQ(e.message(), "io error: No such file or directory (os error 2)");
  // Here the error comes from a std::error_code instead of a raw errno, and must still be
  // recognised as a full disk. Its kind is Io, as being full has no kind of its own.
  AppError full = AppError::io(std::make_error_code(std::errc::no_space_on_device));
  EXPECT_EQ(full.kind_name(), "Io");
  EXPECT_TRUE(full.io_error()->is_storage_full());
  EXPECT_TRUE(full.is_failure());
}

// detail() gives the bare text without the message's prefix, so sync-style "vault error: " never
// shows up in it. A variant that holds no text, such as NoRecording, answers with its whole
// message, and Traced passes the question on to its source.
TEST(AppError, DetailText) {
  struct Row {
    AppError error;
    std::string detail;
  };
  for (const Row& r : std::vector<Row>{
           {AppError::vault("T"), "T"},
           {AppError::capture_failed("T"), "T"},
           {AppError::version_mismatch({.message = "M"}), "M"},
           {AppError::trash(IoError::with_message(IoErrorKind::Other, "x")), "x"},
           {AppError::traced("t", AppError::clipper("T")), "T"},
           {AppError::no_recording(), "no recording is in progress"},
           {AppError::recovery_slot_set_aside("T"), "the recovery slot could not be read; it was set aside: T"},
       }) {
    EXPECT_EQ(r.error.detail(), r.detail) << r.error.debug();
  }
}

TEST(AppError, ChainWalksThroughWrappersToTheIoError) {
  IoError full = IoError::from_errno(ENOSPC);
  AppError e = AppError::start_over_incomplete(AppError::traced("t", AppError::io(full)));
  auto chain = e.chain();
  // The links are StartOverIncomplete, Traced, Io and finally the IoError itself, outermost first.
  // The size is asserted before the chain is indexed.
  ASSERT_EQ(chain.size(), 4u);
  // A link points at the error itself and not at a copy, so the chain is usable only while e is
  // alive.
  EXPECT_EQ(chain[0].app, &e);
  EXPECT_EQ(chain[1].app->variant(), V::Traced);
  EXPECT_EQ(chain[2].app->variant(), V::Io);
  ASSERT_NE(chain[3].io, nullptr);
  EXPECT_EQ(chain[3].message(), full.message);
  ASSERT_NE(e.find_io_error(), nullptr);
  EXPECT_TRUE(e.find_io_error()->is_storage_full());

  // A text variant has nothing beneath it: source() is empty and find_io_error() returns null,
  // which callers must check before using the pointer.
  EXPECT_FALSE(AppError::sync("x").source().has_value());
  EXPECT_EQ(AppError::sync("x").find_io_error(), nullptr);

  // SQLite's result code 11 means a corrupt database. Its message has no "(os error N)" ending,
  // because the code isn't an errno.
  AppError db = AppError::io(IoError::sqlite(11, "database disk image is malformed"));
  EXPECT_TRUE(db.find_io_error()->is_database_corrupt());
  EXPECT_EQ(db.message(), "io error: database disk image is malformed");
}

TEST(AppError, IoWrappersAreLinksOfTheChainFoundByType) {
  const AppError full = AppError::io(IoError::sqlite(13, "database or disk is full"));
  // Each layer is built from a const error, so full and reseed keep their values and can be
  // compared with what is found inside damage further down.
  const AppError reseed = AppError::io(IoError::wrapping(IoWrapKind::ReseedRequired, full));
  const AppError damage = AppError::io(IoError::wrapping(IoWrapKind::StoreDamage, reseed));

  // damage -> its wrapper -> reseed -> its wrapper -> full -> the SQLite failure.
  auto chain = damage.chain();
  ASSERT_EQ(chain.size(), 6u);
  ASSERT_NE(chain[1].io, nullptr);
  EXPECT_EQ(chain[1].io->wrap, IoWrapKind::StoreDamage);
  // Compares addresses: find_wrapped() returns the error inside the wrapper, the very object the
  // chain lists next, and not the wrapper itself.
  EXPECT_EQ(chain[2].app, damage.find_wrapped(IoWrapKind::StoreDamage));
  EXPECT_EQ(*chain[2].app, reseed);
  EXPECT_EQ(chain[3].io->wrap, IoWrapKind::ReseedRequired);
  EXPECT_EQ(*damage.find_wrapped(IoWrapKind::ReseedRequired), full);
  // The search only goes inwards. StoreDamage was put around reseed, so looking from reseed can't
  // find it.
  EXPECT_EQ(reseed.find_wrapped(IoWrapKind::StoreDamage), nullptr);
  // The failure itself is what find_io_error answers, not a wrapper.
  ASSERT_NE(damage.find_io_error(), nullptr);
  EXPECT_EQ(damage.find_io_error()->sqlite_code, 13);

  EXPECT_EQ(reseed.message(),
            "io error: this vault's sync data can't be used. Rebuild sync state: io error: database or disk is full");
  // StoreDamage adds no sentence of its own, so the outer message is just one more "io error: "
  // before the inner one. ReseedRequired does add one, as the text above shows.
  EXPECT_EQ(damage.message(), "io error: " + reseed.message());
  EXPECT_EQ(damage.debug(), "Io(StoreDamage(Io(ReseedRequired(" + full.debug() + "))))");
  // A text that merely reads like a wrapper is not one.
  const AppError lookalike = AppError::io(IoError::with_message(IoErrorKind::Other, reseed.message()));
  // The message is identical, yet the wrapper is looked up by its kind and equality covers more
  // than the text, so neither check may treat this error as the real thing.
  EXPECT_EQ(lookalike.find_wrapped(IoWrapKind::ReseedRequired), nullptr);
  EXPECT_NE(lookalike, reseed);
}

TEST(AppError, WrappersAreLookedThrough) {
  AppError e = AppError::traced("a", AppError::traced("b", AppError::stale_write("x")));
  // is() looks past both Traced layers, whereas variant() reports the outermost one. Code that
  // branches on variant() must therefore allow for Traced.
  EXPECT_TRUE(e.is(V::StaleWrite));
  EXPECT_EQ(e.variant(), V::Traced);
  // With nested traces the outermost id wins: "a", not "b". An error without a trace gives a null
  // pointer, so the result needs a check before it is dereferenced.
  EXPECT_EQ(*e.trace_id(), "a");
  EXPECT_EQ(e.innermost().variant(), V::StaleWrite);
  EXPECT_FALSE(e.is_failure());
  EXPECT_EQ(AppError::sync("x").trace_id(), nullptr);
}

TEST(AppError, DebugForm) {
  struct Row {
    AppError error;
    std::string debug;
  };
  // Text is quoted and escaped, so the newline in the second row prints as \n and the output stays
  // on one line. An absent optional prints as None and a present one as Some("V"). In
  // export_over_budget({1, 2}) the values go by position: size_mib is 1 and limit_mib is 2.
  for (const Row& r : std::vector<Row>{
           {AppError::name_empty(), "NameEmpty"},
           {AppError::sync("a\"b\n"), R"(Sync("a\"b\n"))"},
           {AppError::vault_name_taken({.name = "N", .closed = false}),
            R"(VaultNameTaken { name: "N", free_name: None, closed: false })"},
           {AppError::vault_adoptable({.vault = "V", .folder = "/f"}),
            R"(VaultAdoptable { vault: Some("V"), last_seen: None, folder: "/f" })"},
           {AppError::reopen_stale({.reason = ReopenStaleReason::Gone}), "ReopenStale { reason: Gone }"},
           {AppError::traced("t", AppError::no_recording()), R"(Traced { trace_id: "t", source: NoRecording })"},
           {AppError::transcription_failed(VoiceReasonSpec::host_error(AppError::export_over_budget({1, 2}))),
            "TranscriptionFailed(HostError { error: ExportOverBudget { size_mib: 1, limit_mib: 2 } })"},
           {AppError::version_mismatch({.skew = {std::nullopt, 2, VersionBehind::App}, .message = "m"}),
            R"(VersionMismatch { skew: WireSkew { relay: None, app: 2, behind: App }, message: "m" })"},
       }) {
    EXPECT_EQ(r.error.debug(), r.debug);
  }
}

TEST(AppError, CopiesAreDeepAndCompareByValue) {
  for (const AppError& e : every_variant(true)) {
    // The full samples matter here, since they include errors that hold other errors, where
    // copying has to duplicate the inner one too.
    AppError copy = e;
    EXPECT_EQ(copy, e) << e.debug();
    AppError moved = std::move(copy);
    EXPECT_EQ(moved, e);
    EXPECT_EQ(moved.message(), e.message());
  }
  AppError a = AppError::start_over_incomplete(AppError::sync("x"));
  AppError b = a;
  // Assigning to b must leave a's nested error alone. If the copies shared it, a could end up
  // reading "y".
  b = AppError::start_over_incomplete(AppError::sync("y"));
  EXPECT_NE(a, b);
  // The last 15 characters are exactly "(sync error: x)": 13 for the inner message and 2 for the
  // brackets.
  EXPECT_EQ(a.message().substr(a.message().size() - 15), "(sync error: x)");
}

}  // namespace
}  // namespace tovel
