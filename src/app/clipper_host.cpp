/*
 * Answers one clip request in native-messaging framing: a 4-byte length, then that many bytes of
 * JSON. run_clipper_host finds the inbox, reads and parses the frame, checks the kind and the
 * address, builds a record under a fresh id, writes it to the inbox and replies. Diagnostics go to
 * the error stream alone, because the output stream may carry nothing but the framed reply.
 * Refusals go through refuse and still end with status 0; status 1 is for a frame that could not
 * be read in full.
 */
#include "app/clipper_host.hpp"

#include <ctime>
#include <istream>
#include <ostream>
#include <vector>

#include "app/clipper_host_record.hpp"
#include "components/dates/civil_date.hpp"
#include "kernel/command/command.hpp"
#include "kernel/fs/atomic_write.hpp"

namespace tovel::app {

namespace {

constexpr std::string_view kAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";

void say(std::ostream& err, std::string_view line) {
  err << "tovel clipper: " << line << '\n';
  err.flush();
}

void write_frame(std::ostream& out, const Json& reply) {
  std::string bytes;
  // The dump throws on a string that is not UTF-8. Serialising into memory before the first write
  // means a failure leaves no half-written frame behind.
  try {
    bytes = reply.dump();
  } catch (const std::exception&) {
    return;  // nothing is written; the status stays 0
  }
  const auto length = static_cast<std::uint32_t>(bytes.size());
  out.write(reinterpret_cast<const char*>(&length), sizeof length);  // native byte order
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
}

// The name goes to the diagnostics, the code and the reason to the browser. The result is the exit
// status, so a caller can return it directly.
int refuse(const ClipperHostContext& cx, ClipRefusal refusal) {
  say(cx.err, "refused " + std::string(clip_refusal_name(refusal)));
  Json reply = Json::object();
  reply["ok"] = false;
  reply["code"] = clip_refusal_code(refusal);
  reply["reason"] = clip_refusal_reason(refusal);
  write_frame(cx.out, reply);
  return 0;
}

std::size_t count_characters(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the two bytes C3 A9
    // make one character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string_view clip_refusal_code(ClipRefusal r) {
  // There is no default label, so a compiler can warn when a new refusal lacks a code. The return
  // after the switch serves values outside the enumeration.
  switch (r) {
    case ClipRefusal::FrameTooLarge: return "frame_too_large";
    case ClipRefusal::Malformed: return "malformed";
    case ClipRefusal::UnknownKind: return "unknown_kind";
    case ClipRefusal::BodyTooLarge: return "body_too_large";
    case ClipRefusal::NothingToFile: return "nothing_to_file";
    case ClipRefusal::NotStaged: return "not_staged";
  }
  return "not_staged";
}

std::string_view clip_refusal_reason(ClipRefusal r) {
  switch (r) {
    case ClipRefusal::FrameTooLarge: return "the request is too large";
    case ClipRefusal::Malformed: return "the request could not be read";
    case ClipRefusal::UnknownKind: return "unknown request kind";
    case ClipRefusal::BodyTooLarge: return "the clipped selection is too large";
    case ClipRefusal::NothingToFile: return "there is nothing to clip on this page";
    case ClipRefusal::NotStaged: return "the clip could not be staged";
  }
  return "the clip could not be staged";
}

std::string_view clip_refusal_name(ClipRefusal r) {
  switch (r) {
    case ClipRefusal::FrameTooLarge: return "FrameTooLarge";
    case ClipRefusal::Malformed: return "Malformed";
    case ClipRefusal::UnknownKind: return "UnknownKind";
    case ClipRefusal::BodyTooLarge: return "BodyTooLarge";
    case ClipRefusal::NothingToFile: return "NothingToFile";
    case ClipRefusal::NotStaged: return "NotStaged";
  }
  return "NotStaged";
}

std::string_view first_character_class(std::string_view kind) {
  if (kind.empty()) return "none";
  const auto c = static_cast<unsigned char>(kind[0]);
  if (c >= 'a' && c <= 'z') return "lower";
  if (c >= 'A' && c <= 'Z') return "upper";
  if (c >= '0' && c <= '9') return "digit";
  // Letters and digits have returned by now, so this takes the rest of ASCII, spaces and control
  // characters included.
  if (c <= 127) return "punct";
  return "non-ascii";
}

std::optional<std::string> new_capture_id(RandomSource& random) {
  std::string id;
  // One batch of 24 bytes is normally enough for 12 characters, but if too many are rejected the
  // loop draws another.
  while (id.size() < 12) {
    std::uint8_t bytes[24];
    if (!random.fill(bytes)) return std::nullopt;
    for (std::uint8_t b : bytes) {
      if (id.size() == 12) break;
      if (b >= 252) continue;  // 252 = 7 * 36 keeps every character equally likely
      // Byte 35 gives 'z', 36 wraps round to '0', and 251, the largest one kept, gives 'z' again.
      id += kAlphabet[b % 36];
    }
  }
  return id;
}

std::string clip_journal_day(const std::optional<std::string>& captured_at, std::string_view today) {
  if (captured_at && captured_at->size() >= 10) {
    // For "2024-05-01T23:30:00Z" the head is "2024-05-01": the day as written, with no conversion
    // to local time.
    const std::string_view head = std::string_view(*captured_at).substr(0, 10);
    // A prefix that cuts a character in two is no date.
    const bool whole = captured_at->size() == 10 || (static_cast<unsigned char>((*captured_at)[10]) & 0xC0) != 0x80;
    if (whole && dates::journal_date_of_path(head)) return std::string(head);
  }
  return std::string(today);
}

std::string local_today(const Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  if (!localtime_r(&t, &tm)) gmtime_r(&t, &tm);
  // Three ints of up to 11 characters, two dashes and the terminator come to 36 bytes, so the
  // buffer holds any result whole.
  char buf[48];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 4 print as 2024 and 05.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

int run_clipper_host(const std::filesystem::path& manifest_path, const ClipperHostContext& cx) {
  // 1. The inbox: the pointer file's data root when one is named beside the manifest.
  std::filesystem::path inbox = cx.default_inbox;
  // A bare file name has no directory to search for the pointer file, so the default inbox stays.
  if (manifest_path.has_parent_path()) {
    const auto pointer = manifest_path.parent_path() / (std::string(kClipperHostName) + ".data-root");
    if (auto root = read_data_root_pointer(pointer)) inbox = *root / "inbox";
  }

  // 3-6. The frame.
  std::uint32_t length = 0;
  if (!cx.in.read(reinterpret_cast<char*>(&length), sizeof length)) {
    say(cx.err, "no readable request frame");
    return 1;
  }
  say(cx.err, "frame bytes=" + std::to_string(length));
  // The limit has to be tested before the buffer is made, since the length comes from the sender
  // and could ask for nearly 4 GiB. A frame of exactly kMaxClipFrame bytes is accepted.
  if (length > kMaxClipFrame) return refuse(cx, ClipRefusal::FrameTooLarge);
  std::string frame(length, '\0');
  // A zero length skips the read; the empty text then fails to parse and is refused as Malformed.
  if (length > 0 && !cx.in.read(frame.data(), length)) {
    say(cx.err, "request frame ended early");
    return 1;
  }

  // 7-10. The request.
  auto request = deserialize_clip_request(frame);
  if (!request) return refuse(cx, ClipRefusal::Malformed);
  if (request->kind != "clip") {
    say(cx.err, "kind refused len=" + std::to_string(count_characters(request->kind)) +
                    " first=" + std::string(first_character_class(request->kind)));
    return refuse(cx, ClipRefusal::UnknownKind);
  }
  say(cx.err, std::string("arm=clip url=") + (request->url ? "true" : "false") +
                  " body_len=" + std::to_string(request->body ? request->body->size() : 0) +
                  " format=" + (request->body_format == BodyFormat::Markdown ? "Markdown" : "Text"));
  // A request without an address passes, because its body alone can be filed. The prefixes are
  // compared in lower case only.
  if (request->url && !request->url->starts_with("http://") && !request->url->starts_with("https://")) {
    say(cx.err, "unclippable scheme refused");
    return refuse(cx, ClipRefusal::NothingToFile);
  }

  // 11-12. The record.
  auto id = new_capture_id(cx.random);
  if (!id) return refuse(cx, ClipRefusal::NotStaged);
  // The unset fourth member is the note, so the preview below can rest only on the address, title
  // and body.
  CaptureRecord record{*id, request->url, request->title, std::nullopt, request->body, request->body_format,
                       request->captured_at};
  // The preview text is thrown away; what matters is whether there is one, so that an empty clip
  // never reaches the inbox.
  if (!render_capture_preview(record)) return refuse(cx, ClipRefusal::NothingToFile);

  // 13. The journal day.
  const std::string day = clip_journal_day(request->captured_at, local_today(cx.clock));

  // 14-15. Serialise and stage.
  std::string bytes;
  bytes.reserve(128);
  if (!serialize_capture_record(record, bytes)) return refuse(cx, ClipRefusal::NotStaged);
  // The limit applies to the serialised record, so escapes count too: a line break in the body
  // takes two bytes.
  if (bytes.size() > kMaxClipRecord) {
    say(cx.err, "record bytes=" + std::to_string(bytes.size()) + " refused");
    return refuse(cx, ClipRefusal::BodyTooLarge);
  }
  // The id holds only digits and lower-case letters, so it cannot add a directory or a second
  // extension to the file name.
  auto written = write_file_atomically(inbox / (*id + ".json"), bytes, false);
  if (!written) {
    say(cx.err, "staging failed: " + std::string(written.error().kind_name()));
    return refuse(cx, ClipRefusal::NotStaged);
  }

  // 16. Success.
  say(cx.err, "staged arm=clip day=" + day);
  Json reply = Json::object();
  reply["ok"] = true;
  reply["id"] = *id;
  reply["day"] = day;
  write_frame(cx.out, reply);
  return 0;
}

}  // namespace tovel::app
