/*
 * Converts capture records to and from JSON and moves their bytes to and from disk under a size
 * limit. Reading runs each JSON value through one member walker, which hands a member's index to a
 * callback that fills the matching field, and returns a bit mask of the members seen; a second
 * step checks that mask for the required ones. Writing checks the encoding of every text first and
 * then builds the object by hand. Loading a file takes two calls, one for the bytes and one to
 * parse them, while writing does both steps in one.
 */
#include "features/capture/record.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>

#include "kernel/fs/atomic_write.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::capture {

namespace {

using json::ReadError;
using json::Value;

// Errors stay ReadError among the helpers; deserialize_capture_record reduces them to their
// message at the end.
template <class T>
using Read = std::expected<T, ReadError>;

// Calls `take(index, value)` for each member whose name is in `names`, from an object (other names
// skipped) or from the positional array form (at most one value per name, in that order). The
// strict parser has already refused a repeated member name.
template <class Take>
Read<std::uint32_t> for_each_member(const Value& v, std::span<const std::string_view> names, std::string_view what,
                                    Take&& take) {
  // Bit i stands for names[i]: a "placed" object with both members returns binary 11, which is 3.
  // The mask has 32 bits, so a name table must not grow past 32 entries.
  std::uint32_t seen = 0;
  if (v.is_object()) {
    for (const auto& [key, value] : v.items()) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (key != names[i]) continue;
        if (auto r = take(i, value); !r) return std::unexpected(std::move(r.error()));
        seen |= 1u << i;
        break;
      }
    }
    return seen;
  }
  if (v.is_array()) {
    // A longer array is refused, a shorter one is accepted here and leaves its missing bits clear.
    // As a whole record, an array holding just an id returns mask 1, and `require` then decides
    // whether that is enough.
    if (v.size() > names.size()) return std::unexpected(json::invalid_length(v.size(), what));
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (auto r = take(i, v[i]); !r) return std::unexpected(std::move(r.error()));
      seen |= 1u << i;
    }
    return seen;
  }
  return std::unexpected(json::invalid_type(v, what));
}

// Null and a string are the two accepted forms; null clears the field, so an explicit null ends up
// the same as an absent member.
Read<void> read_optional_text(const Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto s = json::read_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

Read<void> read_text(const Value& v, std::string& out) {
  auto s = json::read_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  out = std::move(*s);
  return {};
}

// Passes a number or flag reader's result on to a field, which keeps its earlier value when the
// read fails.
template <class T, class R>
Read<void> assign(R result, T& out) {
  if (!result) return std::unexpected(std::move(result.error()));
  out = *result;
  return {};
}

// Reports the first missing member in the order of `required`. With "tries" alone the mask is 1,
// so the required list {0, 1, 2} of a failure entry stops at index 1 and names "firstMs".
Read<void> require(std::uint32_t seen, std::span<const std::string_view> names, std::initializer_list<std::size_t> required) {
  for (std::size_t i : required) {
    if (!(seen & (1u << i))) return std::unexpected(json::missing_field(names[i]));
  }
  return {};
}

// The order in these tables is part of the format and of the code. An index here is the position
// in the array form, the bit in the mask, the case in the readers' switches and the number in the
// required lists. Moving or inserting a name means changing all of those, and records stored as
// arrays would then be read differently.
constexpr std::array<std::string_view, 2> kAttachmentNames = {"file", "name"};
constexpr std::array<std::string_view, 2> kPlacedNames = {"vaultId", "assets"};
constexpr std::array<std::string_view, 5> kFailureNames = {"tries", "firstMs", "lastMs", "unanswered",
                                                           "deathsPastTheBound"};
constexpr std::array<std::string_view, 10> kRecordNames = {"id",         "url",        "title",      "note",
                                                           "body",       "bodyFormat", "capturedAt", "attachments",
                                                           "placed",     "decodeFailures"};

Read<StagedAttachment> read_attachment(const Value& v) {
  StagedAttachment a;
  auto seen = for_each_member(v, kAttachmentNames, "struct StagedAttachment", [&](std::size_t i, const Value& m) {
    return i == 0 ? read_text(m, a.file) : read_optional_text(m, a.name);
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // A null "file" is as good as none.
  if (auto r = require(*seen, kAttachmentNames, {0}); !r) return std::unexpected(std::move(r.error()));
  return a;
}

Read<Placed> read_placed(const Value& v) {
  Placed p;
  auto seen = for_each_member(v, kPlacedNames, "struct Placed", [&](std::size_t i, const Value& m) -> Read<void> {
    if (i == 0) return read_text(m, p.vault_id);
    if (!m.is_array()) return std::unexpected(json::invalid_type(m, "a sequence"));
    p.assets.clear();
    for (const auto& entry : m) {
      // A null entry is kept as an empty optional instead of being skipped, so later entries keep
      // their positions in the list.
      std::optional<std::string> asset;
      if (auto r = read_optional_text(entry, asset); !r) return r;
      p.assets.push_back(std::move(asset));
    }
    return {};
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  if (auto r = require(*seen, kPlacedNames, {0, 1}); !r) return std::unexpected(std::move(r.error()));
  return p;
}

Read<DecodeFailures> read_failures(const Value& v) {
  DecodeFailures f;
  auto seen = for_each_member(v, kFailureNames, "struct DecodeFailures", [&](std::size_t i, const Value& m) -> Read<void> {
    switch (i) {
      case 0: return assign(json::read_u32(m), f.tries);
      case 1: return assign(json::read_u64(m), f.first_ms);
      case 2: return assign(json::read_u64(m), f.last_ms);
      case 3: return assign(json::read_bool(m), f.unanswered);
      default: return assign(json::read_u32(m), f.deaths_past_the_bound);
    }
  });
  if (!seen) return std::unexpected(std::move(seen.error()));
  // The last two members, "unanswered" and "deathsPastTheBound", may be absent; their fields then
  // keep the defaults of DecodeFailures.
  if (auto r = require(*seen, kFailureNames, {0, 1, 2}); !r) return std::unexpected(std::move(r.error()));
  return f;
}

// Decimal digits only, fitting 64 bits.
std::optional<std::uint64_t> parse_index(std::string_view key) {
  if (key.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. The largest value ends in 5: for that last digit the
    // bound is 1844674407370955161 and the number passes, while a last digit of 6 lowers the bound
    // by one and the same prefix is refused. Leading zeros are accepted, so "007" gives 7.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

// Fills the field that belongs to index i of kRecordNames. Null resets the optional texts, the
// lists and "placed"; "id" goes through read_text, which has no null case of its own.
Read<void> read_record_member(std::size_t i, const Value& m, CaptureRecord& r) {
  switch (i) {
    case 0: return read_text(m, r.id);
    case 1: return read_optional_text(m, r.url);
    case 2: return read_optional_text(m, r.title);
    case 3: return read_optional_text(m, r.note);
    case 4: return read_optional_text(m, r.body);
    case 5: {
      // Null means plain text, but an unknown format name is an error, so a body in some other
      // format is not quietly filed as text.
      if (m.is_null()) {
        r.body_format = BodyFormat::Text;
        return {};
      }
      auto s = json::read_string(m);
      if (!s) return std::unexpected(std::move(s.error()));
      static constexpr std::array<std::string_view, 2> kFormats = {"text", "markdown"};
      if (*s == kFormats[0]) {
        r.body_format = BodyFormat::Text;
      } else if (*s == kFormats[1]) {
        r.body_format = BodyFormat::Markdown;
      } else {
        return std::unexpected(json::unknown_variant(*s, kFormats));
      }
      return {};
    }
    case 6: return read_optional_text(m, r.captured_at);
    case 7: {
      r.attachments.clear();
      if (m.is_null()) return {};
      if (!m.is_array()) return std::unexpected(json::invalid_type(m, "a sequence"));
      for (const auto& entry : m) {
        auto a = read_attachment(entry);
        if (!a) return std::unexpected(std::move(a.error()));
        r.attachments.push_back(std::move(*a));
      }
      return {};
    }
    case 8: {
      if (m.is_null()) {
        r.placed.reset();
        return {};
      }
      auto p = read_placed(m);
      if (!p) return std::unexpected(std::move(p.error()));
      r.placed = std::move(*p);
      return {};
    }
    // Reached with index 9, "decodeFailures", the last name in the table. JSON member names are
    // strings, so the attachment index arrives as decimal text and is converted back to the map's
    // number.
    default: {
      r.decode_failures.clear();
      if (m.is_null()) return {};
      // The array form that the structs accept is not allowed here, since the indexes are carried
      // by the member names.
      if (!m.is_object()) return std::unexpected(json::invalid_type(m, "a map"));
      for (const auto& [key, value] : m.items()) {
        const auto index = parse_index(key);
        if (!index) return std::unexpected(json::invalid_value(key, "a decimal attachment index"));
        auto f = read_failures(value);
        if (!f) return std::unexpected(std::move(f.error()));
        // The strict parser compares names as written, so "1" and "01" both get through as
        // different members and meet here as index 1.
        r.decode_failures[*index] = *f;  // a later spelling of the same index replaces an earlier one
      }
      return {};
    }
  }
}

// The conversion leaves valid text unchanged, so any difference shows that something had to be
// replaced.
bool valid_utf8(std::string_view text) { return json::to_valid_utf8(text) == text; }

// The key is written without escaping. That holds for the fixed names and decimal indexes passed
// here; a key from outside would need json::write_string.
void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void put_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::write_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

// Appends to `out` without clearing it, and leaves it untouched on failure because the checks come
// first. The result is the object form, with names that must match the tables used for reading.
std::expected<void, std::string> serialize_capture_record(const CaptureRecord& r, std::string& out) {
  // Every text must be valid UTF-8 before anything is appended: the writer never replaces characters
  // of a capture silently.
  auto text_ok = [](const std::optional<std::string>& t) { return !t || valid_utf8(*t); };
  bool ok = valid_utf8(r.id) && text_ok(r.url) && text_ok(r.title) && text_ok(r.note) && text_ok(r.body) &&
            text_ok(r.captured_at);
  for (const auto& a : r.attachments) ok = ok && valid_utf8(a.file) && text_ok(a.name);
  if (r.placed) {
    ok = ok && valid_utf8(r.placed->vault_id);
    for (const auto& a : r.placed->assets) ok = ok && text_ok(a);
  }
  if (!ok) return std::unexpected(std::string("a capture record text is not valid UTF-8"));

  out += '{';
  put_key(out, "id", true);
  json::write_string(out, r.id);
  put_key(out, "url");
  put_text(out, r.url);
  put_key(out, "title");
  put_text(out, r.title);
  put_key(out, "note");
  put_text(out, r.note);
  put_key(out, "body");
  put_text(out, r.body);
  put_key(out, "bodyFormat");
  out += r.body_format == BodyFormat::Markdown ? "\"markdown\"" : "\"text\"";
  put_key(out, "capturedAt");
  put_text(out, r.captured_at);
  // Empty attachments, an absent "placed" and empty decode failures are left out entirely, whereas
  // absent texts are written as null. The reader takes both as no value.
  if (!r.attachments.empty()) {
    put_key(out, "attachments");
    out += '[';
    for (std::size_t i = 0; i < r.attachments.size(); ++i) {
      if (i) out += ',';
      out += '{';
      put_key(out, "file", true);
      json::write_string(out, r.attachments[i].file);
      put_key(out, "name");
      put_text(out, r.attachments[i].name);
      out += '}';
    }
    out += ']';
  }
  if (r.placed) {
    put_key(out, "placed");
    out += '{';
    put_key(out, "vaultId", true);
    json::write_string(out, r.placed->vault_id);
    // "assets" is written even when the list is empty, because read_placed requires both of its
    // members.
    put_key(out, "assets");
    out += '[';
    for (std::size_t i = 0; i < r.placed->assets.size(); ++i) {
      if (i) out += ',';
      put_text(out, r.placed->assets[i]);
    }
    out += "]}";
  }
  if (!r.decode_failures.empty()) {
    put_key(out, "decodeFailures");
    out += '{';
    bool first = true;
    for (const auto& [index, f] : r.decode_failures) {  // std::map: ascending index order
      put_key(out, std::to_string(index), first);
      first = false;
      out += "{\"tries\":" + std::to_string(f.tries) + ",\"firstMs\":" + std::to_string(f.first_ms) +
             ",\"lastMs\":" + std::to_string(f.last_ms) + ",\"unanswered\":" + (f.unanswered ? "true" : "false") +
             ",\"deathsPastTheBound\":" + std::to_string(f.deaths_past_the_bound) + "}";
    }
    out += '}';
  }
  out += '}';
  return {};
}

// Only "id" is required and unknown members are skipped, so {"id":"a"} is a complete record. The
// record is built locally and returned on success, so a caller gets no half-filled one.
std::expected<CaptureRecord, std::string> deserialize_capture_record(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error().message));
  CaptureRecord record;
  auto seen = for_each_member(*parsed, kRecordNames, "struct CaptureRecord",
                              [&](std::size_t i, const Value& m) { return read_record_member(i, m, record); });
  if (!seen) return std::unexpected(std::move(seen.error().message));
  if (auto r = require(*seen, kRecordNames, {0}); !r) return std::unexpected(std::move(r.error().message));
  return record;
}

Result<std::string> read_capture_record_bytes(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started while the file is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(AppError::io_errno(errno));
  // Closes the descriptor on every way out. The error returns read errno before this destructor
  // runs, so close cannot overwrite it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(AppError::io_errno(errno));
  auto too_large = [&](std::uint64_t size) {
    return std::unexpected(AppError::io(IoError::with_message(
        IoErrorKind::InvalidData, "a capture record of " + std::to_string(size) + " bytes is larger than " +
                                      std::to_string(kMaxCaptureRecordFile))));
  };
  // Refuses an oversized file before the buffer is allocated and anything is read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxCaptureRecordFile) return too_large(static_cast<std::uint64_t>(st.st_size));
  // One byte more than the limit is asked for, so that a file that grew after the size test shows.
  std::string bytes(kMaxCaptureRecordFile + 1, '\0');
  std::size_t got = 0;
  // One read may return fewer bytes than asked for, so the loop goes on until the end of the file
  // or a full buffer. An interrupted call is repeated.
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(AppError::io_errno(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Reached when the file grew after fstat. The size in this message is then the limit plus one,
  // where reading stopped, not the file's real length.
  if (got > kMaxCaptureRecordFile) return too_large(got);
  bytes.resize(got);
  return bytes;
}

Result<void> write_capture_record(const std::filesystem::path& path, const CaptureRecord& record) {
  std::string bytes;
  bytes.reserve(128);
  // The record is serialized in full before the path is touched, so a text that is not valid UTF-8
  // leaves any existing file as it was.
  if (auto r = serialize_capture_record(record, bytes); !r) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::InvalidData, r.error())));
  }
  return write_file_atomically(path, bytes, false);
}

}  // namespace tovel::capture
