/*
 * Turns kit words or a kit file into the seed that re-wraps the account's roots after a password
 * reset, or mints and publishes a new kit. Each sync_ function sends a tagged request through the
 * scheduler and waits; the row with that tag leads to a run_ function, which builds a context of
 * references and calls the matching handle_ function. The words path and the file path meet in
 * seed_from_words and then in reset_with_seed. Only the seed crosses into reset_with_seed, so a
 * second try there needs neither the words nor the file.
 */
#include "features/sync/commands/kit_reset.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "components/sync_protocol/recovery_words.hpp"
#include "features/sync/account/records.hpp"
#include "features/sync/account/session.hpp"
#include "features/sync/client/keys/key_calls.hpp"
#include "features/sync/client/session/session_calls.hpp"
#include "features/sync/commands/frame.hpp"
#include "features/sync/commands/kit_commands.hpp"
#include "features/sync/commands/kit_steps.hpp"
#include "features/sync/config/sync_config.hpp"
#include "features/sync/keys/kit.hpp"
#include "features/sync/keys/reset.hpp"
#include "features/sync/scheduler/command_side.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/note_paths.hpp"

namespace tovel::sync {
namespace {

// T can't be deduced from the error, so each caller names the value type of the Result it returns.
template <class T>
Result<T> fail(AppError error) {
  return std::unexpected(std::move(error));
}

// Must stay equal to kRecoveryKitFileHeader without its line feed; if only one of the two changes,
// files saved by this program are refused here.
constexpr std::string_view kKitFileFirstLine = "tovel-recovery-kit v1";

// Words compare without regard to ASCII case; the list is lower-case.
Result<Key32> seed_from_words(std::vector<std::string>& words) {
  // Lower-cased in place, 'Q' (81) becoming 81 - 65 + 97 = 113, 'q', so no second copy of the
  // words is made that would need its own wipe. Bytes outside A to Z stay as they are.
  for (auto& word : words) {
    for (char& c : word) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  auto seed = sync_protocol::parse_recovery_kit_words(words);
  if (!seed) return fail<Key32>(AppError::not_a_recovery_kit());
  return std::move(*seed);
}

// Every root the kit opens re-wrapped under the account key, with one refresh and one more try
// after the relay's 401.
Result<KitResetOutcome> reset_with_seed(const Key32& seed, const KitResetContext& in) {
  // The settings are read before the rewrap starts, so a configuration error ends the call with no
  // root touched.
  auto settings = sync_config(in.config);
  if (!settings) return fail<KitResetOutcome>(std::move(settings.error()));
  KitResetOutcome outcome;
  auto done = run_reset_rewrap(
      ResetRewrapContext{in.session_keys, *settings, in.store, in.shared, in.clock},
      [&](const Key32& account_key) -> Result<void> {
        auto report = rewrap_roots_after_reset(ResetRewrapInputs{seed.view(), account_key.view(), in.store, in.sync,
                                                                 in.shared, in.config, in.random, in.pacing});
        if (!report) return fail<void>(std::move(report.error()));
        // Assigned, not added: if the callback runs a second time, the counts are those of the
        // last pass that succeeded and no root is counted twice. A root the kit can't open is
        // reported in `unopenable` and doesn't fail the reset.
        outcome = KitResetOutcome{report->reopened, report->unopenable};
        return {};
      },
      in.pacing);
  if (!done) return fail<KitResetOutcome>(std::move(done.error()));
  return outcome;
}

// The whole buffer, its spare capacity too, overwritten when the scope ends.
struct BufferWipe {
  // Held by reference, so the guard must be declared after its string; it is then destroyed first,
  // while the string still exists.
  std::string& buffer;
  ~BufferWipe() {
    // Growing to exactly the capacity never reallocates, and it brings the spare bytes within
    // size(), so the wipe below covers the whole block and not just the text's length.
    buffer.resize(buffer.capacity());
    sync_protocol::wipe(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size());
    buffer.clear();
  }
};

// At most the first `kKitFileReadBound` bytes of the file.
Result<void> read_bounded(const std::filesystem::path& path, std::string& buffer) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail<void>(AppError::io_errno(errno));
  buffer.resize(kKitFileReadBound);
  std::size_t filled = 0;
  // One read may return less than was asked for, so reading goes on until end of file or the
  // bound. A 300-byte file takes a read of 300 and then one of 0; a 10000-byte file stops at 8192.
  while (filled < kKitFileReadBound) {
    const ssize_t n = ::read(fd.get(), buffer.data() + filled, kKitFileReadBound - filled);
    // A signal before any byte arrived is no failure; the same read is tried again at the same
    // offset.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail<void>(AppError::io_errno(errno));
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // The bytes past what was read are zeros already; only the length shrinks.
  buffer.resize(filled);
  return {};
}

}  // namespace

nlohmann::ordered_json KitResetOutcome::serialize() const {
  return nlohmann::ordered_json{{"reopened", reopened}, {"unopenable", unopenable}};
}

// Covers a request destroyed before its handler ran; after handle_reset_with_kit_words_request the
// words have already been wiped once.
KitWordsArguments::~KitWordsArguments() { wipe_words(words); }

Result<sync_protocol::Key32> seed_from_kit_file_text(std::string_view text) {
  if (!is_valid_utf8(text)) return fail<Key32>(AppError::not_a_recovery_kit());
  // The first line must match exactly and end in a line feed. The header is 21 characters, so
  // first_end is 21 and the words start at offset 22; a trailing space or carriage return makes
  // the line differ and the file is refused.
  const std::size_t first_end = text.find('\n');
  if (first_end == std::string_view::npos || text.substr(0, first_end) != kKitFileFirstLine) {
    return fail<Key32>(AppError::not_a_recovery_kit());
  }
  std::vector<std::string> words;
  // The return value is worked out before this guard runs, so the words are still there for
  // seed_from_words and are wiped whether it succeeds or fails.
  struct Wipe {
    std::vector<std::string>& words;
    ~Wipe() { wipe_words(words); }
  } wipe{words};
  std::string_view rest = text.substr(first_end + 1);
  // Stops at the word count, so later lines are ignored. An empty line still takes a place as an
  // empty word.
  while (words.size() < sync_protocol::kRecoveryWordCount && !rest.empty()) {
    const std::size_t end = rest.find('\n');
    // For "one\ntwo" the first pass has end 3 and leaves "two"; the second finds no line feed, so
    // substr takes the remainder and `rest` becomes empty. The last word therefore needs no line
    // feed after it.
    words.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return seed_from_words(words);
}

Result<KitResetOutcome> handle_reset_with_kit_words_request(std::vector<std::string>& words,
                                                            const KitResetContext& in) {
  auto seed = seed_from_words(words);
  // Wiped before the result is looked at, so a refused kit leaves through the same wipe and the
  // words are gone before the relay work begins.
  wipe_words(words);
  if (!seed) return fail<KitResetOutcome>(std::move(seed.error()));
  return reset_with_seed(*seed, in);
}

Result<KitResetOutcome> handle_reset_with_kit_file_request(std::string_view src, const KitResetContext& in) {
  auto path = parse_destination(src);
  if (!path) return fail<KitResetOutcome>(std::move(path.error()));
  std::string text;
  // Room for the full bound is taken up front, so the resize in read_bounded stays in this block.
  // The guard wipes only the block the string holds at the end, and a reallocation after text was
  // read would leave the old one behind.
  text.reserve(kKitFileReadBound);
  BufferWipe wipe{text};
  if (auto read = read_bounded(*path, text); !read) return fail<KitResetOutcome>(std::move(read.error()));
  auto seed = seed_from_kit_file_text(text);
  if (!seed) return fail<KitResetOutcome>(std::move(seed.error()));
  return reset_with_seed(*seed, in);
}

// Safe to repeat after a partial failure: a kit that was minted but not published still opens with
// the current key, so the next call skips the mint and publishes that same seed.
Result<bool> handle_reset_mint_account_kit_request(const MintContext& in) {
  auto key = unlocked_account_key(in.session_keys, in.config, in.clock);
  if (!key) return fail<bool>(std::move(key.error()));
  ClientAccountRelay relay(in.shared, in.pacing);
  if (auto due = refresh_if_due(relay, in.store, in.clock); !due) return fail<bool>(std::move(due.error()));
  auto email = account_email(in.store);
  if (!email) return fail<bool>(std::move(email.error()));
  if (!*email) return fail<bool>(AppError::sync("no account is signed in"));
  auto row = recovery_kit(in.store);
  if (!row) return fail<bool>(std::move(row.error()));
  // A row whose seed doesn't open under the current account key is replaced by a new kit.
  const bool opens = kit_seed_opens(*row, key->view()).has_value();
  if (!opens) {
    // The new kit takes its generation from the relay, not 0 as in ensure_account_kit_published,
    // since the account may have had kits before.
    auto generation = next_relay_kit_generation(in.shared, in.pacing);
    if (!generation) return fail<bool>(std::move(generation.error()));
    if (auto minted = mint_account_kit(in.store, **email, key->view(), *generation, in.random); !minted) {
      return fail<bool>(std::move(minted.error()));
    }
  } else if ((*row)->seed_published) {
    // The kit opens and is already published, so nothing is minted or sent.
    return false;
  }
  return publish_account_kit_seed(in.store, key->view(), in.shared);
}

Result<nlohmann::ordered_json> kit_reset_reply(Result<KitResetOutcome> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return outcome->serialize();
}

namespace {

// The context stores references only, so the account, keys, databases and clock must outlive the
// handler call. The last member, `{}`, is the default pacing.
KitResetContext kit_reset_context(DispatchContext& c, const Clock& clock) {
  return KitResetContext{*c.account, *c.session_keys, *c.sync_db, *c.config, c.scheduler.relay_client(),
                         sync_protocol::os_random_bytes(), clock, {}};
}

SyncAnswer run_kit_words(DispatchContext& c) {
  auto* a = dynamic_cast<KitWordsArguments*>(c.request.arguments.get());
  // The cast gives null both for a request without arguments and for one with another command's
  // arguments; either is answered with an error.
  if (!a) return std::unexpected(AppError::sync("the kit reset carries no words"));
  // Declared outside the call so that a clock command_clock keeps in it lives until the handler
  // returns; the context has only a reference to it.
  std::shared_ptr<Clock> hold;
  return kit_reset_reply(handle_reset_with_kit_words_request(a->words, kit_reset_context(c, command_clock(c.app, hold))));
}

SyncAnswer run_kit_file(DispatchContext& c) {
  auto* a = dynamic_cast<KitFileArguments*>(c.request.arguments.get());
  if (!a) return std::unexpected(AppError::sync("the kit reset carries no file"));
  std::shared_ptr<Clock> hold;
  return kit_reset_reply(handle_reset_with_kit_file_request(a->src, kit_reset_context(c, command_clock(c.app, hold))));
}

SyncAnswer run_mint(DispatchContext& c) {
  std::shared_ptr<Clock> hold;
  auto minted = handle_reset_mint_account_kit_request(MintContext{*c.account, *c.session_keys, *c.config,
                                                                  c.scheduler.relay_client(),
                                                                  sync_protocol::os_random_bytes(),
                                                                  command_clock(c.app, hold), {}});
  if (!minted) return std::unexpected(std::move(minted.error()));
  // False is a normal answer here, not an error: the account's kit was already in place or another
  // device's was adopted.
  return nlohmann::ordered_json{{"minted", *minted}};
}

// The run functions dereference the context's pointers without a null check, so a state they use
// must be listed here.
const std::vector<DispatchState> kKitResetStates = {DispatchState::AccountStore, DispatchState::SyncDb,
                                                    DispatchState::SessionKeys, DispatchState::AppState,
                                                    DispatchState::Reachability};

}  // namespace

DispatchRow reset_with_kit_words_row() {
  return DispatchRow{
      .tag = kResetWithKitWordsTag, .states = kKitResetStates, .offline_guard = true, .handler = run_kit_words};
}

DispatchRow reset_with_kit_file_row() {
  return DispatchRow{
      .tag = kResetWithKitFileTag, .states = kKitResetStates, .offline_guard = true, .handler = run_kit_file};
}

// SyncDb is left out because minting touches the account store and the relay but no root;
// MintContext has no member for it.
DispatchRow reset_mint_account_kit_row() {
  return DispatchRow{.tag = kResetMintAccountKitTag,
                     .states = {DispatchState::AccountStore, DispatchState::SessionKeys, DispatchState::AppState,
                                DispatchState::Reachability},
                     .offline_guard = true,
                     .handler = run_mint};
}

Result<nlohmann::ordered_json> sync_reset_with_kit_words(std::vector<std::string> words, SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kResetWithKitWordsTag,
                                    std::make_unique<KitWordsArguments>(std::move(words)));
}

Result<nlohmann::ordered_json> sync_reset_with_kit_file(std::string src, SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kResetWithKitFileTag, std::make_unique<KitFileArguments>(std::move(src)));
}

Result<nlohmann::ordered_json> sync_reset_mint_account_kit(SyncScheduler& scheduler) {
  return send_sync_request_and_wait(scheduler, kResetMintAccountKitTag);
}

// The quoted names stand in the order of each function's parameters, so a changed signature needs
// its list changed too.
void register_kit_reset_commands(CommandTable& table) {
  table.add("sync_reset_with_kit_words", CommandRun::Spawned, {"words", "scheduler"}, &sync_reset_with_kit_words);
  table.add("sync_reset_with_kit_file", CommandRun::Spawned, {"src", "scheduler"}, &sync_reset_with_kit_file);
  table.add("sync_reset_mint_account_kit", CommandRun::Spawned, {"scheduler"}, &sync_reset_mint_account_kit);
}

}  // namespace tovel::sync
