/*
 * Pins the JSON form of errors in both directions: how errors, specs and voice reasons are
 * written, and which texts the readers accept. The same error has two written forms, because JSON
 * values sort their keys while the direct text keeps a fixed member order with the kind first.
 * Errors can nest, since a trace wraps an error and a transcription failure holds a reason that
 * may hold another error, so several tests follow a property through the layers. The readers are
 * tested with tables in which a leading "!" marks a refusal.
 */
#include "kernel/error/command_error.hpp"

#include <cerrno>
#include <set>

#include <gtest/gtest.h>

namespace tovel {
namespace {

using json::ReadErrorKind;

TEST(CommandError, FailedCommandReply) {
  // nlohmann::json stores object keys sorted, which gives the order failure, kind, message, spec,
  // trace_id. Without a trace wrapper the id is written as null and not left out.
  nlohmann::json reply = command_error_to_json(AppError::recording_in_progress());
  EXPECT_EQ(reply.dump(),
            R"({"failure":false,"kind":"RecordingInProgress","message":"a recording is already in progress",)"
            R"("spec":{"kind":"RecordingInProgress"},"trace_id":null})");

  // With nested traces the outermost id is reported, while kind, message and spec come from the
  // innermost error.
  nlohmann::json traced =
      command_error_to_json(AppError::traced("outer", AppError::traced("inner", AppError::folder_fixed())));
  EXPECT_EQ(traced.dump(),
            R"({"failure":false,"kind":"FolderFixed","message":"this folder stays where it is",)"
            R"("spec":{"kind":"FolderFixed"},"trace_id":"outer"})");

  // A wrapped fault, and a spec whose keys sort around "kind".
  nlohmann::json over = command_error_to_json(
      AppError::traced("t", AppError::export_over_budget({.size_mib = 900, .limit_mib = 500})));
  EXPECT_EQ(over["spec"].dump(), R"({"kind":"ExportOverBudget","limit_mib":500,"size_mib":900})");
  EXPECT_EQ(over["kind"], over["spec"]["kind"]);
}

TEST(CommandError, TextForms) {
  CommandErrorSpec spec = AppError::export_over_budget({.size_mib = 900, .limit_mib = 500}).to_spec();
  // The direct form puts size_mib before limit_mib, the reverse of the sorted form above, so the
  // two texts cannot be compared as strings.
  EXPECT_EQ(spec.serialize(), R"({"kind":"ExportOverBudget","size_mib":900,"limit_mib":500})");
  std::string flagged;
  // The failure member comes last, and its value is the argument passed in. The writer puts its
  // result in the caller's string.
  serialize_command_error_spec(spec, spec.is_failure(), flagged);
  EXPECT_EQ(flagged, R"({"kind":"ExportOverBudget","size_mib":900,"limit_mib":500,"failure":false})");
  std::string unit;
  // A spec without fields still needs correct commas: the kind is followed directly by the flag.
  serialize_command_error_spec(CommandErrorSpec(SpecKind::Offline), false, unit);
  EXPECT_EQ(unit, R"({"kind":"Offline","failure":false})");

  CommandError ce = CommandError::from_app_error(AppError::traced("t1", AppError::config("bad\ttoml\x01")));
  EXPECT_EQ(ce.serialize(),
            R"({"kind":"Config","message":"config error: bad\ttoml\u0001","trace_id":"t1","failure":true,)"
            R"("spec":{"kind":"Config","detail":"bad\ttoml\u0001"}})");
}

TEST(CommandError, OutgoingTextIsValidUtf8) {
  // Byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, whose encoding is the three bytes
  // EF BF BD, and the rest of the path is kept.
  AppError e = AppError::invalid_path(std::string("/notes/\xff.md"));
  EXPECT_EQ(e.to_spec().serialize(), "{\"kind\":\"InvalidPath\",\"detail\":\"/notes/\xEF\xBF\xBD.md\"}");
  // By default dump() throws on invalid UTF-8, so the replacement has to happen before the text is
  // stored in the value.
  EXPECT_NO_THROW((void)command_error_to_json(e).dump());
}

TEST(CommandError, NestedSpecsCarryNoFailureMemberButReasonsDo) {
  // Two layers: the inner failure says the helper stopped, and the outer one wraps that whole
  // error as a host_error reason.
  AppError inner = AppError::transcription_failed(VoiceReasonSpec::unit(VoiceReasonSpec::Kind::HelperStopped));
  AppError outer = AppError::transcription_failed(VoiceReasonSpec::host_error(inner));
  // The flag appears twice, once at the end of each reason_spec object, and never beside a spec's
  // own members. Writing it at the spec level would change the stored form.
  EXPECT_EQ(outer.to_spec().serialize(),
            R"({"kind":"TranscriptionFailed","reason_spec":{"kind":"host_error","error":)"
            R"({"kind":"TranscriptionFailed","reason_spec":{"kind":"helper_stopped","failure":true}},)"
            R"("failure":true}})");
  // The same tree as a JSON value: the members are identical and just their order changes, so
  // "error" and "failure" now come before "kind".
  EXPECT_EQ(outer.to_spec().serialize_value().dump(),
            R"({"kind":"TranscriptionFailed","reason_spec":{"error":)"
            R"({"kind":"TranscriptionFailed","reason_spec":{"failure":true,"kind":"helper_stopped"}},)"
            R"("failure":true,"kind":"host_error"}})");
}

TEST(CommandError, TranscriptionFailureClassFollowsTheWrappedError) {
  // Wraps an error as the host_error reason of a transcription failure, so each check below asks
  // for the class of the wrapper and not of the error itself.
  auto host = [](const AppError& e) { return AppError::transcription_failed(VoiceReasonSpec::host_error(e)); };
  EXPECT_TRUE(host(AppError::io_errno(EACCES)).is_failure());
  EXPECT_FALSE(host(AppError::stale_write("x")).is_failure());
  EXPECT_TRUE(host(AppError::transcription_failed(VoiceReasonSpec::unit(VoiceReasonSpec::Kind::HelperStopped)))
                  .is_failure());
  // Two wrappers around an unknown model: the question passes through both and ends at the
  // innermost reason, which is not a failure.
  EXPECT_FALSE(host(host(AppError::transcription_failed(
                           VoiceReasonSpec::with_text(VoiceReasonSpec::Kind::UnknownModel, "base"))))
                   .is_failure());
}

// Reading: one row per input, with the kind read or the failure expected.
struct ReadCase {
  const char* input;
  std::string expect;  // the direct form read back, or "!" + a part of the failure message
  // Consulted just for rows that expect a refusal, so rows that read successfully leave the
  // default in place.
  ReadErrorKind error_kind = ReadErrorKind::Syntax;
};

// The tag may be a name or an index: 16 reads as ExportOverBudget, 139 is the last valid index and
// 140 is refused. Names are case-sensitive. The tag may stand anywhere in an object, and members
// the variant does not know are skipped. In the array form the tag comes first and fields go by
// position, so nothing may be left out: VaultAdoptable needs all three values even when two are
// null.
TEST(CommandErrorSpecReader, Cases) {
  // Optional fields read as null when absent, as with successor, but a missing required field is
  // an error. Some variants accept a second name for detail, such as "source" in
  // StartOverIncomplete, and giving both names counts as a duplicate. Unsigned 64-bit fields take
  // 18446744073709551615; one more no longer fits an integer, is parsed as floating point and is
  // refused, as is 1.0. A plain enum value may also be written as an object with a single key
  // whose value is null or {}.
  const std::vector<ReadCase> cases = {
      // the tag
      {R"({"kind":16,"size_mib":1,"limit_mib":2})", R"({"kind":"ExportOverBudget","size_mib":1,"limit_mib":2})"},
      {R"({"kind":139,"reason":"gone"})", R"({"kind":"ReopenStale","reason":"gone"})"},
      {R"({"kind":140})", "!variant index 0 <= i < 140", ReadErrorKind::InvalidValue},
      {R"({"kind":-1})", "!expected variant identifier", ReadErrorKind::InvalidType},
      {R"({"kind":1.5})", "!expected variant identifier", ReadErrorKind::InvalidType},
      {R"({"kind":null})", "!expected variant identifier", ReadErrorKind::InvalidType},
      {R"({"kind":true})", "!expected variant identifier", ReadErrorKind::InvalidType},
      {R"({"kind":"notfound"})", "!unknown variant `notfound`, expected one of `NotFound`, `Io`",
       ReadErrorKind::UnknownVariant},
      {R"({"kind":"Offline","kind":"Offline"})", "!duplicate field `kind`", ReadErrorKind::DuplicateField},
      {R"({"detail":"x"})", "!missing field `kind`", ReadErrorKind::MissingField},
      {R"("Offline")", "!expected internally tagged enum CommandErrorSpec", ReadErrorKind::InvalidType},
      {R"(["Offline"])", R"({"kind":"Offline"})"},
      {R"(["Offline",1])", "!invalid length", ReadErrorKind::InvalidLength},
      {R"([])", "!missing field `kind`", ReadErrorKind::MissingField},
      {R"({"failure":true,"x":[1,{"y":2}],"kind":"NameEmpty"})", R"({"kind":"NameEmpty"})"},
      {R"({"detail":"d","kind":"Sync"})", R"({"kind":"Sync","detail":"d"})"},
      // fields
      {R"({"kind":"NotFound"})", "!missing field `detail`", ReadErrorKind::MissingField},
      {R"({"kind":"NotFound","detail":""})", R"({"kind":"NotFound","detail":""})"},
      {R"({"kind":"VaultNameTaken"})", "!missing field `name`", ReadErrorKind::MissingField},
      {R"({"kind":"VaultNameTaken","closed":false,"name":"N"})",
       R"({"kind":"VaultNameTaken","name":"N","free_name":null,"closed":false})"},
      {R"({"kind":"RootMismatch","epoch":3})", R"({"kind":"RootMismatch","current":null,"epoch":3,"successor":null})"},
      {R"({"kind":"RootMismatch","current":"ab"})", "!missing field `epoch`", ReadErrorKind::MissingField},
      {R"({"kind":"ExportOverBudget","limit_mib":500,"size_mib":900})",
       R"({"kind":"ExportOverBudget","size_mib":900,"limit_mib":500})"},
      {R"({"kind":"ExportStoreUnchecked","store":"sync_history","detail":"d","failure":true})",
       "!duplicate field `detail`", ReadErrorKind::DuplicateField},
      {R"({"kind":"ImportStoreUnchecked","failure":true,"detail":"d","folder":"f"})", "!invalid type: boolean `true`",
       ReadErrorKind::InvalidType},
      {R"({"kind":"PasswordChangeVaultUnchecked","vault":"v","failure":"f"})",
       R"({"kind":"PasswordChangeVaultUnchecked","vault":"v","detail":"f"})"},
      {R"({"kind":"StartOverIncomplete","source":"s"})", R"({"kind":"StartOverIncomplete","detail":"s"})"},
      {R"({"kind":"StartOverIncomplete","source":"s","detail":"d"})", "!duplicate field `detail`",
       ReadErrorKind::DuplicateField},
      {R"({"kind":"KitGenerationStale","current":18446744073709551615})",
       R"({"kind":"KitGenerationStale","current":18446744073709551615})"},
      {R"({"kind":"KitGenerationStale","current":18446744073709551616})", "!invalid type: floating point",
       ReadErrorKind::InvalidType},
      {R"({"kind":"KitGenerationStale","current":-1})", "!invalid value: integer `-1`", ReadErrorKind::InvalidValue},
      {R"({"kind":"KitGenerationStale","current":1.0})", "!invalid type: floating point", ReadErrorKind::InvalidType},
      {R"({"kind":"KitGenerationStale","current":1e2})", "!invalid type", ReadErrorKind::InvalidType},
      {R"({"kind":"PasswordTooLong","max_bytes":"5"})", "!invalid type: string", ReadErrorKind::InvalidType},
      {R"({"kind":"FolderNameReserved","folder":"journal","hidden":"true"})", "!invalid type: string",
       ReadErrorKind::InvalidType},
      {R"({"kind":"FolderNameReserved","folder":"Journal","hidden":true})",
       "!unknown variant `Journal`, expected one of `journal`, `assets`, `templates`", ReadErrorKind::UnknownVariant},
      {R"({"kind":"ReopenStale","reason":{"gone":null}})", R"({"kind":"ReopenStale","reason":"gone"})"},
      {R"({"kind":"ReopenStale","reason":{"gone":{}}})", R"({"kind":"ReopenStale","reason":"gone"})"},
      {R"({"kind":"ReopenStale","reason":{}})", "!invalid value", ReadErrorKind::InvalidValue},
      {R"({"kind":"ReopenStale","reason":{"gone":null,"unreadable":null}})", "!invalid value",
       ReadErrorKind::InvalidValue},
      {R"({"kind":"ReopenStale","reason":{"gone":1}})", "!invalid type", ReadErrorKind::InvalidType},
      {R"({"kind":"ReopenStale","reason":{"went":null}})", "!unknown variant `went`", ReadErrorKind::UnknownVariant},
      {R"({"kind":"ReopenStale","reason":3})", "!invalid type", ReadErrorKind::InvalidType},
      {R"({"kind":"AccountSuspended","reason":5})", "!invalid type", ReadErrorKind::InvalidType},
      // the array form
      {R"(["VaultAdoptable",null,null,"/f"])",
       R"({"kind":"VaultAdoptable","vault":null,"last_seen":null,"folder":"/f"})"},
      {R"(["VaultAdoptable",null,null])", "!expected struct variant CommandErrorSpec::VaultAdoptable with 3 elements",
       ReadErrorKind::InvalidLength},
      {R"(["NotFound"])", "!expected struct variant CommandErrorSpec::NotFound with 1 element",
       ReadErrorKind::InvalidLength},
      {R"(["NotFound","a","b"])", "!invalid length 2", ReadErrorKind::InvalidLength},
      {R"([0,"gone"])", R"({"kind":"NotFound","detail":"gone"})"},
      // a nested spec fails the whole read
      {R"({"kind":"TranscriptionFailed","reason_spec":{"kind":"host_error","error":{"kind":"Sync"}}})",
       "!missing field `detail`", ReadErrorKind::MissingField},
      {R"({"kind":"TranscriptionFailed","reason_spec":{"kind":"host_error","error":{"kind":"Sync","detail":"x"},"failure":true}})",
       R"({"kind":"TranscriptionFailed","reason_spec":{"kind":"host_error","error":{"kind":"Sync","detail":"x"},"failure":true}})"},
  };
  // An ASSERT that fails leaves the whole test, so later rows do not run, whereas a failed EXPECT
  // lets the loop go on.
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto spec = CommandErrorSpec::parse(c.input);
    if (c.expect.starts_with("!")) {
      // The streamed text is evaluated just when the assertion fails, which is when spec holds a
      // value, so the dereference is valid.
      ASSERT_FALSE(spec.has_value()) << spec->serialize();
      // substr(1) drops the "!" mark. Matching part of the message lets a row leave out long tails
      // such as the list of known variants.
      EXPECT_NE(spec.error().message.find(c.expect.substr(1)), std::string::npos) << spec.error().message;
      EXPECT_EQ(spec.error().kind, c.error_kind) << spec.error().message;
    } else {
      ASSERT_TRUE(spec.has_value()) << spec.error().message;
      // Writing the spec back normalises it: fields return to their fixed order, alternative names
      // become detail, an index becomes a name and skipped members disappear.
      EXPECT_EQ(spec->serialize(), c.expect);
    }
  }
}

// Simpler than ReadCase: the expectation is the complete text or exactly "!", and neither the
// message nor the kind of a refusal is compared.
struct ReasonCase {
  const char* input;
  std::string expect;  // the stored form read back, or "!" for unreadable
};

TEST(VoiceReasonReader, Cases) {
  // The number ranges differ by member: minutes takes 4294967295 but not 4294967296, a 32-bit
  // limit, and status 65536 is one past 16 bits. A repeated key is refused even when both values
  // agree, while an unknown member such as language on no_engine is dropped. Spaces around the
  // object are fine, other trailing text is not. The array form, which the spec reader accepts, is
  // refused here.
  const std::vector<ReasonCase> cases = {
      {R"({"kind":"too_long","minutes":120,"failure":false})", R"({"kind":"too_long","minutes":120})"},
      {R"({"kind":"no_engine","language":"de"})", R"({"kind":"no_engine"})"},
      {R"(  {"minutes":4294967295,"kind":"too_long"} )", R"({"kind":"too_long","minutes":4294967295})"},
      {R"({"kind":"download_status","status":0})", R"({"kind":"download_status","status":0})"},
      {R"({"kind":"too_long"})", "!"},
      {R"({"kind":"Too_long","minutes":1})", "!"},
      {R"({"kind":"too_long","minutes":-1})", "!"},
      {R"({"kind":"too_long","minutes":4294967296})", "!"},
      {R"({"kind":"too_long","minutes":1.5})", "!"},
      {R"({"kind":"download_status","status":65536})", "!"},
      {R"({"kind":"too_long","kind":"too_long","minutes":1})", "!"},
      {R"({"kind":"too_long","minutes":1,"minutes":2})", "!"},
      {R"({"kind":"unknown_model","model":3})", "!"},
      {R"({"kind":"host_error"})", "!"},
      {R"({"kind":"host_error","error":{"kind":"Sync"}})", "!"},
      {R"({"kind":"no_engine"} x)", "!"},
      {R"(the model did not load)", "!"},
      {R"(["no_engine"])", "!"},
  };
  for (const ReasonCase& c : cases) {
    SCOPED_TRACE(c.input);
    auto reason = parse_voice_reason(c.input);
    if (c.expect == "!") {
      // As in the spec test, the reason is dereferenced for the report just when one was read
      // against expectation.
      EXPECT_FALSE(reason.has_value()) << voice_reason_text(*reason, false);
    } else {
      ASSERT_TRUE(reason.has_value()) << reason.error().message;
      EXPECT_EQ(voice_reason_text(*reason, false), c.expect);
    }
  }
}

TEST(VoiceReason, FormsAndClass) {
  // The member that carries the text is named after what the kind needs: it is "language" here,
  // while unknown_model uses "model".
  VoiceReasonSpec de = VoiceReasonSpec::with_text(VoiceReasonSpec::Kind::UnsupportedLanguage, "de");
  EXPECT_EQ(voice_reason_text(de, false), R"({"kind":"unsupported_language","language":"de"})");
  // The second argument adds the failure member. Its value comes from the reason, and an
  // unsupported language is not a failure.
  EXPECT_EQ(voice_reason_text(de, true), R"({"kind":"unsupported_language","language":"de","failure":false})");
  EXPECT_EQ(de.message(), "this device can't transcribe “de”");
  // ENOENT turns into a NotFound error and not a general Io one, with the system's text and number
  // as its detail. The reason takes its failure class from that error.
  VoiceReasonSpec io = VoiceReasonSpec::host_error(AppError::io_errno(ENOENT));
  EXPECT_TRUE(io.is_failure());
  // The expected text contains a parenthesis followed by a quote, after "os error 2", which would
  // end a plain raw string, hence the j delimiter.
  EXPECT_EQ(voice_reason_value(io).dump(),
            R"j({"error":{"detail":"No such file or directory (os error 2)","kind":"NotFound"},)j"
            R"j("failure":true,"kind":"host_error"})j");
  // The message of a host error shows the wrapped error's kind and fields in a structured form,
  // unlike the plain sentence for a language above.
  EXPECT_EQ(io.message(), R"j(NotFound { detail: "No such file or directory (os error 2)" })j");
}

}  // namespace
}  // namespace tovel
