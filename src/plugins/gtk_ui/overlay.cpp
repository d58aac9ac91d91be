// The going-offline countdown overlay: a full-screen, click-through popup that counts down and
// closes itself. Countdowns are asked for from other threads and shown on the UI thread; each one
// reports its numbers back to the waiting thread through its request.
#include "overlay.h"

#include <gtk/gtk.h>
#if ORVELLE_HAVE_GTK_LAYER_SHELL
#include <gtk-layer-shell.h>
#endif

#include <condition_variable>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtk_host.h"

namespace orvelle::gtk_overlay {
namespace {

constexpr char kStyle[] =
    "window { background-color: rgba(6, 40, 28, 0.78); }\n"
    ".ring { background-color: #0B7A4B; border-radius: 999px; min-width: 240px;"
    " min-height: 240px; }\n"
    ".count { color: white; font-size: 108px; font-weight: 800; }\n"
    ".label { color: rgba(255,255,255,0.92); font-size: 18px; font-weight: 700;"
    " letter-spacing: 0.08em; }\n";

// One countdown asked for by a waiting thread. The UI thread pushes the numbers it shows and
// finally marks it finished; after finish() it never touches the request again, so the waiter may
// destroy it as soon as it sees `finished`.
struct Request {
  int seconds = 0;
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<int> shown;
  bool finished = false;
  bool ok = false;
  std::string error;

  void push(int n) {
    std::lock_guard lock(mutex);
    shown.push_back(n);
    cv.notify_all();
  }
  void finish(bool success, std::string why = {}) {
    std::lock_guard lock(mutex);
    finished = true;
    ok = success;
    error = std::move(why);
    cv.notify_all();
  }
};

class Overlay;
// Open overlays of the UI thread, touched only there. Not a thread_local: the plugin keeps no
// thread-local storage (see gtk_host.h). Never destroyed, as the process may exit while the host's
// own UI thread still runs; close_all() empties it whenever a loop ends.
std::list<std::unique_ptr<Overlay>>& open_overlays() {
  static auto* const overlays = new std::list<std::unique_ptr<Overlay>>;
  return *overlays;
}

void close_overlay(Overlay* overlay);

// A countdown window. Owned by open_overlays(); its destructor removes every timer source it added,
// so no callback can reach it afterwards, and completes its request.
class Overlay {
 public:
  explicit Overlay(Request* request) : request_(request), n_(request->seconds) {}
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  ~Overlay() {
    if (tick_source_) g_source_remove(tick_source_);
    if (close_source_) g_source_remove(close_source_);
    if (window_) gtk_widget_destroy(window_);
    if (css_) {
      gtk_style_context_remove_provider_for_screen(screen_, GTK_STYLE_PROVIDER(css_));
      g_object_unref(css_);
    }
    request_->finish(closed_, closed_ ? std::string() : failure_);
  }

  // Makes the overlay count as not shown when it goes.
  void fail(std::string why) { failure_ = std::move(why); }

  void show() {
    const bool layer = layer_shell();
    // A layer surface is made from a top-level window; anywhere else a popup, which no window
    // manager manages or focuses.
    window_ = gtk_window_new(layer ? GTK_WINDOW_TOPLEVEL : GTK_WINDOW_POPUP);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_widget_set_app_paintable(window_, TRUE);
    screen_ = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen_)) gtk_widget_set_visual(window_, rgba);
    GdkDisplay* display = gdk_screen_get_display(screen_);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (layer) {
      cover_as_layer(window, monitor);
    } else {
      gtk_window_fullscreen(window);
      // A popup is not managed by the window manager, which therefore never applies the
      // full-screen state to it: give it the monitor's whole area ourselves.
      if (monitor) {
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        gtk_window_move(window, area.x, area.y);
        gtk_window_set_default_size(window, area.width, area.height);
      }
    }
    // Being app-paintable, GTK leaves the window's background to us: paint the style sheet's veil.
    g_signal_connect(window_, "draw", G_CALLBACK(&Overlay::draw_veil), nullptr);

    css_ = gtk_css_provider_new();
    GError* parse_error = nullptr;
    if (!gtk_css_provider_load_from_data(css_, kStyle, -1, &parse_error)) {
      g_warning("orvelle overlay style: %s", parse_error ? parse_error->message : "?");
      g_clear_error(&parse_error);
    }
    gtk_style_context_add_provider_for_screen(screen_, GTK_STYLE_PROVIDER(css_),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 20);
    gtk_widget_set_halign(outer, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(outer, GTK_ALIGN_CENTER);

    GtkWidget* ring = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(ring), "ring");
    gtk_widget_set_halign(ring, GTK_ALIGN_CENTER);

    count_ = gtk_label_new(std::to_string(n_).c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(count_), "count");
    gtk_widget_set_halign(count_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(count_, GTK_ALIGN_CENTER);
    gtk_widget_set_margin_top(count_, 48);
    gtk_widget_set_margin_bottom(count_, 48);
    gtk_box_pack_start(GTK_BOX(ring), count_, TRUE, TRUE, 0);

    GtkWidget* label = gtk_label_new("GOING OFFLINE");
    gtk_style_context_add_class(gtk_widget_get_style_context(label), "label");

    gtk_box_pack_start(GTK_BOX(outer), ring, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(outer), label, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), outer);
    gtk_widget_show_all(window_);

    // The first number shows at once, the others once a second from now.
    if (tick()) tick_source_ = g_timeout_add(1000, &Overlay::on_tick_timer, this);
  }

 private:
  // True on a Wayland compositor with the layer shell. Elsewhere on Wayland the popup has no
  // parent to be placed against, and GTK maps it as an ordinary full-screen window instead.
  static bool layer_shell() {
#if ORVELLE_HAVE_GTK_LAYER_SHELL
    return gtk_layer_is_supported();
#else
    return false;
#endif
  }

  // Makes the window a surface of the overlay layer stretched over the whole monitor, above
  // full-screen windows, taking no keyboard focus and pushing nothing aside.
  static void cover_as_layer([[maybe_unused]] GtkWindow* window,
                             [[maybe_unused]] GdkMonitor* monitor) {
#if ORVELLE_HAVE_GTK_LAYER_SHELL
    gtk_layer_init_for_window(window);
    gtk_layer_set_namespace(window, "orvelle-overlay");
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    if (monitor) gtk_layer_set_monitor(window, monitor);
    for (GtkLayerShellEdge edge : {GTK_LAYER_SHELL_EDGE_LEFT, GTK_LAYER_SHELL_EDGE_RIGHT,
                                   GTK_LAYER_SHELL_EDGE_TOP, GTK_LAYER_SHELL_EDGE_BOTTOM})
      gtk_layer_set_anchor(window, edge, TRUE);
    gtk_layer_set_exclusive_zone(window, -1);
    gtk_layer_set_keyboard_mode(window, GTK_LAYER_SHELL_KEYBOARD_MODE_NONE);
#endif
  }

  // Shows n; true while more numbers follow.
  bool tick() {
    gtk_label_set_text(GTK_LABEL(count_), std::to_string(n_).c_str());
    request_->push(n_);
    if (n_ <= 1) {
      close_source_ = g_timeout_add(800, &Overlay::on_close_timer, this);
      return false;
    }
    --n_;
    return true;
  }

  static gboolean on_tick_timer(gpointer self) noexcept {
    auto* overlay = static_cast<Overlay*>(self);
    try {
      if (overlay->tick()) return G_SOURCE_CONTINUE;
      overlay->tick_source_ = 0;
    } catch (const std::exception& e) {
      overlay->tick_source_ = 0;
      overlay->fail(e.what());
      close_overlay(overlay);
    }
    return G_SOURCE_REMOVE;
  }

  static gboolean on_close_timer(gpointer self) noexcept {
    auto* overlay = static_cast<Overlay*>(self);
    overlay->close_source_ = 0;
    overlay->closed_ = true;
    close_overlay(overlay);
    return G_SOURCE_REMOVE;
  }

  static gboolean draw_veil(GtkWidget* widget, cairo_t* cr, gpointer) noexcept {
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    gtk_render_background(gtk_widget_get_style_context(widget), cr, 0, 0,
                          gtk_widget_get_allocated_width(widget),
                          gtk_widget_get_allocated_height(widget));
    return FALSE;  // the window's own handler then draws the content
  }

  Request* request_;
  int n_;
  bool closed_ = false;
  std::string failure_ = "the UI loop stopped before the countdown ended";
  GtkWidget* window_ = nullptr;
  GtkWidget* count_ = nullptr;
  GdkScreen* screen_ = nullptr;
  GtkCssProvider* css_ = nullptr;
  guint tick_source_ = 0;
  guint close_source_ = 0;
};

void close_overlay(Overlay* overlay) {
  open_overlays().remove_if(
      [overlay](const std::unique_ptr<Overlay>& o) { return o.get() == overlay; });
}

// Runs on the UI thread, handed over by countdown().
gboolean start_overlay(gpointer data) noexcept {
  auto* request = static_cast<Request*>(data);
  if (!gtk_host::serving()) {
    request->finish(false, gtk_host::kStopped);
    return G_SOURCE_REMOVE;
  }
  std::unique_ptr<Overlay> overlay;
  try {
    overlay = std::make_unique<Overlay>(request);
  } catch (const std::exception& e) {
    request->finish(false, e.what());
    return G_SOURCE_REMOVE;
  }
  // From here on the overlay completes the request when it goes.
  Overlay* raw = overlay.get();
  try {
    open_overlays().push_back(std::move(overlay));
    raw->show();
  } catch (const std::exception& e) {
    raw->fail(e.what());
    if (overlay)
      overlay.reset();
    else
      close_overlay(raw);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void close_all() noexcept {
  open_overlays().clear();
}

bool countdown(int seconds, OrvelleUiTickFn on_tick, void* context, std::string* why) noexcept {
  try {
    if (!gtk_host::ensure_ui(why)) return false;
    if (gtk_host::on_ui_thread()) {
      *why = "a countdown cannot wait on the UI thread";
      return false;
    }
    Request request;
    request.seconds = seconds;
    if (!gtk_host::post(start_overlay, &request, nullptr, why)) return false;
    // The numbers are reported here, on the caller's thread, so that a slow callback never holds
    // up the UI thread.
    std::unique_lock lock(request.mutex);
    for (;;) {
      request.cv.wait(lock, [&] { return request.finished || !request.shown.empty(); });
      std::vector<int> shown(request.shown.begin(), request.shown.end());
      request.shown.clear();
      bool finished = request.finished;
      lock.unlock();
      if (on_tick)
        for (int n : shown) on_tick(context, n);
      if (finished) break;
      lock.lock();
    }
    // `finished` is never unset and the UI thread no longer touches the request.
    if (!request.ok) *why = request.error;
    return request.ok;
  } catch (const std::exception& e) {
    *why = e.what();
    return false;
  }
}

}  // namespace orvelle::gtk_overlay
