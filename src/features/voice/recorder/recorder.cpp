/*
 * Carries a voice recording from an empty staging file to a finished asset or inbox entry, and
 * keeps the journal embed in step with it. Opening creates the file and its writer; starting opens
 * the microphone and hands the writer to a thread fed through a channel; stopping or cancelling
 * takes the recording out of the shared state, joins the thread and settles the file. The recorder
 * mutex guards that state, and where both locks are held it is taken before the file write lock. A
 * thread that ends by itself asks for a stop from a separate task.
 */
#include "features/voice/recorder/recorder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "components/markdown/parse.hpp"
#include "components/markdown/reindent.hpp"
#include "components/markdown/render.hpp"
#include "components/markdown/splice.hpp"
#include "features/files/commands/commands.hpp"
#include "features/files/device_offset.hpp"
#include "features/files/journal.hpp"
#include "features/files/listing.hpp"
#include "features/files/paste/assets.hpp"
#include "features/files/save.hpp"
#include "features/files/trash.hpp"
#include "features/settings/modules.hpp"
#include "features/vaults/active_vault.hpp"
#include "features/voice/recorder/inbox.hpp"
#include "features/voice/recorder/inbox_drain.hpp"
#include "features/voice/recorder/placement.hpp"
#include "features/voice/recorder/recorder_json.hpp"
#include "features/voice/recorder/recording_names.hpp"
#include "features/voice/recorder/voice_config.hpp"
#include "kernel/config/config.hpp"
#include "kernel/config/managed_states.hpp"
#include "kernel/fs/fs.hpp"
#include "kernel/fs/path_guard.hpp"
#include "kernel/log/log.hpp"
#include "kernel/runtime/threads.hpp"

namespace tovel::voice {

namespace fs = std::filesystem;
namespace md = markdown;

namespace {

constexpr std::string_view kTarget = "tovel::voice::recorder";
// Inclusive: the name search tries 0 through 9999, which is 10,000 candidates.
constexpr std::uint32_t kMaxNameNumber = 9999;
// Samples are 48 kHz mono, so one millisecond is 48 of them.
constexpr std::uint64_t kSamplesPerMs = 48;
constexpr std::uint64_t kReportSamples = 4800;  // 100 ms of audio

// Turns a state that was never set up into an I/O error carrying its name, so callers can pass the
// error on instead of testing for null.
template <class T>
Result<std::shared_ptr<T>> state_of(AppHandle& app, std::string_view name) {
  auto state = app.states().get<T>();
  if (!state) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, std::string(name) + " is not set up")));
  }
  return state;
}

// The process-wide marker of when the current recording began.
std::mutex marker_mutex;
std::optional<std::uint64_t> marker;

// The marker follows the emitted events, not the recorder's state: it changes only when an event
// goes through here.
void update_marker(const RecordingView& view, std::uint64_t now_ms) {
  std::lock_guard lock(marker_mutex);
  switch (view.phase) {
    case RecordingView::Phase::Recording:
      // Only the first Recording event sets it. With now_ms 10,000 and elapsed_ms 100 it becomes
      // 9,900, and later events leave it alone. The comparison keeps the unsigned subtraction from
      // wrapping when the elapsed time exceeds the clock.
      if (!marker) marker = now_ms > view.elapsed_ms ? now_ms - view.elapsed_ms : 0;
      break;
    case RecordingView::Phase::Idle:
    case RecordingView::Phase::Stopping: marker.reset(); break;
    case RecordingView::Phase::Opened: break;
  }
}

// The marker is updated first, so it stays right even when the emit throws. A std::exception is
// logged and goes no further, because callers are in the middle of a state change or on the
// recorder thread and must not be cut short by a listener problem.
void emit_recording_event(AppHandle& app, const RecordingView& view, const StoppedRecording* stopped) {
  update_marker(view, unix_now_ms());
  try {
    app.emit(kRecordingEvent, recording_event(view, stopped));
  } catch (const std::exception& e) {
    log::warn(kTarget, "failed to emit voice://recording", {{"error", std::string_view(e.what())}});
  }
}

RecordingView phase_view(RecordingView::Phase phase, std::string asset_path = {}) {
  RecordingView view;
  view.phase = phase;
  view.asset_path = std::move(asset_path);
  return view;
}

// Rounds up, so any recorded sample gives at least 1 ms: 1 sample gives 1, 4,800 give 100, 4,801
// give 101, and 0 stays 0.
std::uint64_t duration_of(std::uint64_t samples) { return (samples + kSamplesPerMs - 1) / kSamplesPerMs; }

// Moves the staging file of a recording that did not open to the trash; recovery finds it otherwise.
void remove_unopened_staging_file(const fs::path& staging) {
  if (auto trashed = files::move_to_trash(staging); !trashed) {
    log::warn(kTarget, "an unopened recording's staging file stays for recovery",
              {{"error", trashed.error().message()}, {"path", staging.string()}});
  }
}

// Changes `doc` in place and returns the text of the whole note. An index outside the document
// becomes an editor error and nothing is rendered.
Result<std::string> render_spliced(md::Document& doc, const std::vector<md::SpliceEdit>& edits) {
  if (auto spliced = md::splice_blocks(doc, edits); !spliced) {
    return std::unexpected(AppError::editor("edit index " + std::to_string(spliced.error().index) +
                                            " out of bounds (document has " + std::to_string(spliced.error().count) +
                                            " blocks)"));
  }
  md::normalize_block_indent(doc);
  return md::render_document(doc);
}

// Rewrites (or, without a replacement, removes) the first block that is exactly the embed of
// `target`; nothing when the note holds none.
Result<std::optional<JournalUpdate>> update_recording_embed(const files::FilesContext& ctx, std::string_view vault_id,
                                                            std::string_view note_path, std::string_view target,
                                                            const std::optional<std::string>& replacement) {
  // Both callers here have let go of the file write lock by this point, unlike the callers of
  // rewrite_journal_embed, which must hold it.
  auto note = files::read_note_file(ctx, vault_id, note_path);
  if (!note) return std::unexpected(std::move(note.error()));
  const std::string embed = "![[" + std::string(target) + "]]";
  md::Document& doc = note->document;
  // The whole block text has to match. A block where other words stand beside the embed is passed
  // over, so a user's own text is not replaced or removed with it.
  const auto found = std::find_if(doc.blocks.begin(), doc.blocks.end(),
                                  [&](const md::ParsedBlock& b) { return b.block.text == embed; });
  if (found == doc.blocks.end()) return std::optional<JournalUpdate>();
  const auto index = static_cast<std::size_t>(found - doc.blocks.begin());
  auto text = render_spliced(doc, {replacement ? md::SpliceEdit::replace_text(index, *replacement)
                                               : md::SpliceEdit::remove(index)});
  if (!text) return std::unexpected(std::move(text.error()));
  // The hash from the read goes with the save, which ties the new text to the content these edits
  // were made on.
  auto hash = files::save_document_locked(ctx, vault_id, note_path, *text, note->content_hash, "save", std::nullopt,
                                          files::WriteMode::MustExist);
  if (!hash) return std::unexpected(std::move(hash.error()));
  return std::optional<JournalUpdate>(JournalUpdate{std::string(note_path), std::move(*text), std::move(*hash)});
}

// Null when no hand-off is set up; each caller tests it before use, so recording works without
// transcription.
std::shared_ptr<TranscriptionHandoff> handoff_of(AppHandle& app) { return app.states().get<TranscriptionHandoff>(); }

}  // namespace

// Can be called before each use: create_directories reports no error for a folder that is already
// there. The path returned is the resolved one, not simply root / "assets".
Result<fs::path> ensure_assets_dir(const fs::path& root) {
  auto dir = resolve_vault_path(root, "assets");
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  return *dir;
}

// Appends the embed to the day's journal note, unless a block already is exactly that embed. The
// caller holds the file write lock and finishes the save (reindex) after releasing it.
Result<JournalUpdate> place_journal_embed(const files::FilesContext& ctx, std::string_view vault_id,
                                          std::string_view day, std::string_view asset_path) {
  auto page = files::ensure_journal_day(ctx, vault_id, day, false, true);
  if (!page) return std::unexpected(std::move(page.error()));
  auto note = files::read_note_file(ctx, vault_id, *page);
  if (!note) return std::unexpected(std::move(note.error()));
  const std::string embed = "![[" + std::string(asset_path) + "]]";
  // Makes the placement repeatable: when the embed is already there, the note's present text and
  // hash are returned without a write, and the note keeps a single block for the asset.
  for (const auto& block : note->document.blocks) {
    if (block.block.text == embed) return JournalUpdate{*page, note->document.source.str(), note->content_hash};
  }
  md::Document doc = std::move(note->document);
  // The index one past the last block means append: with 3 blocks the embed goes in at 3. It is
  // taken before the splice changes the count.
  const std::size_t at = doc.blocks.size();
  md::Block block;
  block.kind = md::BlockKind::Bullet;
  block.text = embed;
  auto text = render_spliced(doc, {md::SpliceEdit::insert(at, std::move(block))});
  if (!text) return std::unexpected(std::move(text.error()));
  auto target = files::resolve_save_target(ctx, vault_id, *page, note->content_hash);
  if (!target) return std::unexpected(std::move(target.error()));
  auto written = files::write_and_capture(ctx, vault_id, *page, *target, *text, "save", std::nullopt,
                                          files::WriteMode::MustExist);
  if (!written) return std::unexpected(std::move(written.error()));
  // The outer Result can succeed and still carry a refusal, so both layers are checked. A refusal
  // is reported as a stale write, and the journal keeps the text it had.
  if (std::holds_alternative<files::SaveRefusal>(*written)) return std::unexpected(AppError::stale_write(*page));
  return JournalUpdate{*page, std::move(*text), files::hash_hex(std::get<std::uint64_t>(*written))};
}

// Like place_journal_embed, this does the write itself and runs no finish_save, so the reindex is
// left to the caller once the lock is released.
Result<std::optional<JournalUpdate>> rewrite_journal_embed(const files::FilesContext& ctx, std::string_view vault_id,
                                                           std::string_view note_path, std::string_view target,
                                                           std::string_view replacement_target) {
  auto note = files::read_note_file(ctx, vault_id, note_path);
  if (!note) return std::unexpected(std::move(note.error()));
  const std::string embed = "![[" + std::string(target) + "]]";
  md::Document& doc = note->document;
  const auto found = std::find_if(doc.blocks.begin(), doc.blocks.end(),
                                  [&](const md::ParsedBlock& b) { return b.block.text == embed; });
  if (found == doc.blocks.end()) return std::optional<JournalUpdate>();
  const auto index = static_cast<std::size_t>(found - doc.blocks.begin());
  auto text = render_spliced(doc, {md::SpliceEdit::replace_text(index, "![[" + std::string(replacement_target) + "]]")});
  if (!text) return std::unexpected(std::move(text.error()));
  auto target_file = files::resolve_save_target(ctx, vault_id, note_path, note->content_hash);
  if (!target_file) return std::unexpected(std::move(target_file.error()));
  auto written = files::write_and_capture(ctx, vault_id, note_path, *target_file, *text, "save", std::nullopt,
                                          files::WriteMode::MustExist);
  if (!written) return std::unexpected(std::move(written.error()));
  if (std::holds_alternative<files::SaveRefusal>(*written)) {
    return std::unexpected(AppError::stale_write(std::string(note_path)));
  }
  return std::optional<JournalUpdate>(
      JournalUpdate{std::string(note_path), std::move(*text), files::hash_hex(std::get<std::uint64_t>(*written))});
}

// Lets the free functions below reach the recorder's members. The accessors take no lock: state,
// sequence and microphone are to be used only while the mutex returned here is held, as the
// functions below do.
struct RecorderAccess {
  static std::mutex& mutex(VoiceRecorder& r) { return r.mutex_; }
  static VoiceRecorder::State& state(VoiceRecorder& r) { return r.state_; }
  static Microphone& microphone(VoiceRecorder& r) { return *r.microphone_; }
  static std::uint64_t size_cap(VoiceRecorder& r) { return r.size_cap_; }
  static std::uint64_t& sequence(VoiceRecorder& r) { return r.sequence_; }
  static std::shared_ptr<std::atomic<bool>> quiet(VoiceRecorder& r) { return r.quiet_; }
};

// Uses the marker's own mutex, not the recorder's, so it can answer while a cancel holds the
// recorder mutex and waits for the thread to end.
std::optional<std::uint64_t> recording_since() {
  std::lock_guard lock(marker_mutex);
  return marker;
}

// ---------------------------------------------------------------------------------------------
// Opening.

Result<OpenRecordingReply> open_recording(AppHandle& app, std::string_view vault_id, const Placement& placement) {
  auto state = state_of<AppState>(app, "AppState");
  if (!state) return std::unexpected(std::move(state.error()));
  if (!modules_config_or_default(**state).voice) return std::unexpected(AppError::module_off());
  auto ctx = files::files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));
  auto root = files::resolve_writable_vault_root(*ctx, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto recorder = state_of<VoiceRecorder>(app, "VoiceRecorder");
  if (!recorder) return std::unexpected(std::move(recorder.error()));
  VoiceRecorder& r = **recorder;
  // An early refusal before the mutex is taken. Another open can still get in between, so the
  // state is tested again under the lock, and that second test is the one that decides.
  if (r.view().phase != RecordingView::Phase::Idle) return std::unexpected(AppError::recording_in_progress());

  // Held until the function returns, through the probe, the file creation and the journal edit, so
  // no other start, stop or open meets a half-opened recording.
  std::lock_guard lock(RecorderAccess::mutex(r));
  if (!std::holds_alternative<VoiceRecorder::Idle>(RecorderAccess::state(r))) {
    return std::unexpected(AppError::recording_in_progress());
  }
  // Probing comes before the folder and file are made, so a missing microphone leaves nothing
  // behind in the vault.
  if (auto refused = RecorderAccess::microphone(r).probe()) return std::unexpected(refused->to_app_error());
  auto assets = ensure_assets_dir(*root);
  if (!assets) return std::unexpected(std::move(assets.error()));

  // One reading of the clock serves the file name, the journal day and the stored opening time, so
  // all three describe the same instant.
  const auto opened_at = r.now();
  const std::string stem = recording_stem(opened_at);
  std::optional<std::string> name;
  fs::path staging;
  UniqueFd fd;
  // Two things send the search on to the next number: a finished asset with that name, or a
  // staging file for it. If number 0 is a finished asset and number 1 is still being staged, the
  // recording gets number 2. Any other open error ends the search at once.
  for (std::uint32_t n = 0; n <= kMaxNameNumber && !name; ++n) {
    const std::string candidate = files::format_numbered_name(stem, n, "ogg");
    struct stat st {};
    if (::stat((*assets / candidate).c_str(), &st) == 0) continue;
    staging = *assets / (std::string(kStagingPrefix) + candidate);
    // O_EXCL makes the test and the creation one step, so two openers cannot end up writing to the
    // same staging file.
    const int raw = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0) {
      const int err = errno;
      if (err == EEXIST) continue;
      return std::unexpected(AppError::io_errno(err));
    }
    fd = UniqueFd(raw);
    name = candidate;
  }
  if (!name) return std::unexpected(AppError::invalid_path("too many recording name collisions"));

  auto created = RecordingWriter::create(std::move(fd), RecorderAccess::size_cap(r));
  // From here on the staging file exists, so both failure paths below move it to the trash before
  // they return.
  if (!created) {
    remove_unopened_staging_file(staging);
    return std::unexpected(std::move(created.error()));
  }
  std::optional<RecordingWriter> writer(std::move(*created));
  // Puts the folder entry of the new staging file on disk before a note starts to refer to the
  // recording.
  fsync_dir_after_rename(*assets);

  // This is the name the asset is meant to have in the end. The audio grows under the prefixed
  // staging name beside it, so until the recording is claimed the embed points at a file that does
  // not exist yet.
  const std::string asset_path = "assets/" + *name;
  OpenRecordingReply reply{asset_path, std::nullopt, std::nullopt};
  std::string note_path = placement.rel_path;
  if (placement.kind == Placement::Kind::Journal) {
    auto offset = app.states().get<files::DeviceOffset>();
    const std::string day = day_at_offset(opened_at, offset ? offset->current() : std::nullopt);
    Result<JournalUpdate> placed = std::unexpected(AppError::editor("file write lock unavailable"));
    {
      auto guard = ctx->write_lock->lock();
      placed = guard ? place_journal_embed(*ctx, vault_id, day, asset_path)
                     : Result<JournalUpdate>(std::unexpected(std::move(guard.error())));
    }
    if (!placed) {
      writer.reset();  // the file is closed before it moves
      remove_unopened_staging_file(staging);
      return std::unexpected(std::move(placed.error()));
    }
    files::finish_save(*ctx, vault_id, *root, placed->rel_path, placed->content);
    note_path = placed->rel_path;
    reply.journal_rel_path = placed->rel_path;
    reply.journal = std::move(*placed);
  }

  // Gives each opened recording its own number. If recording 7 ends by itself and its stop runs
  // only after recording 8 was opened, the numbers differ and recording 8 is left alone.
  ++RecorderAccess::sequence(r);
  RecordingFields fields{asset_path,       staging, VaultDestination{std::string(vault_id), *root}, std::nullopt,
                         note_path,        reply.journal_rel_path, opened_at};
  // The writer, and with it the open file, waits in the state until start_recording moves it to
  // the thread. Dropping the state closes the file.
  RecorderAccess::state(r) = VoiceRecorder::Opened{std::move(fields), std::move(*writer)};
  emit_recording_event(app, phase_view(RecordingView::Phase::Opened, asset_path), nullptr);
  return reply;
}

Result<void> open_inbox_recording(AppHandle& app, const fs::path& folder, std::string_view id,
                                  std::string_view captured_at) {
  // Tested before anything else because the id goes into the file names built inside the folder.
  if (!is_inbox_id(id)) return std::unexpected(AppError::invalid_path("not an inbox recording id: " + std::string(id)));
  auto recorder = state_of<VoiceRecorder>(app, "VoiceRecorder");
  if (!recorder) return std::unexpected(std::move(recorder.error()));
  auto lock_state = state_of<FileWriteLock>(app, "FileWriteLock");
  if (!lock_state) return std::unexpected(std::move(lock_state.error()));
  VoiceRecorder& r = **recorder;
  std::lock_guard lock(RecorderAccess::mutex(r));
  if (!std::holds_alternative<VoiceRecorder::Idle>(RecorderAccess::state(r))) {
    return std::unexpected(AppError::recording_in_progress());
  }
  if (auto refused = RecorderAccess::microphone(r).probe()) return std::unexpected(refused->to_app_error());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(AppError::io(ec));
  const fs::path audio = inbox_audio_path(folder, id);
  std::optional<RecordingWriter> writer;
  {
    // The record and the audio are created under one hold of the file write lock, so other holders
    // of that lock do not see the pair half made. The record goes first, so the audio file never
    // stands there without one.
    auto guard = (*lock_state)->lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    if (auto w = write_voice_record(folder, VoiceRecord{std::string(id), std::string(captured_at), std::nullopt,
                                                        std::nullopt});
        !w) {
      return std::unexpected(std::move(w.error()));
    }
    // There is no numbered retry as in open_recording, since the caller fixes the id. Audio
    // already present under it gives EEXIST and is not truncated.
    const int raw = ::open(audio.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (raw < 0) return std::unexpected(AppError::io_errno(errno));
    auto created = RecordingWriter::create(UniqueFd(raw), RecorderAccess::size_cap(r));
    // The result of the clean-up is ignored, because the creation error is the one worth
    // reporting.
    if (!created) {
      (void)delete_inbox_recording(folder, id);
      return std::unexpected(std::move(created.error()));
    }
    writer.emplace(std::move(*created));
  }
  fsync_dir_after_rename(folder);
  ++RecorderAccess::sequence(r);
  const std::string asset_path = audio.filename().string();
  // The inbox field is what stop and cancel test to choose the inbox path; the vault destination,
  // note path and journal path stay empty. The audio is written straight to its inbox name, so the
  // staging path is the audio file itself and no rename follows.
  RecordingFields fields{asset_path, audio, VaultDestination{}, InboxDestination{folder, std::string(id)}, {}, std::nullopt,
                         r.now()};
  RecorderAccess::state(r) = VoiceRecorder::Opened{std::move(fields), std::move(*writer)};
  emit_recording_event(app, phase_view(RecordingView::Phase::Opened, asset_path), nullptr);
  return {};
}

// ---------------------------------------------------------------------------------------------
// The recorder thread.

namespace {

// Holds what the thread works with, so the loop has no need of the recorder's state. Keep it that
// way: cancel_recording joins the thread while it holds the recorder mutex, and a loop that waited
// for that mutex would never end.
struct LoopContext {
  CaptureReceiver receiver;
  RecordingWriter writer;
  std::string asset_path;
  std::shared_ptr<RecordingMeter> meter;
  AppHandle* app = nullptr;
  std::shared_ptr<std::atomic<bool>> quiet;
  std::shared_ptr<LiveFeed> live;
  std::uint64_t size_cap = 0;
  std::uint64_t sequence = 0;
};

// Starts the settle of a recording that ended itself; it runs apart because the stop joins this thread.
void self_stop(AppHandle* app, std::uint64_t sequence) {
  // Passing the sequence number makes this harmless when a stop or cancel got there first:
  // stop_recording then finds another number or nothing to take, and returns an empty success that
  // is not logged.
  const bool started = app->runtime().spawn_blocking([app, sequence] {
    auto stopped = stop_recording(*app, sequence);
    if (!stopped) {
      log::warn(kTarget, "a recording that stopped itself was not settled", {{"error", stopped.error().message()}});
    }
  });
  if (!started) {
    log::error(kTarget, "a recording that stopped itself could not be settled; a stop or cancel settles it", {});
  }
}

// Makes sure a Failed verdict carries an error, because join_recorder_thread tells failure from
// success by the error alone and would otherwise let the recording be claimed.
RecorderThreadResult finish_result(FinishedRecording finished) {
  RecorderThreadResult result{finished.samples, finished.verdict, std::move(finished.error)};
  if (finished.verdict == RecordingVerdict::Failed && !result.error) {
    result.error = AppError::io(IoError::with_message(IoErrorKind::Other, "the recording could not be finished"));
  }
  return result;
}

// The loop ends in four ways: Finish, Fault, a failed write, or a full file. Finish comes from
// someone who is already settling the recording; in the other three nobody is, so the loop calls
// self_stop, with its result already worked out except after a failed write.
RecorderThreadResult run_recorder_loop(LoopContext& c) {
  std::uint64_t report_counter = 0;
  std::uint32_t peak = 0;
  for (;;) {
    CaptureMessage message = c.receiver.receive();
    if (message.kind == CaptureMessage::Kind::Finish) return finish_result(c.writer.finish());
    if (message.kind == CaptureMessage::Kind::Fault) {
      auto result = finish_result(c.writer.finish());
      self_stop(c.app, c.sequence);
      return result;
    }
    const std::span<const std::int16_t> block(message.samples);
    auto accepted = c.writer.write_samples(block);
    if (!accepted) {
      self_stop(c.app, c.sequence);
      return RecorderThreadResult{c.writer.samples_written(), RecordingVerdict::Failed, std::move(accepted.error())};
    }
    const std::size_t w = *accepted;
    // Only the samples the writer took are passed on, so the live text does not run past what the
    // file holds. A feed that answers false is dropped for the rest of the recording, and the
    // recording itself goes on.
    if (c.live && w > 0 && !c.live->feed(block.first(w))) c.live.reset();
    // Worked out once per block, after the write. A block of 9,600 samples that starts with the
    // counter at 0 gives two reports with the same elapsed and remaining time; only their levels
    // differ.
    const MeterReading reading = meter_reading(c.writer.samples_written(), c.writer.samples_at_last_flush(),
                                               c.writer.bytes_at_last_flush(), c.size_cap, c.writer.capped());
    for (std::size_t i = 0; i < w; ++i) {
      // Held in 32 bits so that -32,768 can be negated. It becomes 32,768 and gives a level of
      // exactly 1.0, while a peak of 16,384 gives 0.5.
      const std::int32_t s = block[i];
      peak = std::max<std::uint32_t>(peak, static_cast<std::uint32_t>(s < 0 ? -s : s));
      // The counter and the peak carry over from block to block: with blocks of 480 samples, a
      // report comes with every tenth one.
      if (++report_counter < kReportSamples) continue;
      const float level = std::min(static_cast<float>(peak) / 32768.0f, 1.0f);
      {
        std::lock_guard lock(c.meter->mutex);
        c.meter->remaining_ms = reading.remaining_ms;
        c.meter->elapsed_ms = reading.elapsed_ms;
        c.meter->level = level;
      }
      // Quiet holds back only the event; the shared meter above is updated either way.
      if (!c.quiet->load()) {
        RecordingView view = phase_view(RecordingView::Phase::Recording, c.asset_path);
        view.elapsed_ms = reading.elapsed_ms;
        view.level = level;
        view.remaining_ms = reading.remaining_ms;
        emit_recording_event(*c.app, view, nullptr);
      }
      report_counter = 0;
      peak = 0;
    }
    // Checked after the block has been fed and metered, so the last samples that fitted are
    // counted before the file is finished.
    if (c.writer.capped()) {
      auto result = finish_result(c.writer.finish());
      self_stop(c.app, c.sequence);
      return result;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Starting.

Result<void> start_recording(AppHandle& app) {
  auto recorder = state_of<VoiceRecorder>(app, "VoiceRecorder");
  if (!recorder) return std::unexpected(std::move(recorder.error()));
  VoiceRecorder& r = **recorder;

  // Part one: live transcription, when the settings ask for it; any failure only means none.
  std::optional<LiveStart> live_start;
  {
    // The mutex is held only to copy the names and is free again while live transcription is
    // prepared. The state can change in that gap, so it is judged anew below; a recording that is
    // not Opened simply leaves live_start empty here.
    std::lock_guard lock(RecorderAccess::mutex(r));
    if (auto* opened = std::get_if<VoiceRecorder::Opened>(&RecorderAccess::state(r))) {
      live_start = LiveStart{opened->fields.destination.vault_id, opened->fields.asset_path, opened->fields.note_path};
    }
  }
  std::shared_ptr<LiveFeed> live;
  auto handoff = handoff_of(app);
  if (live_start && handoff && transcribe_on_record_enabled(app)) live = handoff->prepare_live(app, *live_start);

  // The way out for each failure from here on: live transcription may have been prepared already
  // and has to be stopped again. Every use below unlocks the recorder mutex first, so the hand-off
  // runs without it.
  auto fail = [&](AppError error) -> Result<void> {
    if (live_start && handoff) handoff->stop_live_transcription(app, live_start->vault_id, live_start->asset_path);
    return std::unexpected(std::move(error));
  };

  std::unique_lock lock(RecorderAccess::mutex(r));
  auto& state = RecorderAccess::state(r);
  if (std::holds_alternative<VoiceRecorder::Recording>(state)) {
    lock.unlock();
    return fail(AppError::recording_in_progress());
  }
  // Idle and Stopping both end here, since neither has a writer to hand to a thread.
  if (!std::holds_alternative<VoiceRecorder::Opened>(state)) {
    lock.unlock();
    return fail(AppError::no_recording());
  }
  auto [sender, receiver] = make_capture_channel();
  CaptureSender sample_sender = sender;
  CaptureSender fault_sender = sender;
  auto& opened_ref = std::get<VoiceRecorder::Opened>(state);
  // The sinks only copy the samples and send them; writing is left to the recorder thread. The
  // message owns its samples because it can be read after the callback has returned. Blocks that
  // arrive before the thread runs wait in the channel.
  if (auto refused = RecorderAccess::microphone(r).open(
          opened_ref.fields.staging_path,
          [sample_sender](std::span<const std::int16_t> samples) {
            sample_sender.send(
                CaptureMessage{CaptureMessage::Kind::Samples, std::vector<std::int16_t>(samples.begin(), samples.end())});
          },
          [fault_sender] { fault_sender.send(CaptureMessage{CaptureMessage::Kind::Fault, {}}); })) {
    // Nothing has been moved out yet: the state is still Opened with its writer, so the start can
    // be tried again.
    lock.unlock();
    return fail(refused->to_app_error());
  }
  sample_sender.reset();
  fault_sender.reset();

  // opened_ref points into the state, so its contents are moved out before the state is
  // overwritten. Idle stands in until the thread exists and is already right if creating it fails;
  // the mutex stays held, so other operations do not act on it in between.
  VoiceRecorder::Opened opened = std::move(opened_ref);
  state = VoiceRecorder::Idle{};
  auto meter = std::make_shared<RecordingMeter>();
  auto context = std::make_shared<LoopContext>(LoopContext{std::move(receiver), std::move(opened.writer),
                                                           opened.fields.asset_path, meter, &app,
                                                           RecorderAccess::quiet(r), std::move(live),
                                                           RecorderAccess::size_cap(r), RecorderAccess::sequence(r)});
  std::promise<RecorderThreadResult> promise;
  auto result = promise.get_future();
  std::thread thread;
  try {
    thread = std::thread([context, promise = std::move(promise)]() mutable {
      set_current_thread_name("voice-recorder");
      // An exception leaving the thread function would end the process. Kept in the promise, it
      // comes out again in join_recorder_thread as an ordinary error.
      try {
        promise.set_value(run_recorder_loop(*context));
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
      // start_recording drops its own reference before it releases the mutex, so this one is the
      // last. A joined thread therefore means that the writer is gone and its file closed before a
      // stop or cancel moves the file.
      context.reset();
    });
  } catch (const std::system_error& e) {
    // The writer went with the closure: the staging file is left without a last page, for recovery.
    RecorderAccess::microphone(r).close();
    // The state became Idle above, so only the announcement is left to do.
    emit_recording_event(app, phase_view(RecordingView::Phase::Idle), nullptr);
    lock.unlock();
    return fail(AppError::io(IoError::with_message(IoErrorKind::Other, e.what())));
  }
  // Copied first because the fields are moved into the state on the next line, while the event
  // still needs the path.
  const std::string asset_path = opened.fields.asset_path;
  state = VoiceRecorder::Recording{std::move(sender), std::move(opened.fields), meter, std::move(thread),
                                   std::move(result)};
  emit_recording_event(app, phase_view(RecordingView::Phase::Recording, asset_path), nullptr);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Stopping and cancelling.

namespace {

// Thread and result are either both set, when taken from Recording, or both empty, when taken from
// Opened, where no thread ever ran.
struct Taken {
  RecordingFields fields;
  std::optional<std::thread> thread;
  std::optional<std::future<RecorderThreadResult>> result;
};

// Takes the recording out of an Opened or Recording state (the microphone closed, Finish sent);
// nothing for Idle and Stopping, which stay as they are.
std::optional<Taken> take_recording(VoiceRecorder& r) {
  auto& state = RecorderAccess::state(r);
  if (auto* recording = std::get_if<VoiceRecorder::Recording>(&state)) {
    // The order matters. No sink is called once close returns, so nothing can follow Finish into
    // the channel. With Finish sent first, late samples would be left unread when the loop
    // returns.
    RecorderAccess::microphone(r).close();
    recording->sender.send(CaptureMessage{});
    recording->sender.reset();
    Taken taken{std::move(recording->fields), std::move(recording->thread), std::move(recording->result)};
    // Cancel leaves this Idle in place, while stop replaces it with Stopping under the same hold
    // of the mutex.
    state = VoiceRecorder::Idle{};
    return taken;
  }
  if (auto* opened = std::get_if<VoiceRecorder::Opened>(&state)) {
    Taken taken{std::move(opened->fields), std::nullopt, std::nullopt};
    state = VoiceRecorder::Idle{};  // drops the writer, which closes the file
    return taken;
  }
  return std::nullopt;
}

// Call only when a thread was taken, as both callers check. A failure comes either as the error
// inside the result or as an exception stored in the promise; both leave here as an error.
Result<RecorderThreadResult> join_recorder_thread(Taken& taken) {
  taken.thread->join();
  try {
    RecorderThreadResult result = taken.result->get();
    if (result.error) return std::unexpected(std::move(*result.error));
    return result;
  } catch (...) {
    return std::unexpected(AppError::io(IoError::with_message(IoErrorKind::Other, "the recorder thread panicked")));
  }
}

// Settles the file with the file write lock held by the caller. An empty verdict means no thread
// ran, as when a recording is opened and stopped without a start. It is treated like zero samples:
// the file is removed and the outcome stays HeadersOnly with a duration of 0.
Result<StoppedRecording> claim_stopped_recording(const RecordingFields& fields, std::uint64_t samples,
                                                 std::optional<RecordingVerdict> verdict) {
  StoppedRecording stopped{fields.destination.vault_id, fields.asset_path, fields.asset_path,
                           RecordingOutcome::HeadersOnly, 0, std::nullopt};
  if (fields.inbox) {
    // The audio stays where it is; its record says how the recording ended.
    if (verdict && samples > 0) {
      // The record is read back and only its outcome changed, so the id and capture time written
      // at opening are kept.
      auto record = read_voice_record(fields.inbox->folder, fields.inbox->id);
      if (!record) return std::unexpected(std::move(record.error()));
      record->outcome = *verdict == RecordingVerdict::Sound ? VoiceRecordOutcome::Claimed : VoiceRecordOutcome::NoSound;
      if (auto w = write_voice_record(fields.inbox->folder, *record); !w) return std::unexpected(std::move(w.error()));
      stopped.duration_ms = duration_of(samples);
      stopped.outcome = *verdict == RecordingVerdict::Sound ? RecordingOutcome::Claimed : RecordingOutcome::NoSound;
    } else if (auto deleted = delete_inbox_recording(fields.inbox->folder, fields.inbox->id); !deleted) {
      return std::unexpected(std::move(deleted.error()));
    }
    return stopped;
  }
  if (verdict && samples > 0) {
    if (auto assets = ensure_assets_dir(fields.destination.root); !assets) {
      return std::unexpected(std::move(assets.error()));
    }
    // Relies on open_recording having built the path with the "assets/" prefix. The number in the
    // name is where the search below starts.
    const std::string_view name = std::string_view(fields.asset_path).substr(std::string_view("assets/").size());
    const auto [stem, first] = parse_recording_file_name(name);
    // The name reserved at opening was only a staging name, so another file may have taken the
    // final one since. The path returned can therefore differ from opened_path, and stop_recording
    // then rewrites the journal embed.
    auto final_path = paste::pick_free_asset_name(fields.destination.root, fields.staging_path, stem, "ogg", first);
    if (!final_path) return std::unexpected(std::move(final_path.error()));
    stopped.asset_path = std::move(*final_path);
    stopped.duration_ms = duration_of(samples);
    // A Failed verdict does not get this far, since it carries an error that join_recorder_thread
    // returns instead.
    stopped.outcome = *verdict == RecordingVerdict::Sound ? RecordingOutcome::Claimed : RecordingOutcome::NoSound;
    return stopped;
  }
  if (auto trashed = files::move_to_trash(fields.staging_path); !trashed) {
    return std::unexpected(std::move(trashed.error()));
  }
  return stopped;
}

}  // namespace

// Without `expected`, having nothing to stop is an error. With it, a different sequence number or
// a recording already being settled gives an empty success, which is what a late self-stop needs.
Result<std::optional<StoppedRecording>> stop_recording(AppHandle& app, std::optional<std::uint64_t> expected) {
  using Out = std::optional<StoppedRecording>;
  auto recorder = state_of<VoiceRecorder>(app, "VoiceRecorder");
  if (!recorder) return std::unexpected(std::move(recorder.error()));
  VoiceRecorder& r = **recorder;

  std::optional<Taken> taken;
  {
    std::lock_guard lock(RecorderAccess::mutex(r));
    if (expected && *expected != RecorderAccess::sequence(r)) return Out();
    taken = take_recording(r);
    if (!taken) {
      if (expected) return Out();
      return std::unexpected(AppError::no_recording());
    }
    // Stopping refuses new opens, and other stops and cancels find nothing to take, while the join
    // and the claim run without the mutex. The state keeps a copy of the fields because this
    // function goes on using its own.
    RecorderAccess::state(r) = VoiceRecorder::Stopping{taken->fields};
    emit_recording_event(app, phase_view(RecordingView::Phase::Stopping, taken->fields.asset_path), nullptr);
  }
  const RecordingFields& fields = taken->fields;
  const std::string& vault_id = fields.destination.vault_id;

  // Settle the thread, then claim.
  Result<StoppedRecording> claimed = std::unexpected(AppError::no_recording());
  std::uint64_t samples = 0;
  std::optional<RecordingVerdict> verdict;
  Result<void> settled;
  // A recording that was never started has no thread: samples stay 0 and the verdict empty, and
  // the claim below removes its file.
  if (taken->thread) {
    auto joined = join_recorder_thread(*taken);
    if (joined) {
      samples = joined->samples;
      verdict = joined->verdict;
    } else {
      settled = std::unexpected(std::move(joined.error()));
    }
  }
  auto ctx = files::files_context(app);
  // After a thread error nothing is claimed or moved, so the audio stays where it was written.
  if (!settled) {
    claimed = std::unexpected(std::move(settled.error()));
  } else if (!ctx) {
    claimed = std::unexpected(std::move(ctx.error()));
  } else {
    auto guard = ctx->write_lock->lock();
    claimed = guard ? claim_stopped_recording(fields, samples, verdict)
                    : Result<StoppedRecording>(std::unexpected(std::move(guard.error())));
  }
  StoppedRecording stopped;
  if (claimed) {
    stopped = std::move(*claimed);
  } else {
    log::warn(kTarget, "a recording could not be claimed; recovery keeps it",
              {{"error", claimed.error().message()}, {"asset", fields.asset_path}});
    // A failed claim is still a successful reply; the caller learns of it from the Failed outcome.
    // The function carries on so that the state gets back to Idle.
    stopped = StoppedRecording{vault_id, fields.asset_path, fields.asset_path, RecordingOutcome::Failed, 0, std::nullopt};
  }

  if (fields.inbox) {
    {
      std::lock_guard lock(RecorderAccess::mutex(r));
      // Comes before the drain, which leaves out a recording in progress; this one has ended and
      // should be placed with the others.
      RecorderAccess::state(r) = VoiceRecorder::Idle{};
      emit_recording_event(app, phase_view(RecordingView::Phase::Idle), &stopped);
    }
    // With a vault open, the inbox drains into it at once.
    auto active = app.states().get<vaults::ActiveVaultState>();
    auto current = active ? active->current() : Result<std::optional<std::string>>(std::nullopt);
    if (current && *current) {
      const auto changes = drain_voice_inbox(app, **current, fields.inbox->folder);
      if (!changes.assets.empty()) emit_voice_inbox_changes(changes, app, **current);
    }
    return Out(std::move(stopped));
  }

  // Transcription hand-off.
  const bool wanted = stopped.outcome == RecordingOutcome::Claimed && transcribe_on_record_enabled(app);
  auto handoff = handoff_of(app);
  bool taken_by_live = false;
  // Live transcription was prepared under the opened path, and the file may have been given
  // another name since, so both are passed.
  if (wanted && handoff) taken_by_live = handoff->hand_to_live(app, vault_id, stopped.opened_path, stopped.asset_path);

  // The journal embed follows the recording's final name, or goes with a recording that holds nothing.
  if (fields.journal_path && ctx && stopped.outcome != RecordingOutcome::Failed) {
    std::optional<std::string> replacement;
    bool touch = true;
    // Three cases. A recording without samples has its embed block removed, which an empty
    // replacement asks for. One opened as assets/a.ogg and claimed as assets/a-1.ogg has its embed
    // rewritten to the new path. An unchanged name leaves the note untouched.
    if (stopped.outcome == RecordingOutcome::HeadersOnly) {
      replacement = std::nullopt;
    } else if (stopped.asset_path != stopped.opened_path) {
      replacement = "![[" + stopped.asset_path + "]]";
    } else {
      touch = false;
    }
    if (touch) {
      auto updated = update_recording_embed(*ctx, vault_id, *fields.journal_path, stopped.opened_path, replacement);
      // Problems with the embed are only logged: the audio is already settled, and a note that
      // could not be edited must not turn the stop into an error.
      if (!updated) {
        log::warn(kTarget, "a stopped recording's embed was not updated",
                  {{"error", updated.error().message()}, {"journal", *fields.journal_path}});
      } else if (!*updated) {
        log::info(kTarget, "a stopped recording's embed was already gone", {{"journal", *fields.journal_path}});
      } else {
        stopped.journal = std::move(**updated);
      }
    }
  }

  {
    std::lock_guard lock(RecorderAccess::mutex(r));
    // Set only after the file and the journal are settled, so no new recording opens while this
    // one is still being finished.
    RecorderAccess::state(r) = VoiceRecorder::Idle{};
    emit_recording_event(app, phase_view(RecordingView::Phase::Idle), &stopped);
  }

  // Live transcription is stopped when no transcript is wanted, for instance after a recording
  // without sound. If it took the recording over, nothing more is needed; otherwise the final path
  // is queued.
  if (handoff) {
    if (!wanted) {
      handoff->stop_live_transcription(app, vault_id, stopped.opened_path);
    } else if (!taken_by_live) {
      if (auto queued = handoff->enqueue_transcription(app, vault_id, stopped.asset_path, fields.note_path); !queued) {
        log::warn(kTarget, "a claimed recording was not queued for transcription",
                  {{"error", queued.error().message()}, {"asset_path", stopped.asset_path}});
      }
    }
  }
  return Out(std::move(stopped));
}

Result<CancelReply> cancel_recording(AppHandle& app, bool embed_removed) {
  auto recorder = state_of<VoiceRecorder>(app, "VoiceRecorder");
  if (!recorder) return std::unexpected(std::move(recorder.error()));
  VoiceRecorder& r = **recorder;
  // Fetched before the recording is taken apart, so an error here leaves it running.
  auto ctx = files::files_context(app);
  if (!ctx) return std::unexpected(std::move(ctx.error()));

  std::optional<RecordingFields> fields;
  Result<void> removed;
  {
    // Unlike stop_recording, this keeps the mutex through the join and the removal, so there is no
    // Stopping phase and whoever waits for the mutex finds Idle.
    std::lock_guard lock(RecorderAccess::mutex(r));
    auto taken = take_recording(r);
    if (!taken) return std::unexpected(AppError::no_recording());
    if (taken->thread) {
      auto joined = join_recorder_thread(*taken);
      // Only logged, because the audio is about to be thrown away and a bad last page no longer
      // matters.
      if (!joined) log::warn(kTarget, "a cancelled recording's last page failed", {{"error", joined.error().message()}});
    }
    fields = std::move(taken->fields);
    bool locked = false;
    {
      auto guard = ctx->write_lock->lock();
      if (guard) {
        locked = true;
        removed = fields->inbox ? delete_inbox_recording(fields->inbox->folder, fields->inbox->id)
                                : files::move_to_trash(fields->staging_path);
      } else {
        removed = std::unexpected(std::move(guard.error()));
      }
    }
    // Without the file write lock nothing was removed and nothing is announced.
    if (locked) emit_recording_event(app, phase_view(RecordingView::Phase::Idle), nullptr);
  }
  const std::string& vault_id = fields->destination.vault_id;
  // An inbox recording has no note to tidy, so the reply is an empty vault id and no journal
  // update.
  if (fields->inbox) {
    if (!removed) return std::unexpected(std::move(removed.error()));
    return CancelReply{std::string(), std::nullopt};
  }
  // Done before the removal error is returned: the recording has ended even when its file could
  // not be moved.
  if (auto handoff = handoff_of(app)) handoff->stop_live_transcription(app, vault_id, fields->asset_path);
  if (!removed) return std::unexpected(std::move(removed.error()));

  CancelReply reply{vault_id, std::nullopt};
  if (!embed_removed) {
    // Uses note_path, which is filled for both placements, so the embed also leaves a note that is
    // not a journal page. Only a journal page's new content goes into the reply. With
    // embed_removed set, the caller has dealt with the embed and no note is touched.
    auto updated = update_recording_embed(*ctx, vault_id, fields->note_path, fields->asset_path, std::nullopt);
    if (!updated) {
      log::warn(kTarget, "a cancelled recording's embed stays in its note",
                {{"error", updated.error().message()}, {"note", fields->note_path}});
    } else if (!*updated) {
      log::info(kTarget, "a cancelled recording's embed was already gone", {{"note", fields->note_path}});
    } else if (fields->journal_path) {
      reply.journal = std::move(**updated);
    }
  }
  return reply;
}

Result<RecordingView> recording_state(AppHandle& app) {
  auto recorder = state_of<VoiceRecorder>(app, "VoiceRecorder");
  if (!recorder) return std::unexpected(std::move(recorder.error()));
  return (*recorder)->view();
}

}  // namespace tovel::voice
