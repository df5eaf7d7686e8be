/*
 * Reveals, saves, acknowledges, rotates and creates the account's recovery kit and runs the cover
 * sweep, with each request handled on the sync thread. The commands queue a tagged request and
 * wait, and each row lists the states its handler takes from the context. Reveal and save open the
 * stored seed with the cached account key and turn it into words, which scope guards wipe
 * afterwards; acknowledging only clears a flag in the local row. Rotation, set-up and the sweep
 * share one helper that lends them the key, so a job must be done with it when it returns.
 */
#include "features/sync/commands/kit_commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <utility>

#include "components/sync_protocol/recovery_words.hpp"
#include "components/sync_protocol/secret.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/commands/frame.hpp"
#include "features/sync/commands/kit_steps.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/sync/kit_rotation/kit_jobs.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "features/vaults/services.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"

namespace tovel::sync {
namespace {

constexpr std::string_view kTarget = "tovel::features::sync::commands::kit";
// 22 bytes of header and at most 8 letters and a line feed per word.
constexpr std::size_t kKitFileReserve = 22 + 9 * sync_protocol::kRecoveryWordCount;

template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

void wipe_text(std::string& text) {
  // Wiping comes before clear(), which only resets the length and would leave the characters in
  // the buffer with no size to wipe them by.
  sync_protocol::wipe(reinterpret_cast<std::uint8_t*>(text.data()), text.size());
  text.clear();
}

// The kit's plain seed under the signed-in account's cached key.
Result<Key32> unlocked_kit_seed(AccountStore& store, SessionKeys& session_keys, AppState& config, const Clock& clock) {
  // The key comes first because the seed is stored sealed under it. A missing or expired key
  // therefore ends the call before the store is read.
  auto key = unlocked_account_key(session_keys, config, clock);
  if (!key) return fail<Key32>(std::move(key.error()));
  auto seed = open_stored_kit_seed(key->view(), store);
  if (!seed) return fail<Key32>(std::move(seed.error()));
  // The outer result tells whether opening worked and the inner optional whether there is a kit at
  // all; an account without one gets its own message.
  if (!*seed) return fail<Key32>(AppError::sync("this account has no recovery kit"));
  return std::move(**seed);
}

// A write may take fewer bytes than offered: if 60 of 100 are taken, the loop goes on with the
// remaining 40. A call interrupted by a signal is repeated with the same text, and empty text
// writes nothing.
Result<void> write_whole(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail<void>(AppError::io_errno(errno));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The words wiped whatever way the scope is left.
struct WordsWipe {
  // Holds a reference, so the guard must be declared after the vector it wipes and is then
  // destroyed before it.
  std::vector<std::string>& words;
  ~WordsWipe() { wipe_words(words); }
};

}  // namespace

void wipe_words(std::vector<std::string>& words) {
  for (auto& word : words) wipe_text(word);
  words.clear();
}

// Returns the words in plain text, so the caller has to wipe them; both callers here do it with a
// guard. The save request goes through this function too and so needs the same cached key.
Result<std::vector<std::string>> handle_reveal_recovery_kit_request(AccountStore& store, SessionKeys& session_keys,
                                                                   AppState& config, const Clock& clock) {
  auto seed = unlocked_kit_seed(store, session_keys, config, clock);
  if (!seed) return fail<std::vector<std::string>>(std::move(seed.error()));
  return sync_protocol::recovery_kit_words(seed->view());
}

std::string recovery_kit_file_text(const std::vector<std::string>& words) {
  std::string text;
  // Reserving the full size keeps the text in one buffer. Growing step by step would free earlier
  // buffers with words still in them, out of reach of the later wipe. For a list of 24 words the
  // formula gives 22 + 9 * 24 = 238 bytes.
  text.reserve(kKitFileReserve);
  text += kRecoveryKitFileHeader;
  for (const auto& word : words) {
    text += word;
    text += '\n';
  }
  return text;
}

Result<void> handle_save_recovery_kit_request(std::string_view dest, const std::filesystem::path& log_dir,
                                              AccountStore& store, SessionKeys& session_keys, AppState& config,
                                              const Clock& clock) {
  // The words are obtained before the destination is touched, so an account without a kit or a
  // locked key leaves no empty file behind.
  auto words = handle_reveal_recovery_kit_request(store, session_keys, config, clock);
  if (!words) return fail<void>(std::move(words.error()));
  WordsWipe words_wipe{*words};
  std::string text = recovery_kit_file_text(*words);
  struct TextWipe {
    std::string& text;
    // Runs on every return below, including the failed ones, and before the text itself is
    // destroyed.
    ~TextWipe() { wipe_text(text); }
  } text_wipe{text};

  auto path = parse_destination(dest);
  if (!path) return fail<void>(std::move(path.error()));
  // Tested before the file is opened, so a destination inside the log directory is refused without
  // being created.
  if (auto outside = ensure_destination_outside_log_dir(log_dir, *path); !outside) return outside;
  // The words open every synced vault: the file is the owner's alone, also when it existed.
  auto fd = open_destination_for_write(dest, 0600);
  if (!fd) return fail<void>(std::move(fd.error()));
  // The mode passed at opening counts only for a file that is newly created. Setting it again
  // covers an existing file, and doing so before the write means the words are not written under
  // wider permissions.
  if (::fchmod(fd->get(), 0600) != 0) return fail<void>(AppError::io_errno(errno));
  if (auto written = write_whole(fd->get(), text); !written) return written;
  // The descriptor is released from its owner so that it is closed once, here, where an error
  // reported by close can still fail the save.
  if (::close(fd->release()) != 0) return fail<void>(AppError::io_errno(errno));
  return {};
}

Result<void> handle_acknowledge_recovery_kit_request(AccountStore& store) {
  auto kit = recovery_kit(store);
  if (!kit) return fail<void>(std::move(kit.error()));
  if (!*kit) return fail<void>(AppError::sync("this account has no recovery kit"));
  // Acknowledging twice is fine: the second call finds the flag already cleared and writes
  // nothing.
  if (!(*kit)->kit_pending) return {};
  // The whole row is taken over and stored again with just the flag changed, so the rest of the
  // kit stays as it was.
  RecoveryKitRow kept = std::move(**kit);
  kept.kit_pending = false;
  return install_recovery_kit(store, kept);
}

namespace {

std::filesystem::path log_dir_of(AppHandle& app) {
  const auto services = app.states().get<vaults::VaultServices>();
  // The registered services' environment decides the directory when there is one; otherwise the
  // default lookup does.
  return services ? resolve_logs_dir(services->env) : resolve_logs_dir();
}

SyncAnswer run_reveal(DispatchContext& c) {
  std::shared_ptr<Clock> hold;
  auto words = handle_reveal_recovery_kit_request(*c.account, *c.session_keys, *c.config, command_clock(c.app, hold));
  if (!words) return std::unexpected(std::move(words.error()));
  WordsWipe wipe{*words};
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  // Each word is copied into the answer, so the wipe at the end of the scope does not empty what
  // is sent back.
  for (const auto& word : *words) out.push_back(word);
  return out;
}

SyncAnswer run_save(DispatchContext& c) {
  auto* arguments = dynamic_cast<SaveKitArguments*>(c.request.arguments.get());
  if (!arguments) return std::unexpected(AppError::sync("the save request carries no destination"));
  std::shared_ptr<Clock> hold;
  auto saved = handle_save_recovery_kit_request(arguments->dest, log_dir_of(c.app), *c.account, *c.session_keys,
                                                *c.config, command_clock(c.app, hold));
  if (!saved) return std::unexpected(std::move(saved.error()));
  return nlohmann::ordered_json(nullptr);
}

SyncAnswer run_acknowledge(DispatchContext& c) {
  if (auto out = handle_acknowledge_recovery_kit_request(*c.account); !out) return std::unexpected(std::move(out.error()));
  return nlohmann::ordered_json(nullptr);
}

// A kit job with the signed-in account's cached key in hand.
template <class T>
Result<T> with_kit_job(DispatchContext& c, const std::function<Result<T>(const KitJob&)>& job) {
  // The clock holder and the key stay in this frame while the job runs. The job gets only a view
  // and references, so it must not keep them after returning.
  std::shared_ptr<Clock> hold;
  const Clock& clock = command_clock(c.app, hold);
  auto key = unlocked_account_key(*c.session_keys, *c.config, clock);
  if (!key) return fail<T>(std::move(key.error()));
  return job(KitJob{key->view(), *c.account, *c.sync_db, c.scheduler.relay_client(), *c.config,
                    sync_protocol::os_random_bytes(), clock, {}});
}

SyncAnswer run_rotate(DispatchContext& c) {
  // The result type is written out because it cannot be deduced from a lambda passed as a
  // std::function. True means another device's kit won and was adopted; false is a success as
  // well.
  auto adopted = with_kit_job<bool>(c, [](const KitJob& job) { return rotate_recovery_kit(job); });
  if (!adopted) return std::unexpected(std::move(adopted.error()));
  if (*adopted) log::info(kTarget, "the recovery-kit rotation adopted another device's kit");
  return nlohmann::ordered_json{{"adopted_winner", *adopted}};
}

SyncAnswer run_set_up(DispatchContext& c) {
  auto made = with_kit_job<void>(c, [](const KitJob& job) { return create_recovery_kit(job); });
  if (!made) return std::unexpected(std::move(made.error()));
  return nlohmann::ordered_json(nullptr);
}

// Nobody waits for the sweep's answer; the counts are for the log and the tests.
SyncAnswer run_cover_sweep(DispatchContext& c) {
  auto report = with_kit_job<CoverReport>(c, [](const KitJob& job) { return run_kit_cover_sweep(job); });
  if (!report) return std::unexpected(std::move(report.error()));
  return nlohmann::ordered_json{
      {"rewrapped", report->rewrapped}, {"skipped", report->skipped}, {"already_covered", report->already_covered}};
}

// The helper dereferences the store, database, keys and configuration without a null test, so they
// have to be listed here.
const std::vector<DispatchState> kKitJobStates = {DispatchState::AccountStore, DispatchState::SyncDb,
                                                  DispatchState::SessionKeys, DispatchState::AppState,
                                                  DispatchState::Reachability};

}  // namespace

DispatchRow reveal_recovery_kit_row() {
  // Reveal, save and acknowledge use no relay client and leave the offline guard at its default;
  // the three kit jobs below set it.
  return DispatchRow{.tag = kRevealRecoveryKitTag,
                     .states = {DispatchState::AccountStore, DispatchState::SessionKeys, DispatchState::AppState},
                     .handler = run_reveal};
}

DispatchRow save_recovery_kit_row() {
  return DispatchRow{.tag = kSaveRecoveryKitTag,
                     .states = {DispatchState::AccountStore, DispatchState::SessionKeys, DispatchState::AppState},
                     .handler = run_save};
}

DispatchRow acknowledge_recovery_kit_row() {
  return DispatchRow{.tag = kAcknowledgeRecoveryKitTag, .states = {DispatchState::AccountStore}, .handler = run_acknowledge};
}

DispatchRow rotate_recovery_kit_row() {
  return DispatchRow{.tag = kRotateRecoveryKitTag, .states = kKitJobStates, .offline_guard = true, .handler = run_rotate};
}

DispatchRow kit_cover_sweep_row() {
  return DispatchRow{.tag = kKitCoverSweepTag, .states = kKitJobStates, .offline_guard = true, .handler = run_cover_sweep};
}

DispatchRow set_up_recovery_kit_row() {
  return DispatchRow{.tag = kSetUpRecoveryKitTag, .states = kKitJobStates, .offline_guard = true, .handler = run_set_up};
}

Result<nlohmann::ordered_json> sync_reveal_recovery_kit(SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kRevealRecoveryKitTag);
}

Result<nlohmann::ordered_json> sync_save_recovery_kit(std::string dest, SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kSaveRecoveryKitTag, std::make_unique<SaveKitArguments>(std::move(dest)));
}

Result<nlohmann::ordered_json> sync_acknowledge_recovery_kit(SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kAcknowledgeRecoveryKitTag);
}

Result<nlohmann::ordered_json> sync_rotate_recovery_kit(SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kRotateRecoveryKitTag);
}

Result<nlohmann::ordered_json> sync_set_up_recovery_kit(SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kSetUpRecoveryKitTag);
}

void register_recovery_kit_commands(CommandTable& table) {
  // The names follow the order of each function's parameters, as in "dest" before "scheduler" for
  // saving. The cover sweep has a row but no command here.
  table.add("sync_reveal_recovery_kit", CommandRun::Spawned, {"scheduler"}, &sync_reveal_recovery_kit);
  table.add("sync_save_recovery_kit", CommandRun::Spawned, {"dest", "scheduler"}, &sync_save_recovery_kit);
  table.add("sync_acknowledge_recovery_kit", CommandRun::Spawned, {"scheduler"}, &sync_acknowledge_recovery_kit);
  table.add("sync_rotate_recovery_kit", CommandRun::Spawned, {"scheduler"}, &sync_rotate_recovery_kit);
  table.add("sync_set_up_recovery_kit", CommandRun::Spawned, {"scheduler"}, &sync_set_up_recovery_kit);
}

}  // namespace tovel::sync
