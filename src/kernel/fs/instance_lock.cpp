/*
 * Lets one process at a time run on a data root by holding an exclusive flock on a file there, and
 * handles the launch that does not get it. acquire_instance_lock repeats try_lock_once: a busy
 * lock is refused at once unless write_restart_marker has left a fresh marker, in which case it is
 * retried until a deadline. A refusal then goes to refuse_launch, which logs it, prints it and
 * hands a translated dialog to the presenter. Whether the refusal carries an I/O error decides
 * which of the two text tables is used.
 */
#include "kernel/fs/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "kernel/fs/paths.hpp"
#include "kernel/log/log.hpp"
#include "components/unicode/ascii.hpp"

namespace tovel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "tovel::kernel::instance_lock";

// Row i holds the texts for kUiLanguageCodes[i], here and in kUnlockable. A new language needs a
// row in both tables, since clamp_language checks an index against the code list and not against
// the tables.
struct HeldTexts {
  std::string_view title;
  std::string_view body;
};

// Another copy holds the lock.
constexpr std::array<HeldTexts, 4> kAlreadyRunning = {{
    {"Tovel is already running",
     "Another copy of Tovel is already open on this computer. Switch to that window, or close it to start this "
     "one."},
    {"Tovel ya se está ejecutando",
     "Otra copia de Tovel ya está abierta en este dispositivo. Cambia a esa ventana o ciérrala para iniciar esta."},
    {"Tovel est déjà en cours d’exécution",
     "Une autre copie de Tovel est déjà ouverte sur cet appareil. Basculez vers cette fenêtre, ou fermez-la pour "
     "démarrer celle-ci."},
    {"Tovel läuft bereits",
     "Eine andere Instanz von Tovel ist auf diesem Gerät bereits geöffnet. Wechsle zu deren Fenster oder schließe "
     "es, um diese zu starten."},
}};

struct UnlockableTexts {
  std::string_view title;
  std::string_view paragraph;
  // Ends in a space because the error message is appended straight after it.
  std::string_view lead_in;
};

// The lock could not be taken.
constexpr std::array<UnlockableTexts, 4> kUnlockable = {{
    {"Tovel could not lock its data folder",
     "Tovel locks a file in its data folder so two copies can never write to your notes at once, and this launch "
     "could not take that lock. Check that the folder exists and Tovel can write to it, then try again.",
     "The error was: "},
    {"Tovel no pudo bloquear su carpeta de datos",
     "Tovel bloquea un archivo en su carpeta de datos para que dos copias nunca puedan escribir en tus notas a la "
     "vez, y este inicio no pudo obtener ese bloqueo. Comprueba que la carpeta existe y que Tovel puede escribir en "
     "ella, y vuelve a intentarlo.",
     "El error fue: "},
    {"Tovel n’a pas pu verrouiller son dossier de données",
     "Tovel verrouille un fichier dans son dossier de données pour que deux copies ne puissent jamais écrire dans "
     "vos notes en même temps, et ce lancement n’a pas pu obtenir ce verrou. Vérifiez que le dossier existe et que "
     "Tovel peut y écrire, puis réessayez.",
     "L’erreur était\u00a0: "},
    {"Tovel konnte seinen Datenordner nicht sperren",
     "Tovel sperrt eine Datei in seinem Datenordner, damit nie zwei Instanzen gleichzeitig in deine Notizen "
     "schreiben, und dieser Start konnte diese Sperre nicht setzen. Prüfe, ob der Ordner existiert und Tovel darin "
     "schreiben kann, und versuche es dann erneut.",
     "Der Fehler war: "},
}};

// Makes an index fit for the text tables: 3 stays 3, while 4 or more becomes 0, which is English.
std::size_t clamp_language(std::size_t language) { return language < kUiLanguageCodes.size() ? language : 0; }


// One attempt at the lock. Nothing when the lock is held elsewhere.
std::expected<std::optional<InstanceLock>, IoError> try_lock_once(const fs::path& data_root) {
  // A folder that already exists is no error here, so the first launch and later ones take the
  // same way.
  std::error_code ec;
  fs::create_directories(data_root, ec);
  if (ec) return std::unexpected(IoError::from_error_code(ec));
  // Close-on-exec: a relaunched copy must not inherit the lock, or every later copy would be refused.
  const fs::path lock_path = data_root / kInstanceLockFile;
  // The lock belongs to the open file, not to its content or existence, so a file left by an ended
  // process blocks nobody. It is not unlinked on release: a copy could then lock a new file of the
  // same name while another still holds the old one.
  UniqueFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  // LOCK_NB returns at once, which leaves the pauses and the deadline to the caller's loop. On
  // success the descriptor moves into the InstanceLock; closing it here would drop the lock.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<InstanceLock>(InstanceLock(std::move(fd)));
  // Saved first, because closing the descriptor may change errno.
  const int err = errno;
  fd.reset();
  if (err != EWOULDBLOCK) return std::unexpected(IoError::from_errno(err));
  // Success with an empty optional means "busy, may be retried"; the unexpected results above mean
  // the lock cannot be taken at all.
  return std::optional<InstanceLock>();
}

}  // namespace

bool restart_marker_is_fresh(const fs::path& marker, std::chrono::system_clock::time_point now) {
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) return false;
  // A nanosecond part outside 0 to 999,999,999 is no valid time, so such a marker counts as not
  // fresh.
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return false;
  const auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Without this test a marker dated in the future would give a negative age, which passes the
  // limit below, and would stay fresh until the clock caught up.
  if (now < modified) return false;
  return now - modified <= kRestartMarkerFreshness;
}

std::expected<InstanceLock, LaunchRefusal> acquire_instance_lock(const fs::path& data_root) {
  return acquire_instance_lock(data_root, InstanceLockWaiting{});
}

std::expected<InstanceLock, LaunchRefusal> acquire_instance_lock(const fs::path& data_root,
                                                                 const InstanceLockWaiting& waiting) {
  const Clock& clock = waiting.clock ? *waiting.clock : system_clock();
  const fs::path marker = data_root / kRestartMarkerFile;
  // Judged once, before the loop, so a marker that is 29 s old at launch still gives the full 10 s
  // of waiting although it goes stale meanwhile.
  const bool fresh = restart_marker_is_fresh(marker, clock.now());
  // Measured on the steady clock, so that setting the wall clock neither stretches nor cuts the
  // wait.
  const auto deadline = clock.steady_now() + kRestartLockWait;
  for (;;) {
    auto attempt = try_lock_once(data_root);
    // An I/O error ends the launch even with a fresh marker; only a busy lock is waited for.
    if (!attempt) return std::unexpected(LaunchRefusal{std::move(attempt.error())});
    if (*attempt) {
      // Removed only by the copy that got the lock, so that a further launch soon after does not
      // wait on the same marker.
      if (fresh) ::unlink(marker.c_str());  // a marker that stays is harmless: it goes stale
      return std::move(**attempt);
    }
    // Tested after the attempt, so at least one is always made, and one more follows the last
    // pause. With pauses of 50 ms in 10 s that is about 200 attempts. The empty LaunchRefusal
    // reads as "already_running".
    if (!fresh || clock.steady_now() >= deadline) return std::unexpected(LaunchRefusal{});
    if (waiting.sleep) {
      waiting.sleep(kLockAttemptPause);
    } else {
      std::this_thread::sleep_for(kLockAttemptPause);
    }
  }
}

// The relaunched copy looks for the marker in the data root it is given, so both must resolve to
// the same folder for the wait to happen.
fs::path instance_restart_marker_path(const Env& env) {
  return resolve_data_root(data_root_sources(env), env) / kRestartMarkerFile;
}

fs::path instance_restart_marker_path() { return instance_restart_marker_path(Env::process()); }

void write_restart_marker(const Env& env) {
  const fs::path path = instance_restart_marker_path(env);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  int err = 0;
  if (!fd) {
    // Null times stamp the file with the current time. That stamp is all the marker says, as
    // restart_marker_is_fresh reads nothing else, so it is set explicitly even when the file was
    // there already.
    err = errno;
  } else if (::futimens(fd.get(), nullptr) != 0) {
    err = errno;
  }
  if (err != 0) {
    const std::string error = IoError::from_errno(err).message;
    log::warn(kTarget, "the restart marker was not written; the relaunch may find Tovel still running",
              {{"error", error}});
  }
}

void write_restart_marker() { write_restart_marker(Env::process()); }

std::vector<std::string> preferred_locales(const Env& env) {
  std::vector<std::string> out;
  // Compares whole tags and keeps the first position: LANGUAGE "de:fr:de" with LANG "fr_FR.UTF-8"
  // gives "de", "fr", "fr_FR.UTF-8".
  auto add = [&out](std::string_view tag) {
    if (tag.empty()) return;
    for (const auto& seen : out)
      if (seen == tag) return;
    out.emplace_back(tag);
  };
  if (auto language = env.var("LANGUAGE")) {
    std::string_view rest = *language;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      add(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  // The first of these that is set is the locale of messages; the later ones do not count then.
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // A variable set to an empty text counts as unset, so the next name is tried.
    if (auto value = env.var(name); value && !value->empty()) {
      add(*value);
      break;
    }
  }
  return out;
}

std::size_t pick_ui_language(std::size_t preference, const std::vector<std::string>& locales) {
  // Preference 3 is index 2, "fr"; a preference past the list, such as 5, falls back to English.
  if (preference != 0) return clamp_language(preference - 1);
  for (const std::string& tag : locales) {
    const std::string_view view = tag;
    // Cuts the tag to its language part: "de_DE.UTF-8" becomes "de", and "en-GB" in the code list
    // is cut to "en" likewise. A tag like "C" matches no code, so the next locale gets its turn.
    const std::string_view primary = view.substr(0, view.find_first_of("-_.@"));
    for (std::size_t i = 0; i < kUiLanguageCodes.size(); ++i) {
      const std::string_view code = kUiLanguageCodes[i];
      if (ascii_iequal(primary, code.substr(0, code.find('-')))) return i;
    }
  }
  return kUiLanguageEnglish;
}

std::string instance_lock_dialog_title(const std::optional<IoError>& error, std::size_t language) {
  language = clamp_language(language);
  return std::string(error ? kUnlockable[language].title : kAlreadyRunning[language].title);
}

std::string instance_lock_dialog_body(const std::optional<IoError>& error, std::size_t language) {
  language = clamp_language(language);
  if (!error) return std::string(kAlreadyRunning[language].body);
  std::string body(kUnlockable[language].paragraph);
  body += "\n\n";
  body += kUnlockable[language].lead_in;
  // The message is added as it stands, whatever the language of the text around it.
  body += error->message;
  return body;
}

void refuse_launch(LaunchRefusalPresenter& presenter, const LaunchRefusal& refusal) {
  refuse_launch(presenter, refusal, RefusalOptions{preferred_locales(Env::process()), nullptr});
}

void refuse_launch(LaunchRefusalPresenter& presenter, const LaunchRefusal& refusal, RefusalOptions options) {
  // Logged and printed before the dialog is asked for, so the reason is on record even when no
  // dialog can be shown.
  const std::string title = instance_lock_dialog_title(refusal.error, kUiLanguageEnglish);
  const std::string body = instance_lock_dialog_body(refusal.error, kUiLanguageEnglish);
  log::error(kTarget, "refusing this launch", {{"refusal", title}, {"kind", refusal.kind_name()}});

  // Standard error is always English: it ends up in bug reports and terminals of any language.
  const std::string line = title + ": " + body + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);

  // Preference 0 means that only the locales decide here.
  const std::size_t language = pick_ui_language(0, options.locales);
  presenter.hide_main_window();
  auto exit = options.exit ? std::move(options.exit) : std::function<void(int)>([](int status) { std::exit(status); });
  // This function returns once the dialog is handed over; the process ends when the presenter
  // calls the callback. The callback therefore owns its exit function, since the options are gone
  // by then.
  presenter.show_warning(instance_lock_dialog_title(refusal.error, language),
                         instance_lock_dialog_body(refusal.error, language),
                         [exit = std::move(exit)] { exit(1); });
}

}  // namespace tovel
