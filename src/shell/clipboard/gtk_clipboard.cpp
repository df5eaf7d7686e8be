/*
 * Serves clipboard reads and writes from any thread by running the GTK calls on the thread that
 * opened the clipboard. GtkBackend packs each operation into a closure, GtkThread::run brings it
 * to that thread, and the answer comes back through a shared Pending, or as an error once the wait
 * is over. Text is treated as a possible secret along the whole path, so the buffers that held it
 * are wiped when they are let go.
 */
#include "shell/clipboard/gtk_clipboard.hpp"

#include <gtk/gtk.h>
#include <sodium.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tovel::shell {

namespace {

using clipboard::RgbaImage;
using clipboard::Selection;
using clipboard::WriteOptions;

constexpr guint kTextInfo = 0;
constexpr guint kHintInfo = 1;
constexpr const char* kPasswordHint = "x-kde-passwordManagerHint";

// Text read from a selection may be a secret: what stays behind after it was handed on is wiped.
template <class T>
void wipe_left_over(T&) {}
void wipe_left_over(Result<std::optional<std::string>>& read) {
  // Wipes the capacity, not the size: a moved-from string reports size 0 while its inline buffer
  // can still hold the characters.
  if (read && *read && (*read)->capacity() > 0) sodium_memzero((*read)->data(), (*read)->capacity());
}

// One answer from the GTK thread, waited for by the caller.
template <class T>
struct Pending {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<T> value;

  // Runs when the last holder lets go. That covers an answer that came after its caller gave up as
  // well as what remains of one moved out to the caller.
  ~Pending() {
    if (value) wipe_left_over(*value);
  }
  // Builds the answer in place, so that no temporary copy of it is left anywhere.
  template <class... Args>
  void set(Args&&... args) {
    {
      std::lock_guard lock(mutex);
      // The first answer wins and later ones are dropped. The value stays engaged after run moves
      // it out, so a late answer cannot refill it.
      if (!value) value.emplace(std::forward<Args>(args)...);
    }
    answered.notify_all();
  }
};

// What the GTK thread is and how long a caller waits for it.
struct GtkThread {
  std::thread::id id;
  std::chrono::milliseconds answer_wait;

  bool is_current() const { return std::this_thread::get_id() == id; }

  // Starts `start` on the GTK thread and waits for the answer it (or a GTK callback) gives.
  template <class T>
  Result<T> run(std::function<void(std::shared_ptr<Pending<Result<T>>>)> start) const {
    // Shared because the caller may time out and leave while a GTK callback still has to write its
    // answer.
    auto pending = std::make_shared<Pending<Result<T>>>();
    const auto deadline = std::chrono::steady_clock::now() + answer_wait;
    if (is_current()) {
      start(pending);
      // The answer may need the loop (another program's reply): iterate it here.
      for (;;) {
        {
          std::lock_guard lock(pending->mutex);
          // Checked before the deadline, so an answer that start gives directly is returned even
          // with a wait of 0 ms.
          if (pending->value) return std::move(*pending->value);
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        // Blocking on the condition variable here would stop the very loop that delivers the
        // answer. The iteration does not block, and the 1 ms sleep keeps an idle loop from
        // spinning. Other sources of the main context are dispatched as well, so unrelated
        // handlers can run inside this call.
        if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
      }
    } else {
      // An idle source, not g_main_context_invoke: invoke would run the call on this thread when
      // nobody owns the context (after the loop ended).
      struct Call {
        std::function<void(std::shared_ptr<Pending<Result<T>>>)> start;
        std::shared_ptr<Pending<Result<T>>> pending;
      };
      GSource* source = g_idle_source_new();
      // Idle sources start at a lower priority, where steady event traffic could hold the call
      // back past its deadline.
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(
          source,
          +[](gpointer data) -> gboolean {
            auto* call = static_cast<Call*>(data);
            call->start(call->pending);
            // The source runs once. Removing it calls the destroy function below, which deletes
            // the Call and with it the captured closure.
            return G_SOURCE_REMOVE;
          },
          new Call{std::move(start), pending}, +[](gpointer data) { delete static_cast<Call*>(data); });
      g_source_attach(source, g_main_context_default());
      // The context keeps its own reference after the attach, so only the local one is dropped.
      g_source_unref(source);
      std::unique_lock lock(pending->mutex);
      // The predicate covers an answer given before the wait began as well as spurious wake-ups.
      // Running out of time does not withdraw the source: a queued write can still take effect
      // after its caller got the error.
      if (pending->answered.wait_until(lock, deadline, [&] { return pending->value.has_value(); })) {
        return std::move(*pending->value);
      }
    }
    return std::unexpected(AppError::clipboard("the clipboard did not answer within " +
                                               std::to_string(answer_wait.count()) + " ms"));
  }
};

// Needs a default display, which open_gtk_clipboard checks before a backend is made. GTK owns the
// returned object, so it is not released here.
GtkClipboard* clipboard_of(Selection selection) {
  return gtk_clipboard_get_for_display(gdk_display_get_default(),
                                       selection == Selection::Primary ? GDK_SELECTION_PRIMARY : GDK_SELECTION_CLIPBOARD);
}

// The text a selection offers, with the password-manager hint for a secret. Wiped when GTK lets go.
struct TextOffer {
  std::string text;
  bool secret = false;
};

// GTK calls this each time a program asks for the contents, possibly long after the write, so the
// offer has to live until release_text.
void offer_text(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user) {
  auto* offer = static_cast<TextOffer*>(user);
  if (info == kHintInfo) {
    static constexpr char kValue[] = "secret";
    // Sends the 6 characters of "secret" in 8-bit units; sizeof counts 7 with the terminating
    // zero, which is left out.
    gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(kValue),
                           sizeof kValue - 1);
    return;
  }
  gtk_selection_data_set_text(data, offer->text.c_str(), static_cast<gint>(offer->text.size()));
}

// GTK calls this once the contents are replaced or cleared. The text is wiped before the delete,
// as freed memory keeps its bytes.
void release_text(GtkClipboard*, gpointer user) {
  auto* offer = static_cast<TextOffer*>(user);
  if (offer->text.capacity() > 0) sodium_memzero(offer->text.data(), offer->text.capacity());
  delete offer;
}

Result<void> write_text_now(std::string_view text, WriteOptions options) {
  GtkClipboard* board = clipboard_of(options.selection);
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kTextInfo);
  if (options.exclude_from_history) gtk_target_list_add(list, gdk_atom_intern_static_string(kPasswordHint), 0, kHintInfo);
  gint count = 0;
  // The set call takes an array, so the list is turned into a table. Both are freed after the
  // call, because GTK keeps its own copy of the targets.
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  auto* offer = new TextOffer{std::string(text), options.exclude_from_history};
  const gboolean taken = gtk_clipboard_set_with_data(board, targets, static_cast<guint>(count), &offer_text,
                                                     &release_text, offer);
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
  if (!taken) {
    // When the selection is not taken GTK ignores both callbacks, so the offer has to be released
    // by hand.
    release_text(board, offer);
    return std::unexpected(AppError::clipboard("the selection could not be taken"));
  }
  // Ordinary text may go to a clipboard manager at exit; a secret never does.
  if (!options.exclude_from_history && options.selection == Selection::Clipboard) {
    gtk_clipboard_set_can_store(board, nullptr, 0);
  }
  return {};
}

// Copies a pixbuf into tightly packed RGBA. Anything other than 8-bit RGB gives nullopt, which
// read_image turns into an error.
std::optional<RgbaImage> rgba_of(GdkPixbuf* pixbuf) {
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return std::nullopt;
  }
  // Both branches yield a reference of our own, so the single unref at the end fits either case.
  // Added alpha is fully opaque.
  GdkPixbuf* with_alpha = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                           : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  if (!with_alpha) return std::nullopt;
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(with_alpha));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(with_alpha));
  const int stride = gdk_pixbuf_get_rowstride(with_alpha);
  const guchar* rows = gdk_pixbuf_read_pixels(with_alpha);
  // Widened to size_t before multiplying: 65536 by 65536 pixels would wrap to 0 in 32 bits. A 2 by
  // 2 image reserves 16 bytes.
  image.pixels.reserve(std::size_t{image.width} * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Rows may be padded, so each one is found by the stride while only width * 4 bytes are
    // copied; a 3-pixel row always adds 12.
    const guchar* row = rows + static_cast<std::size_t>(y) * stride;
    image.pixels.insert(image.pixels.end(), row, row + std::size_t{image.width} * 4);
  }
  g_object_unref(with_alpha);
  return image;
}

class GtkBackend final : public clipboard::ClipboardBackend {
 public:
  explicit GtkBackend(GtkThread thread) : thread_(thread) {}

  Result<void> write_text(std::string_view text, WriteOptions options) override {
    // The text is copied into the call, and wiped once GTK has its own offer.
    struct Owned {
      std::string text;
      ~Owned() {
        if (text.capacity() > 0) sodium_memzero(text.data(), text.capacity());
      }
    };
    // The destructor leaves Owned without a move constructor, so the temporary is copied and then
    // wiped. The shared pointer lets copies of the closure use one buffer instead of duplicating
    // the text.
    auto owned = std::make_shared<Owned>(Owned{std::string(text)});
    return thread_.run<void>([owned, options](auto pending) { pending->set(write_text_now(owned->text, options)); });
  }

  // An empty optional means the selection offers no text, which differs from an empty string and
  // from an error.
  Result<std::optional<std::string>> read_text(Selection selection) override {
    using Answer = Result<std::optional<std::string>>;
    return thread_.run<std::optional<std::string>>([selection](std::shared_ptr<Pending<Answer>> pending) {
      gtk_clipboard_request_text(
          clipboard_of(selection),
          +[](GtkClipboard*, const gchar* text, gpointer data) {
            // GTK passes only a raw pointer, so a heap-allocated shared_ptr keeps the Pending
            // alive until the callback, which deletes it on every branch.
            auto* held = static_cast<std::shared_ptr<Pending<Answer>>*>(data);
            if (!text) {
              (*held)->set(std::optional<std::string>());
            } else {
              // The first std::in_place picks the expected's value and the second the optional's,
              // so the string is built directly inside the Pending. The length is taken before the
              // wipe, which needs it too.
              const std::size_t size = std::strlen(text);
              (*held)->set(std::in_place, std::in_place, text, size);
              // GTK frees this copy right after the call; it may have been a secret.
              sodium_memzero(const_cast<gchar*>(text), size);
            }
            delete held;
          },
          new std::shared_ptr<Pending<Answer>>(std::move(pending)));
    });
  }

  Result<void> write_image(const RgbaImage& image) override {
    if (!clipboard::rgba_image_is_whole(image)) {
      return std::unexpected(AppError::clipboard("the image's pixels do not match its size"));
    }
    // The closure may run after a timed-out caller has destroyed its image, so it works on its own
    // copy.
    auto copy = std::make_shared<RgbaImage>(image);
    return thread_.run<void>([copy](auto pending) {
      GBytes* bytes = g_bytes_new(copy->pixels.data(), copy->pixels.size());
      // The row stride is exactly width * 4, as RgbaImage has no padding: 10 pixels make 40 bytes.
      // The pixbuf holds its own reference to the bytes, so ours can go right after.
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(copy->width),
                                                    static_cast<int>(copy->height), static_cast<int>(copy->width) * 4);
      g_bytes_unref(bytes);
      if (!pixbuf) {
        pending->set(std::unexpected(AppError::clipboard("the image could not be prepared for the clipboard")));
        return;
      }
      GtkClipboard* board = clipboard_of(Selection::Clipboard);
      gtk_clipboard_set_image(board, pixbuf);
      gtk_clipboard_set_can_store(board, nullptr, 0);
      g_object_unref(pixbuf);
      pending->set(Result<void>());
    });
  }

  Result<std::optional<RgbaImage>> read_image() override {
    using Answer = Result<std::optional<RgbaImage>>;
    return thread_.run<std::optional<RgbaImage>>([](std::shared_ptr<Pending<Answer>> pending) {
      gtk_clipboard_request_image(
          clipboard_of(Selection::Clipboard),
          +[](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
            // The pixbuf belongs to GTK and is valid only during the callback; rgba_of copies its
            // pixels out and nothing here releases it.
            auto* held = static_cast<std::shared_ptr<Pending<Answer>>*>(data);
            if (!pixbuf) {
              (*held)->set(std::optional<RgbaImage>());
            } else if (auto image = rgba_of(pixbuf)) {
              (*held)->set(std::move(image));
            } else {
              (*held)->set(std::unexpected(AppError::clipboard("the clipboard's image is not 8-bit RGB")));
            }
            delete held;
          },
          new std::shared_ptr<Pending<Answer>>(std::move(pending)));
    });
  }

  Result<void> clear() override {
    return thread_.run<void>([](auto pending) {
      // Taking the selection first makes the clear give it up even when another program held it.
      GtkClipboard* board = clipboard_of(Selection::Clipboard);
      gtk_clipboard_set_text(board, "", 0);
      gtk_clipboard_clear(board);
      pending->set(Result<void>());
    });
  }

 private:
  GtkThread thread_;
};

}  // namespace

// Must be called on the GTK thread, because the calling thread's id is stored as the one all later
// operations are sent to.
Result<std::shared_ptr<clipboard::ClipboardBackend>> open_gtk_clipboard(std::chrono::milliseconds answer_wait) {
  if (!gdk_display_get_default()) {
    return std::unexpected(AppError::clipboard(std::string(clipboard::kNoDisplayText)));
  }
  return std::make_shared<GtkBackend>(GtkThread{std::this_thread::get_id(), answer_wait});
}

void connect_gtk_clipboard(clipboard::SystemClipboard& system, std::chrono::milliseconds answer_wait) {
  auto shared = open_gtk_clipboard(answer_wait);
  const GtkThread thread{std::this_thread::get_id(), answer_wait};
  // Read before shared is moved into connect below.
  const bool have_display = shared.has_value();
  clipboard::ClipboardOpener fresh = [thread, have_display]() -> Result<std::shared_ptr<clipboard::ClipboardBackend>> {
    if (!have_display) return std::unexpected(AppError::clipboard(std::string(clipboard::kNoDisplayText)));
    // Uses the captured thread rather than asking for the current id, which would be wrong if the
    // opener ran on another thread.
    return std::make_shared<GtkBackend>(thread);
  };
  auto serve = [thread] {
    if (!thread.is_current()) return;
    // Handles what is ready and stops when nothing is left. The cap of 64 rounds keeps a source
    // that is always ready from holding the caller.
    for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  };
  system.connect(std::move(shared), std::move(fresh), std::move(serve));
}

}  // namespace tovel::shell
