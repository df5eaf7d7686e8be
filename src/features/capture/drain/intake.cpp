/*
 * Copies a capture's staged pictures into the vault and keeps the record file in step with each
 * one. intake_capture_images lists the attachments not yet settled; for each it writes the record
 * with an open try, runs attempt_picture and then writes the outcome. Because the try is on disk
 * before the picture is read, a process that dies over it leaves it unanswered, and the next run
 * can count that. Repeated deaths get the picture quarantined so that the others can file. The
 * caller's record object changes along with its file.
 */
#include "features/capture/drain/intake.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "components/images/codec.hpp"
#include "features/capture/drain/clock.hpp"
#include "features/capture/drain/inbox_files.hpp"
#include "features/capture/inbox.hpp"
#include "features/capture/sanitize.hpp"
#include "features/files/paste/assets.hpp"
#include "features/files/paste/images_config.hpp"
#include "features/files/paste/prepare.hpp"
#include "features/files/save.hpp"
#include "kernel/command/command.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/config/vault_lookup.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/exhaustion.hpp"
#include "kernel/store/cache_db.hpp"

namespace tovel::capture {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::features::files::capture::drain";

struct PlacedAt {
  std::string path;
};
// Final: the picture is quarantined and its slot in the asset list stays empty.
struct Refused {
  std::string reason;
};
// Not final at once: the picture is kept for later tries until the bounds on both count and time
// are reached.
struct WouldNotDecode {};
using Attempt = std::variant<PlacedAt, Refused, WouldNotDecode, AppError>;

// Runs after the open try is written and before the picture is read, if a test has set it.
std::function<void()>& attempt_hook() {
  static std::function<void()> hook;
  return hook;
}

std::uint32_t saturating_add(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }
std::int64_t non_negative(std::int64_t v) { return v < 0 ? 0 : v; }

Attempt attempt_picture(const fs::path& picture, const std::optional<std::string>& name, const fs::path& root,
                        const paste::ImageLimits& limits, std::string_view vault_id, ExhaustionState& exhaustion) {
  // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since it was
  // checked.
  UniqueFd fd(::open(picture.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return AppError::io(io_error_with_context(IoError::from_errno(errno), picture));
  // One byte past the ceiling is enough to tell a file that is too large from one exactly at the
  // limit, without reading the rest.
  const std::size_t most = std::size_t(limits.input_ceiling) + 1;
  std::string bytes;
  std::size_t got = 0;
  while (got < most) {
    // The buffer starts at 65,536 bytes and doubles, but does not grow past most, so the loop ends
    // there at the latest.
    if (got == bytes.size()) bytes.resize(std::min(most, std::max<std::size_t>(bytes.size() * 2, 1 << 16)));
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return AppError::io(io_error_with_context(IoError::from_errno(errno), picture));
    }
    if (n == 0) break;
    got += std::size_t(n);
  }
  bytes.resize(got);
  if (bytes.size() > limits.input_ceiling) return Refused{"over the intake cap"};
  if (is_heif_family(bytes)) {
    // No transcoder on this platform: its scratch file goes, before and after the (absent) attempt.
    const fs::path scratch = picture.parent_path() / "transcoded.jpg";
    for (int i = 0; i < 2; ++i) {
      if (auto removed = remove_file_if_present(scratch); !removed) return std::move(removed.error());
    }
    return Refused{"not a picture iOS can transcode"};
  }
  std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  const auto mime = images::sniff_image_mime(data);
  Attempt answer = Refused{"not an image type Tovel stores"};
  if (mime) {
    auto prepared = paste::strip_image_metadata(std::move(data), *images::image_extension_for(*mime), limits);
    if (!prepared) {
      answer = Refused{prepared.error().message()};
    } else {
      auto written = paste::write_pasted_asset(root, std::move(*prepared), paste::asset_stem_from_base(name));
      if (!written) {
        // Only a full disk sets the mark; other write errors leave it as it was.
        if (error_is_disk_full(written.error())) exhaustion.set_disk_full(vault_id, true);
        return std::move(written.error());
      }
      // judge rejects a record whose placed link fails this same test, so such a link must not get
      // into the record.
      answer = is_fileable_asset_link(written->rel) ? Attempt(PlacedAt{written->rel})
                                                    : Attempt(Refused{"its copy's name splits an embed"});
    }
  }
  exhaustion.set_disk_full(vault_id, false);
  return answer;
}

}  // namespace

void set_intake_attempt_hook_for_tests(std::function<void()> hook) { attempt_hook() = std::move(hook); }

bool is_heif_family(std::string_view bytes) {
  // The file type box has "ftyp" in bytes 4 to 7 and its major brand in bytes 8 to 11; compatible
  // brands are not looked at.
  if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return false;
  const std::string_view brand = bytes.substr(8, 4);
  for (std::string_view b : {"heic", "heix", "heim", "heis", "mif1", "msf1", "heif"}) {
    if (brand == b) return true;
  }
  return false;
}

bool capture_image_settled(const fs::path& root, const std::vector<std::optional<std::string>>& assets,
                           const std::map<std::uint64_t, DecodeFailures>& counters, std::uint64_t index) {
  // A slot past the end has not been reached. An empty slot is a refused picture only if it has no
  // counter: when picture 0 waits and picture 1 lands, the list is an empty slot and a link, and
  // the counter at 0 shows that it is still open.
  if (index >= assets.size()) return false;
  if (assets[index]) {
    auto path = resolve_vault_path(root, *assets[index]);
    struct stat st {};
    // A link whose file has since gone is not settled, so the picture is taken in again.
    return path && ::stat(path->c_str(), &st) == 0;
  }
  return !counters.contains(index);
}

Result<IntakeAnswer> intake_capture_images(AppHandle& app, std::string_view vault_id, const fs::path& inbox,
                                           const fs::path& record_path, CaptureRecord& record,
                                           const std::vector<fs::path>& staged) {
  auto state = app.states().get<AppState>();
  auto cache = app.states().get<CacheDb>();
  if (!state || !cache) return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "the application is not set up")));
  // A placement already in the record is continued; judge has made sure that it names this vault.
  capture::Placed working = record.placed ? *record.placed : capture::Placed{std::string(vault_id), {}};
  auto root = find_registered_vault(*state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));

  std::vector<std::uint64_t> work;
  for (std::uint64_t i = 0; i < record.attachments.size(); ++i) {
    if (!capture_image_settled(*root, working.assets, record.decode_failures, i)) work.push_back(i);
  }
  if (work.empty()) return working.assets;

  files::FilesContext ctx;
  ctx.state = state.get();
  ctx.data_root = cache->data_root();
  auto writable = files::resolve_writable_vault_root(ctx, vault_id);
  if (!writable) return std::unexpected(std::move(writable.error()));
  auto limits = paste::paste_image_limits(*state, false);
  if (!limits) return std::unexpected(std::move(limits.error()));

  bool waits = false;
  for (const std::uint64_t i : work) {
    const fs::path& picture = staged.at(i);
    const std::int64_t now = capture_now_ms();
    std::optional<DecodeFailures> before;
    if (auto it = record.decode_failures.find(i); it != record.decode_failures.end()) before = it->second;
    DecodeFailures next;
    next.first_ms = before ? before->first_ms : std::uint64_t(now);
    next.deaths_past_the_bound = before ? before->deaths_past_the_bound : 0;
    // The last try is still open, as after a stop in the middle of it. It counts as a death only
    // when the recorded tries and the span between first and last have both reached their bounds.
    if (before && before->unanswered && before->tries >= kRetryBoundTries &&
        non_negative(std::int64_t(before->last_ms) - std::int64_t(before->first_ms)) >= kRetryBoundSpanMs) {
      next.deaths_past_the_bound = saturating_add(before->deaths_past_the_bound);
    }
    const std::int64_t last = before ? std::int64_t(before->last_ms) : 0;
    next.tries = before ? before->tries : 0;
    next.last_ms = before ? before->last_ms : 0;
    // A try that follows the last one too closely is made but not counted, so quick restarts do
    // not use up the bound.
    if (non_negative(now - last) >= kTrySpacingMs) {
      next.tries = saturating_add(next.tries);
      next.last_ms = std::uint64_t(now);
    }
    next.unanswered = true;

    std::optional<std::string> entry;
    // With one death on record and another open try past the bounds, the count becomes 2 and the
    // picture is quarantined without being opened again.
    if (next.deaths_past_the_bound >= 2) {
      if (auto q = quarantine_capture_image(inbox, record.id, picture); !q) return std::unexpected(std::move(q.error()));
      log::warn(kTarget, "a shared picture's tries kept going unanswered; it is quarantined and the rest files",
                {{"id", record.id}, {"at", i}});
    } else {
      record.decode_failures[i] = next;
      if (auto w = write_capture_record(record_path, record); !w) return std::unexpected(std::move(w.error()));
      if (attempt_hook()) attempt_hook()();
      Attempt answer = attempt_picture(picture, record.attachments[i].name, *writable, *limits, vault_id,
                                       cache->exhaustion());
      if (auto* error = std::get_if<AppError>(&answer)) {
        // Such an error is not held against the picture, so its counter returns to the former
        // value, or goes away if there was none.
        if (before) {
          record.decode_failures[i] = *before;
        } else {
          record.decode_failures.erase(i);
        }
        if (auto w = write_capture_record(record_path, record); !w) return std::unexpected(std::move(w.error()));
        return std::unexpected(std::move(*error));
      }
      if (std::holds_alternative<WouldNotDecode>(answer)) {
        // The attempt came to an end, so a later run must not take it for a death.
        next.unanswered = false;
        record.decode_failures[i] = next;
        // Both bounds have to be met; many tries in a short time, or few over a long one, keep the
        // picture waiting.
        if (!(next.tries >= kRetryBoundTries && non_negative(now - std::int64_t(next.first_ms)) >= kRetryBoundSpanMs)) {
          if (auto w = write_capture_record(record_path, record); !w) return std::unexpected(std::move(w.error()));
          waits = true;
          continue;
        }
        if (auto q = quarantine_capture_image(inbox, record.id, picture); !q) return std::unexpected(std::move(q.error()));
        log::warn(kTarget, "a shared picture would not decode; it is quarantined and the rest files",
                  {{"id", record.id}, {"at", i}});
      } else if (auto* refused = std::get_if<Refused>(&answer)) {
        if (auto q = quarantine_capture_image(inbox, record.id, picture); !q) return std::unexpected(std::move(q.error()));
        log::warn(kTarget, "a shared image was refused and is not filed", {{"id", record.id}, {"reason", refused->reason}});
      } else {
        entry = std::get<PlacedAt>(answer).path;
      }
    }
    // The counter goes before the record is written, because an empty slot that still had one
    // would read as open.
    record.decode_failures.erase(i);
    if (working.assets.size() <= i) working.assets.resize(i + 1);
    working.assets[i] = std::move(entry);
    record.placed = working;
    if (auto w = write_capture_record(record_path, record); !w) return std::unexpected(std::move(w.error()));
  }
  // Links placed so far are already in the record file, so the next run takes up only the open
  // pictures.
  if (waits) return IntakeWaits{};
  return working.assets;
}

}  // namespace tovel::capture
