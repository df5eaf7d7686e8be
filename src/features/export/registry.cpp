// The prepared jobs, the waiting jobs' answer slots, the cancel, and the
// checks an answer passes before any of it is filed.

#include "features/export/registry.hpp"

#include <algorithm>
#include <set>

#include "components/unicode/unicode.hpp"
#include "kernel/log/log.hpp"

namespace tovel::exports {
namespace {

constexpr std::string_view kLogTarget = "tovel::export";

// Changes only A to Z, so the result does not depend on the locale and the bytes of UTF-8
// sequences pass through untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

DegradationCause failure_cause(RendererFailure::Kind kind) {
  return cause::RendererFailed{RendererFailure{kind, {}}};
}

}  // namespace

// ---- ExportJobs ---------------------------------------------------------------------------------

void ExportJobs::register_job(std::string id, ExportSnapshot snapshot) {
  std::lock_guard lock(mutex_);
  ExportJob job;
  job.snapshot = std::move(snapshot);
  // The id is copied here because the next line moves it into the queue. Registering an id again
  // replaces the whole job, so its flags start over at false.
  jobs_.insert_or_assign(id, std::move(job));
  order_.push_back(std::move(id));
  // A repeated id counts twice: after A, B, A the front A is popped, but A is still queued at the
  // back, so its job stays and the queue is B, A.
  while (order_.size() > kKept) {
    const std::string oldest = std::move(order_.front());
    order_.pop_front();
    // The same id may be queued twice when it was registered again; keep the newer entry.
    if (std::find(order_.begin(), order_.end(), oldest) == order_.end()) jobs_.erase(oldest);
  }
}

// The started flag is tested and set under one lock, so of two concurrent calls only one gets the
// title. A job cancelled before its start has lost its snapshot and answers cancelled; an unknown,
// forgotten or already started one answers stale.
Result<std::string> ExportJobs::begin(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::unexpected(AppError::export_job_stale());
  if (!it->second.snapshot) return std::unexpected(AppError::transfer_cancelled());
  if (it->second.started) return std::unexpected(AppError::export_job_stale());
  it->second.started = true;
  return it->second.snapshot->title;
}

bool ExportJobs::cancel_requested(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  return it != jobs_.end() && it->second.cancel_requested && !it->second.finished;
}

// Testing the cancel flag and setting the finish under one lock settles the race between them: a
// cancel that came first makes this an error, and one that comes later is ignored by cancel().
Result<void> ExportJobs::mark_finished(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::unexpected(AppError::export_job_stale());
  if (it->second.cancel_requested) return std::unexpected(AppError::transfer_cancelled());
  it->second.finished = true;
  return {};
}

void ExportJobs::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  if (it != jobs_.end()) jobs_.erase(it);
  const auto queued = std::find(order_.begin(), order_.end(), id);
  if (queued != order_.end()) order_.erase(queued);
}

void ExportJobs::cancel(std::string_view id) {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  if (it == jobs_.end() || it->second.finished) return;
  it->second.cancel_requested = true;
  // A started job keeps its snapshot, since a running export may still need it and learns of the
  // cancel from the flag. With the snapshot gone, begin() and with_snapshot report cancelled, not
  // stale.
  if (!it->second.started) it->second.snapshot.reset();
}

bool ExportJobs::contains(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return jobs_.find(id) != jobs_.end();
}

bool ExportJobs::has_snapshot(std::string_view id) const {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(id);
  return it != jobs_.end() && it->second.snapshot.has_value();
}

void ExportJobs::remember_written(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  if (std::find(written_.begin(), written_.end(), path) != written_.end()) return;
  written_.push_back(path);
  // The 65th distinct path pushes out the oldest, which wrote() then denies. Writing a known path
  // again does not renew its place in the queue.
  if (written_.size() > 64) written_.pop_front();
}

bool ExportJobs::wrote(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  return std::find(written_.begin(), written_.end(), path) != written_.end();
}

// ---- WakeChannel --------------------------------------------------------------------------------

void WakeChannel::send() {
  {
    std::lock_guard lock(mutex_);
    signalled_ = true;
  }
  cv_.notify_all();
}

// The flag is tested before sleeping, so a signal sent before the wait began counts at once, even
// with the deadline already past, and spurious wake-ups are ignored. Clearing it makes the next
// wait need a new signal.
bool WakeChannel::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_until(lock, deadline, [&] { return signalled_; })) return false;
  signalled_ = false;
  return true;
}

bool WakeChannel::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(signalled_, false);
}

// ---- FulfilSlot ---------------------------------------------------------------------------------

RenderedArtifact::Kind expected_artifact_kind(ArtifactRequest::Kind kind) {
  switch (kind) {
    case ArtifactRequest::Kind::CodeHighlight: return RenderedArtifact::Kind::Highlight;
    case ArtifactRequest::Kind::Mermaid: return RenderedArtifact::Kind::Diagram;
    case ArtifactRequest::Kind::BlockMath:
    case ArtifactRequest::Kind::InlineMath: return RenderedArtifact::Kind::Math;
  }
  return RenderedArtifact::Kind::Highlight;
}

// Entries are keyed by id, so requests sharing an id leave one entry with the last one's kind.
// They start pending, which is how collect_answers recognises a request that got no answer.
FulfilSlot::FulfilSlot(std::string job, const std::vector<ArtifactRequest>& requests) : job_(std::move(job)) {
  for (const auto& r : requests) answers_[r.id] = Entry{ArtifactAnswer::pending(), expected_artifact_kind(r.kind)};
}

SlotState FulfilSlot::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

bool FulfilSlot::begin_awaiting() {
  std::lock_guard lock(mutex_);
  if (state_ != SlotState::New) return false;
  state_ = SlotState::Awaiting;
  return true;
}

// An answer or a cancel that got in just as the wait ended keeps its state.
void FulfilSlot::stop_waiting() {
  std::lock_guard lock(mutex_);
  if (state_ == SlotState::New || state_ == SlotState::Awaiting) state_ = SlotState::Failed;
}

bool FulfilSlot::cancel() {
  std::lock_guard lock(mutex_);
  if (state_ != SlotState::New && state_ != SlotState::Awaiting) return false;
  state_ = SlotState::Cancelled;
  return true;
}

bool FulfilSlot::file(const ArtifactBatchResponse& response) {
  std::lock_guard lock(mutex_);
  if (response.job != job_ || state_ != SlotState::Awaiting) return false;
  // The answer must fit the batch exactly: each request once, nothing else.
  std::set<ArtifactId> seen;
  // With equal counts, and each result's id both known and not seen before, no request can be left
  // out. For requests 1, 2, 3 the results 1, 2, 2 pass the count but fail at the second 2.
  bool fits = response.results.size() == answers_.size();
  for (const auto& r : response.results) {
    if (!fits) break;
    fits = answers_.contains(r.id) && seen.insert(r.id).second;
  }
  if (!fits) {
    // The entries stay pending and take this cause in collect_answers. Returning true wakes the
    // job now instead of letting it sit out its deadline.
    batch_cause_ = failure_cause(RendererFailure::Kind::AnswerMismatch);
    state_ = SlotState::Failed;
    return true;
  }
  // Stays empty when the sheet is refused. That fails just the math entries below; highlights and
  // diagrams of the same batch are still judged on their own.
  std::optional<KatexAssets> accepted;
  bool sheet_refused = false;
  if (response.katex) {
    if (is_safe_katex_css(response.katex->css)) {
      accepted = response.katex;
    } else {
      sheet_refused = true;
      log::debug(kLogTarget, "the export batch's KaTeX payload was refused at the trust boundary",
                 {{"job", std::string_view(job_)}});
    }
  }
  for (const auto& r : response.results) {
    Entry& entry = answers_[r.id];
    // Tested first, so a math answer that came back degraded also gets the stylesheet cause.
    if (sheet_refused && entry.expected == RenderedArtifact::Kind::Math) {
      entry.answer = ArtifactAnswer::failed(failure_cause(RendererFailure::Kind::MathStylesheet));
    } else if (r.answer.kind != ArtifactAnswer::Kind::Rendered) {
      entry.answer = r.answer;
    } else if (r.answer.rendered.kind != entry.expected) {
      entry.answer = ArtifactAnswer::failed(failure_cause(RendererFailure::Kind::WrongKind));
    } else if (r.answer.rendered.kind == RenderedArtifact::Kind::Diagram &&
               !(is_safe_svg(r.answer.rendered.light_svg) && is_safe_svg(r.answer.rendered.dark_svg))) {
      entry.answer = ArtifactAnswer::failed(failure_cause(RendererFailure::Kind::UnsafeDiagram));
    } else {
      entry.answer = r.answer;
    }
  }
  if (!katex_) katex_ = std::move(accepted);
  state_ = SlotState::Answered;
  return true;
}

CollectedAnswers FulfilSlot::collect_answers(const DegradationCause& fallback) {
  std::lock_guard lock(mutex_);
  // From here on file() and cancel() return false, whatever the state was before, so a late answer
  // cannot change what was collected.
  state_ = SlotState::Collected;
  const DegradationCause& pending = batch_cause_ ? *batch_cause_ : fallback;
  CollectedAnswers out;
  for (const auto& [id, entry] : answers_) {
    out.answers[id] = entry.answer.kind == ArtifactAnswer::Kind::Pending ? ArtifactAnswer::failed(pending)
                                                                         : entry.answer;
  }
  out.katex = std::exchange(katex_, std::nullopt);
  return out;
}

// ---- FulfilRegistry -----------------------------------------------------------------------------

void FulfilRegistry::register_slot(std::string job, std::shared_ptr<WakeChannel> wake,
                                   std::shared_ptr<FulfilSlot> slot) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(job), Entry{std::move(wake), std::move(slot)});
}

void FulfilRegistry::unregister(std::string_view job) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(job);
  if (it != entries_.end()) entries_.erase(it);
}

// Hands out copies of the shared pointers, so the slot and the channel stay alive for the caller
// even if the job is unregistered meanwhile.
std::optional<FulfilRegistry::Entry> FulfilRegistry::lookup(std::string_view job) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(job);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FulfilRegistry::cancel(std::string_view job) {
  const auto entry = lookup(job);  // the registry lock is released before the slot's is taken
  if (!entry) return;
  if (entry->slot->cancel()) entry->wake->send();
}

FulfilRegistry& fulfil_registry() {
  static FulfilRegistry registry;
  return registry;
}

// The flag is set before the waiter is woken, so a woken export that asks cancel_requested()
// already sees it. A job without a registry entry is reached through the flag alone.
void cancel_export(ExportJobs& jobs, FulfilRegistry& registry, std::string_view job) {
  jobs.cancel(job);
  registry.cancel(job);
}

void fulfil_artifacts(FulfilRegistry& registry, const ArtifactBatchResponse& response) {
  const auto entry = registry.lookup(response.job);
  if (!entry) return;
  if (entry->slot->file(response)) entry->wake->send();
}

// ---- Trust checks -------------------------------------------------------------------------------

bool is_safe_katex_css(std::string_view css) {
  const std::string lower = ascii_lower(css);
  if (lower.find("</style") != std::string::npos || lower.find("@import") != std::string::npos) return false;
  // Steps past each "url(" by its 4 characters and looks at what follows the white space and
  // quotes: url("data:font/woff2 goes on to the next one, url(fonts/a.woff2) returns false.
  for (auto at = lower.find("url("); at != std::string::npos; at = lower.find("url(", at + 4)) {
    std::string_view rest = unicode::trim_white_space_start(std::string_view(lower).substr(at + 4));
    while (!rest.empty() && (rest.front() == '"' || rest.front() == '\'')) rest.remove_prefix(1);
    if (!rest.starts_with("data:") && !rest.starts_with("#")) return false;
  }
  return true;
}

// Only white space may come before "<svg", so a drawing that opens with an XML declaration or a
// comment is refused.
bool is_safe_svg(std::string_view svg) {
  const std::string lower = ascii_lower(unicode::trim_white_space_start(svg));
  return lower.starts_with("<svg") && lower.find("<script") == std::string::npos;
}

}  // namespace tovel::exports
