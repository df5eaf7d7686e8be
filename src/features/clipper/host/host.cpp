/*
 * Serves a single clip request from the browser and then ends. The inbox is settled first, then
 * the frame is read, parsed and checked, turned into a capture record and written to the inbox
 * under a new id. A request that fails a check gets a framed refusal, while a frame that cannot be
 * read in full gets no reply at all. Diagnostics go to the error stream throughout, because the
 * browser reads the output stream as frames and stray text there would break the protocol.
 */
#include "features/clipper/host/host.hpp"

#include <ctime>
#include <istream>
#include <ostream>

#include "features/capture/entry.hpp"
#include "features/capture/inbox.hpp"
#include "features/capture/record.hpp"
#include "features/clipper/host/names.hpp"
#include "features/clipper/host/request.hpp"
#include "kernel/fs/atomic_write.hpp"
#include "kernel/json/strict_json.hpp"

namespace tovel::clipper {

namespace {

void say(std::ostream& err, std::string_view line) {
  err << "tovel clipper: " << line << '\n';
  err.flush();
}

void write_frame(std::ostream& out, const std::string& bytes) {
  const auto length = static_cast<std::uint32_t>(bytes.size());
  out.write(reinterpret_cast<const char*>(&length), sizeof length);  // native byte order
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The browser waits for this reply, so it must not linger in the stream's buffer.
  out.flush();
}

// Host mode sets up no logging: the refusal line goes straight to standard error.
int write_host_refusal(const ClipperHostContext& cx, ClipRefusal refusal) {
  say(cx.err, "refused " + std::string(clip_refusal_name(refusal)));
  std::string reply = "{\"ok\":false,\"code\":";
  // Malformed, for instance, gives {"ok":false,"code":"malformed","reason":"the request could not
  // be read"}.
  json::write_string(reply, clip_refusal_code(refusal));
  reply += ",\"reason\":";
  json::write_string(reply, clip_refusal_reason(refusal));
  reply += '}';
  write_frame(cx.out, reply);
  // A refusal is still a reply, so the exit status is 0.
  return 0;
}

std::size_t count_characters(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" counts
    // once.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

std::string_view clip_refusal_code(ClipRefusal r) {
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
  // Takes in all remaining ASCII, so spaces and control characters are "punct" too.
  if (c <= 127) return "punct";
  return "non-ascii";
}

std::string local_today(const Clock& clock) {
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.now());
  std::tm tm{};
  if (!localtime_r(&t, &tm)) gmtime_r(&t, &tm);
  // Three ints of at most 11 characters, two dashes and the terminator need 36 bytes, so even odd
  // years fit.
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

int serve_clip_request(const std::filesystem::path& manifest_path, const ClipperHostContext& cx) {
  // The inbox: the pointer file's data root when one is named beside the manifest.
  std::filesystem::path inbox = cx.default_inbox;
  // A bare file name has no folder to search, so the default inbox stays. With a pointer naming
  // /data, the inbox becomes /data/inbox.
  if (manifest_path.has_parent_path()) {
    const auto pointer = manifest_path.parent_path() / (std::string(kClipperHostName) + ".data-root");
    if (auto root = read_data_root_pointer(pointer)) inbox = *root / "inbox";
  }

  // The frame: a 4-byte length, then at most 1 MiB of payload (a longer one is refused unread).
  std::uint32_t length = 0;
  if (!cx.in.read(reinterpret_cast<char*>(&length), sizeof length)) {
    say(cx.err, "no readable request frame");
    return 1;
  }
  say(cx.err, "frame bytes=" + std::to_string(length));
  // Must come before the allocation below, since a 32-bit length could otherwise ask for almost 4
  // GiB. A length of 1,048,576 still passes; 1,048,577 is refused.
  if (length > kMaxClipFrame) return write_host_refusal(cx, ClipRefusal::FrameTooLarge);
  std::string frame(length, '\0');
  // A zero length skips the read and leaves the empty frame to the parser.
  if (length > 0 && !cx.in.read(frame.data(), length)) {
    say(cx.err, "request frame ended early");
    return 1;
  }

  auto request = deserialize_clip_request(frame);
  if (!request) return write_host_refusal(cx, ClipRefusal::Malformed);
  if (request->kind != "clip") {
    say(cx.err, "kind refused len=" + std::to_string(count_characters(request->kind)) +
                    " first=" + std::string(first_character_class(request->kind)));
    return write_host_refusal(cx, ClipRefusal::UnknownKind);
  }
  say(cx.err, std::string("arm=clip url=") + (request->url ? "true" : "false") +
                  " body_len=" + std::to_string(request->body ? request->body->size() : 0) +
                  " format=" + (request->body_format == capture::BodyFormat::Markdown ? "Markdown" : "Text"));
  if (request->url && !request->url->starts_with("http://") && !request->url->starts_with("https://")) {
    say(cx.err, "unclippable scheme refused");
    return write_host_refusal(cx, ClipRefusal::NothingToFile);
  }

  auto id = capture::new_capture_id(cx.random);
  if (!id) return write_host_refusal(cx, ClipRefusal::NotStaged);
  capture::CaptureRecord record;
  record.id = *id;
  record.url = request->url;
  record.title = request->title;
  record.body = request->body;
  record.body_format = request->body_format;
  record.captured_at = request->captured_at;
  // The preview is used only as a test here: if none can be rendered, the record has nothing worth
  // filing.
  if (!capture::render_capture_preview(record)) return write_host_refusal(cx, ClipRefusal::NothingToFile);

  // The day goes into the reply and the diagnostic line; the record keeps `captured_at` as it was
  // sent.
  const std::string day = capture_day_of(request->captured_at, local_today(cx.clock));

  // The record is serialised into memory first so that its size is checked before the disk is touched.
  std::string bytes;
  bytes.reserve(128);
  if (!capture::serialize_capture_record(record, bytes)) return write_host_refusal(cx, ClipRefusal::NotStaged);
  // A request within the 1 MiB frame limit can still be too large here. What counts is the
  // serialised size, not the body's length: 65,536 bytes pass and 65,537 do not.
  if (bytes.size() > kMaxClipRecord) {
    say(cx.err, "record bytes=" + std::to_string(bytes.size()) + " refused");
    return write_host_refusal(cx, ClipRefusal::BodyTooLarge);
  }
  // The atomic write keeps a half-written record from appearing under its final name in the inbox.
  auto written = write_file_atomically(inbox / (*id + ".json"), bytes, false);
  if (!written) {
    say(cx.err, "staging failed: " + std::string(written.error().kind_name()));
    return write_host_refusal(cx, ClipRefusal::NotStaged);
  }

  say(cx.err, "staged arm=clip day=" + day);
  // Built only once the file is written, so an "ok" reply means the record is in the inbox.
  std::string reply = "{\"ok\":true,\"id\":";
  json::write_string(reply, *id);
  reply += ",\"day\":";
  json::write_string(reply, day);
  reply += '}';
  write_frame(cx.out, reply);
  return 0;
}

}  // namespace tovel::clipper
