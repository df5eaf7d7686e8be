/*
 * Loads and saves the workspace session, taking the store's lock before the file is touched in
 * either direction. Reading parses the bytes, accepts one version and normalises the result; a
 * lock, read, parse or version failure ends in an empty session, not in an error. Writing first
 * runs a streaming probe over the bytes on disk, which finds their version without building a
 * document, and then stamps, normalises and replaces the file.
 */
#include "features/session/store.hpp"

#include <utility>

#include "features/session/session_json.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/log/log.hpp"

namespace tovel::session {

namespace {

constexpr std::string_view kTarget = "tovel::features::session";

// Prefers the message of the I/O error held inside, and falls back to the error's own.
std::string io_text(const AppError& error) {
  if (const IoError* io = error.find_io_error()) return io->message;
  return error.message();
}

// Only the root's `version` is looked at; everything else is skipped unchecked, so that a newer
// file is recognised whatever else it holds.
class VersionProbeSax {
 public:
  using number_integer_t = json::Value::number_integer_t;
  using number_unsigned_t = json::Value::number_unsigned_t;
  using number_float_t = json::Value::number_float_t;
  using string_t = json::Value::string_t;
  using binary_t = json::Value::binary_t;

  // A callback that returns false stops sax_parse, which then returns false as well. Values that
  // cannot be a version pass nullopt, which is refused only in the version's place.
  bool null() { return scalar(std::nullopt); }
  bool boolean(bool) { return scalar(std::nullopt); }
  bool number_integer(number_integer_t) { return scalar(std::nullopt); }
  // The parser reports non-negative integers here, so `-1` or `3.0` as the version arrives through
  // another callback and fails the probe.
  bool number_unsigned(number_unsigned_t v) { return scalar(v); }
  bool number_float(number_float_t, const string_t&) { return scalar(std::nullopt); }
  bool string(string_t&) { return scalar(std::nullopt); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Root::Object); }
  bool start_array(std::size_t) { return open(Root::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    // Depth 1 means directly inside the root: `{"a":{"version":9},"version":4}` gives 4, because
    // the inner key is met at depth 2.
    if (depth_ == 1 && root_ == Root::Object && k == "version") {
      if (version_key_seen_) return false;  // given twice
      version_key_seen_ = true;
      expect_version_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  // A root without a version, such as `{}` or `[]`, counts as the current one.
  std::uint8_t version() const { return version_.value_or(kSessionVersion); }

 private:
  enum class Root : std::uint8_t { None, Object, Array };

  // A value that starts at the root's level: the version when it is the version's place.
  bool member_value(std::optional<std::uint64_t> unsigned_value) {
    if (depth_ != 1) return true;
    bool is_version = false;
    if (root_ == Root::Object) {
      // Reading the flag also clears it, so it applies to the one value that follows the key.
      is_version = std::exchange(expect_version_, false);
    } else {
      // In an array root the first element is the version: `[4]` gives 4, while `[4,1]` fails at
      // the second element.
      if (elements_++ > 0) return false;  // the version is the record's only field
      is_version = true;
    }
    if (!is_version) return true;
    // The range check must come before the cast, which would turn 256 into 0.
    if (!unsigned_value || *unsigned_value > 255) return false;
    version_ = static_cast<std::uint8_t>(*unsigned_value);
    return true;
  }
  bool scalar(std::optional<std::uint64_t> unsigned_value) {
    if (depth_ == 0) return false;  // a root that is neither object nor array
    return member_value(unsigned_value);
  }
  bool open(Root kind) {
    if (depth_ == 0) {
      root_ = kind;
    } else if (!member_value(std::nullopt)) {
      // The container is judged at its parent's depth, before depth_ grows, so `{"version":{}}` is
      // refused.
      return false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  Root root_ = Root::None;
  bool version_key_seen_ = false;
  bool expect_version_ = false;
  std::size_t elements_ = 0;
  std::optional<std::uint8_t> version_;
};

}  // namespace

std::optional<std::uint8_t> probe_session_version(std::string_view bytes) {
  VersionProbeSax probe;
  bool ok = false;
  try {
    ok = json::Value::sax_parse(bytes.begin(), bytes.end(), &probe, nlohmann::json::input_format_t::json, true);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return probe.version();
}

WorkspaceSession read_workspace_session(WorkspaceSessionStore& store, const ModulesConfig& modules) {
  auto guard = store.lock().lock();
  if (!guard) {
    log::warn(kTarget, "workspace session lock poisoned; using empty session");
    return {};
  }
  auto bytes = read_file_if_present(store.path());
  if (!bytes) {
    log::warn(kTarget, "workspace session read failed",
              {{"error", io_text(bytes.error())}, {"path", path_hash_key(store.path())}});
    return {};
  }
  // No file yet is the normal first start, so it gives the empty session without a warning.
  if (!*bytes) return {};
  auto session = read_session_bytes(**bytes);
  if (!session) {
    log::warn(kTarget, "workspace session is malformed; using empty session",
              {{"error", session.error().message}, {"path", path_hash_key(store.path())}});
    return {};
  }
  // Older versions are refused as well as newer ones: with 3 expected, both 2 and 4 give the empty
  // session.
  if (session->version != kSessionVersion) {
    log::warn(kTarget, "unsupported workspace session version; using empty session",
              {{"version", session->version}, {"expected", kSessionVersion}});
    return {};
  }
  load_workspace_session(*session, modules);
  return std::move(*session);
}

Result<void> write_workspace_session(WorkspaceSessionStore& store, WorkspaceSession session,
                                     const ModulesConfig& modules) {
  // The lock is held from the probe to the write, so no other holder can put a newer file in place
  // between them.
  auto guard = store.lock().lock();
  if (!guard) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "workspace session lock poisoned")));
  }
  // A file of a newer version is kept as it is; one that cannot be probed (missing, unreadable, cut
  // short) is replaced.
  if (auto bytes = read_file_if_present(store.path()); bytes && *bytes) {
    // With version 3 here, a 4 on disk is kept, while a 3 or a 2 is overwritten.
    if (auto disk_version = probe_session_version(**bytes); disk_version && *disk_version > kSessionVersion) {
      log::warn(kTarget, "workspace session on disk is newer; skipping write",
                {{"disk_version", *disk_version}, {"expected", kSessionVersion}});
      // A skipped write counts as success; only the log tells it apart from a real one.
      return {};
    }
  }
  // Whatever version the caller passed is replaced. The session came in by value, so the caller's
  // object is not changed.
  session.version = kSessionVersion;
  load_workspace_session(session, modules);
  return write_file_atomically(store.path(), session_file_text(session), false);
}

}  // namespace tovel::session
