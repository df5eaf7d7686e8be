/*
 * Turns the recorder's structs into JSON objects by copying fields; nothing here keeps state or
 * changes its argument. The forms nest: a journal update goes through one shared form, and an
 * event is put together from those of the view and the stopped recording, so a key changed in an
 * inner form changes in the outer ones too. An absent optional is written as null with its key
 * kept, while keys that do not apply to a phase are left out.
 */
#include "features/voice/recorder/recorder_json.hpp"

namespace tovel::voice {

namespace {
Json optional_update(const std::optional<JournalUpdate>& update) {
  return update ? to_json(*update) : Json(nullptr);
}
}  // namespace

Json to_json(const JournalUpdate& update) {
  Json j = Json::object();
  j["relPath"] = update.rel_path;
  j["content"] = update.content;
  j["contentHash"] = update.content_hash;
  return j;
}

Json to_json(const RecordingView& view) {
  Json j = Json::object();
  // An idle view carries `phase` alone, so a reader has to check it before reading `assetPath`.
  switch (view.phase) {
    case RecordingView::Phase::Idle: j["phase"] = "idle"; break;
    case RecordingView::Phase::Opened:
      j["phase"] = "opened";
      j["assetPath"] = view.asset_path;
      break;
    case RecordingView::Phase::Recording:
      j["phase"] = "recording";
      j["assetPath"] = view.asset_path;
      j["elapsedMs"] = view.elapsed_ms;
      j["level"] = view.level;
      // Null means there is no figure to show, which differs from 0, no time left.
      j["remainingMs"] = view.remaining_ms ? Json(*view.remaining_ms) : Json(nullptr);
      j["confirmCancel"] = view.confirm_cancel();
      break;
    case RecordingView::Phase::Stopping:
      j["phase"] = "stopping";
      j["assetPath"] = view.asset_path;
      break;
  }
  return j;
}

Json to_json(const StoppedRecording& stopped) {
  Json j = Json::object();
  j["vaultId"] = stopped.vault_id;
  j["openedPath"] = stopped.opened_path;
  j["assetPath"] = stopped.asset_path;
  j["outcome"] = outcome_name(stopped.outcome);
  j["durationMs"] = stopped.duration_ms;
  j["journal"] = optional_update(stopped.journal);
  return j;
}

Json to_json(const OpenRecordingReply& reply) {
  Json j = Json::object();
  j["assetPath"] = reply.asset_path;
  j["journalRelPath"] = reply.journal_rel_path ? Json(*reply.journal_rel_path) : Json(nullptr);
  j["journal"] = optional_update(reply.journal);
  return j;
}

Json to_json(const CancelReply& reply) {
  Json j = Json::object();
  j["vaultId"] = reply.vault_id;
  j["journal"] = optional_update(reply.journal);
  return j;
}

Json recording_event(const RecordingView& view, const StoppedRecording* stopped) {
  Json j = Json::object();
  j["state"] = to_json(view);
  j["stopped"] = stopped ? to_json(*stopped) : Json(nullptr);
  return j;
}

}  // namespace tovel::voice
