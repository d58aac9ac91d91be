// The GTK 3 user interface: the full-screen going-offline countdown overlay, and the one host of
// GTK's main loop for every GTK surface of the agent.
//
// GTK is used from one thread only, the UI thread: either a thread that called run_loop() before
// anything else used GTK (a tray that owns the main thread), or a thread of this plugin's own,
// started on first use and running gtk_main() until the process ends. A run_loop() that comes
// after the own thread has started does not start a second loop: it is served by the own thread
// and only waits for quit_loop(). Every request from another thread is handed to the UI thread's
// main loop; the caller waits on a condition variable of its request. Nothing in here lets an
// exception out through the C interface.
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/ui_plugin.h"

namespace {

constexpr char kStyle[] =
    "window { background-color: rgba(6, 40, 28, 0.78); }\n"
    ".ring { background-color: #0B7A4B; border-radius: 999px; min-width: 240px;"
    " min-height: 240px; }\n"
    ".count { color: white; font-size: 108px; font-weight: 800; }\n"
    ".label { color: rgba(255,255,255,0.92); font-size: 18px; font-weight: 700;"
    " letter-spacing: 0.08em; }\n";

void put_error(char* error, size_t size, const std::string& text) {
  if (!error || size == 0) return;
  size_t n = std::min(size - 1, text.size());
  std::memcpy(error, text.data(), n);
  error[n] = '\0';
}

// The body of a C entry point: no exception crosses into the agent, and a failure comes back as
// 0 with its reason in `error`. The body returns true, or false with `why` set.
template <typename Body>
int reported(char* error, size_t error_size, Body&& body) noexcept {
  std::string why;
  try {
    if (body(why)) return 1;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown failure";
  }
  put_error(error, error_size, why);
  return 0;
}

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
// Open overlays of the running UI loop; lives on the UI thread's stack, touched only there.
thread_local std::list<std::unique_ptr<Overlay>>* t_overlays = nullptr;

void close_overlay(Overlay* overlay);

// A countdown window. Owned by t_overlays; its destructor removes every timer source it added, so
// no callback can reach it afterwards, and completes its request.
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
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_decorated(window, FALSE);
    gtk_window_set_keep_above(window, TRUE);
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_fullscreen(window);
    gtk_widget_set_app_paintable(window_, TRUE);
    screen_ = gtk_widget_get_screen(window_);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen_)) gtk_widget_set_visual(window_, rgba);
    // A popup is not managed by the window manager, which therefore never applies the full-screen
    // state to it: give it the monitor's whole area ourselves.
    GdkDisplay* display = gdk_screen_get_display(screen_);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor) monitor = gdk_display_get_monitor(display, 0);
    if (monitor) {
      GdkRectangle area;
      gdk_monitor_get_geometry(monitor, &area);
      gtk_window_move(window, area.x, area.y);
      gtk_window_set_default_size(window, area.width, area.height);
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
  if (!t_overlays) return;
  t_overlays->remove_if(
      [overlay](const std::unique_ptr<Overlay>& o) { return o.get() == overlay; });
}

// Runs on the UI thread, handed over by countdown().
gboolean start_overlay(gpointer data) noexcept {
  auto* request = static_cast<Request*>(data);
  if (!t_overlays) {
    request->finish(false, "the UI loop has stopped");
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
    t_overlays->push_back(std::move(overlay));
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

// One function that a thread wants run on the UI thread, waiting for it. Like Request, the UI
// thread never touches it after finish().
struct Call {
  void (*fn)(void*) = nullptr;
  void* context = nullptr;
  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;
  bool ran = false;

  void finish(bool did_run) {
    std::lock_guard lock(mutex);
    finished = true;
    ran = did_run;
    cv.notify_all();
  }
  // True when fn ran.
  bool wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return finished; });
    return ran;
  }
};

// Runs on the UI thread. Calls still queued when a caller-run loop has ended are answered without
// running: the loop they were meant for is gone.
gboolean run_call(gpointer data) noexcept {
  auto* call = static_cast<Call*>(data);
  if (!t_overlays) {
    call->finish(false);
    return G_SOURCE_REMOVE;
  }
  call->fn(call->context);
  call->finish(true);
  return G_SOURCE_REMOVE;
}

// The one GTK host: where its loop stands and who holds it; shared by every thread, guarded by its
// mutex.
struct UiState {
  enum class Phase { kIdle, kStarting, kRunning, kFailed, kStopped };
  std::mutex mutex;
  std::condition_variable cv;
  Phase phase = Phase::kIdle;
  // The loop runs on the plugin's own UI thread (else on a run_loop caller's).
  bool own_thread = false;
  std::thread::id ui_thread;
  std::string error;
  // A run_loop() caller holds the loop until quit_loop(): it either runs the loop on its thread, or
  // (own_thread) waits while the UI thread serves it.
  bool held = false;
  bool quit_requested = false;
};

UiState& ui_state() {
  static UiState state;
  return state;
}

const char kStopped[] = "the UI loop has stopped";

// Initialises GTK on the calling thread, which thereby becomes the UI thread.
bool init_toolkit(std::string* why) {
  // Keep GTK from starting the accessibility bus: the overlay takes no input.
  setenv("NO_AT_BRIDGE", "1", 0);
  if (gtk_init_check(nullptr, nullptr)) return true;
  const char* display = std::getenv("DISPLAY");
  *why = fmt::format("GTK cannot open the display {}",
                     display && *display ? display : "(DISPLAY is not set)");
  return false;
}

// Marks the start as done one way or the other and wakes everyone waiting for it.
void settle(bool ok, std::string why) {
  UiState& s = ui_state();
  std::lock_guard lock(s.mutex);
  s.phase = ok ? UiState::Phase::kRunning : UiState::Phase::kFailed;
  s.error = std::move(why);
  s.cv.notify_all();
}

// Queues fn(data) on the UI thread. Done under the state's lock, so nothing is queued after a
// caller-run loop has stopped and answered what was left (see serve()).
bool post(GSourceFunc fn, gpointer data, std::string* why) {
  UiState& s = ui_state();
  std::lock_guard lock(s.mutex);
  if (s.phase != UiState::Phase::kRunning) {
    *why = s.phase == UiState::Phase::kFailed ? s.error : kStopped;
    return false;
  }
  // Always queued (never run here, as g_main_context_invoke would when it can take the context).
  g_idle_add(fn, data);
  return true;
}

// Runs the main loop with its overlay list on this thread until gtk_main_quit().
void serve() {
  std::list<std::unique_ptr<Overlay>> overlays;
  t_overlays = &overlays;
  gtk_main();
  overlays.clear();  // completes their requests as failed
  t_overlays = nullptr;
  {
    UiState& s = ui_state();
    std::lock_guard lock(s.mutex);
    s.phase = UiState::Phase::kStopped;
    s.cv.notify_all();
  }
  // Countdowns and calls queued before the stop still wait for an answer: dispatch what is pending
  // once more, now that they fail at once. Bounded, as GTK may keep sources of its own ready.
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
    g_main_context_iteration(nullptr, FALSE);
}

void own_ui_thread() {
  std::string why;
  bool ok = init_toolkit(&why);
  settle(ok, why);
  if (ok) serve();  // gtk_main never returns here: nothing calls gtk_main_quit on this thread
}

// Makes sure a UI loop runs, starting the plugin's own thread when none does.
bool ensure_ui(std::string* why) {
  UiState& s = ui_state();
  std::unique_lock lock(s.mutex);
  if (s.phase == UiState::Phase::kIdle) {
    s.phase = UiState::Phase::kStarting;
    s.own_thread = true;
    std::thread t(own_ui_thread);
    s.ui_thread = t.get_id();
    // The thread runs until the process ends; the library is linked never to be unloaded.
    t.detach();
  }
  s.cv.wait(lock, [&] { return s.phase != UiState::Phase::kStarting; });
  switch (s.phase) {
    case UiState::Phase::kRunning:
      return true;
    case UiState::Phase::kStopped:
      *why = kStopped;
      return false;
    default:
      *why = s.error;
      return false;
  }
}

bool on_ui_thread() {
  UiState& s = ui_state();
  std::lock_guard lock(s.mutex);
  return s.ui_thread == std::this_thread::get_id();
}

// Runs fn(context) on the UI thread and waits for it; directly when already there.
bool call_on_ui(void (*fn)(void*), void* context, std::string* why) {
  if (!ensure_ui(why)) return false;
  if (on_ui_thread()) {
    fn(context);
    return true;
  }
  Call call;
  call.fn = fn;
  call.context = context;
  if (!post(run_call, &call, why)) return false;
  if (call.wait()) return true;
  *why = kStopped;
  return false;
}

// A toolkit is only worth loading where it can show something. Checks the environment only: GTK
// itself starts on the thread that is to run it, later.
int plugin_available(char* error, size_t error_size) noexcept {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* value = std::getenv(name); value && *value) return 1;
  put_error(error, error_size, "GTK cannot open the display (DISPLAY is not set)");
  return 0;
}

int plugin_init(char* error, size_t error_size) noexcept {
  return reported(error, error_size, [](std::string& why) { return ensure_ui(&why); });
}

int plugin_countdown(int seconds, OrvelleUiTickFn on_tick, void* context, char* error,
                     size_t error_size) noexcept {
  return reported(error, error_size, [&](std::string& why) {
    if (!ensure_ui(&why)) return false;
    if (on_ui_thread()) {
      why = "a countdown cannot wait on the UI thread";
      return false;
    }
    Request request;
    request.seconds = seconds;
    if (!post(start_overlay, &request, &why)) return false;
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
    if (!request.ok) why = request.error;
    return request.ok;
  });
}

// Runs the loop on the calling thread, which becomes the UI thread, until quit_loop(). The state
// is kStarting and held by this caller.
bool run_here(void (*on_running)(void*), void* context, std::string* why) {
  if (!init_toolkit(why)) {
    settle(false, *why);
    return false;
  }
  settle(true, {});
  // Lives until serve() returns; queued on the loop, so it runs once the loop runs (and not at
  // all should the loop be quit before).
  Call running;
  running.fn = on_running;
  running.context = context;
  if (on_running) g_idle_add(run_call, &running);
  serve();
  return true;
}

// The plugin's own UI thread already runs the loop: serve the caller from there and keep the
// caller waiting until quit_loop().
bool wait_on_own_thread(void (*on_running)(void*), void* context, std::string* why) {
  if (on_running && !call_on_ui(on_running, context, why)) return false;
  UiState& s = ui_state();
  std::unique_lock lock(s.mutex);
  s.cv.wait(lock, [&] { return s.quit_requested; });
  return true;
}

int plugin_run_loop(void (*on_running)(void*), void* context, char* error,
                    size_t error_size) noexcept {
  try {
    UiState& s = ui_state();
    bool here = false;
    {
      std::unique_lock lock(s.mutex);
      if (s.held) {
        put_error(error, error_size, "a UI loop already runs on another thread");
        return 0;
      }
      // Another thread may be starting the plugin's own UI thread: see how that ends first.
      s.cv.wait(lock, [&] { return s.phase != UiState::Phase::kStarting; });
      switch (s.phase) {
        case UiState::Phase::kIdle:
          here = true;
          s.phase = UiState::Phase::kStarting;
          s.own_thread = false;
          s.ui_thread = std::this_thread::get_id();
          break;
        case UiState::Phase::kRunning:
          if (s.ui_thread == std::this_thread::get_id()) {
            put_error(error, error_size, "the UI thread cannot wait for its own loop");
            return 0;
          }
          break;
        case UiState::Phase::kFailed:
          put_error(error, error_size, s.error);
          return 0;
        default:
          put_error(error, error_size, kStopped);
          return 0;
      }
      s.held = true;
      s.quit_requested = false;
    }
    std::string why;
    const bool ok =
        here ? run_here(on_running, context, &why) : wait_on_own_thread(on_running, context, &why);
    {
      std::lock_guard lock(s.mutex);
      s.held = false;
    }
    if (ok) return 1;
    put_error(error, error_size, why);
  } catch (const std::exception& e) {
    put_error(error, error_size, e.what());
  } catch (...) {
    put_error(error, error_size, "unknown failure");
  }
  return 0;
}

gboolean quit_main(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

void plugin_quit_loop() noexcept {
  UiState& s = ui_state();
  std::lock_guard lock(s.mutex);
  if (!s.held || s.quit_requested) return;
  s.quit_requested = true;
  if (s.own_thread)
    s.cv.notify_all();
  else
    g_idle_add(quit_main, nullptr);  // runs once the caller's loop does, should it not yet
}

int plugin_call(void (*fn)(void*), void* context, char* error, size_t error_size) noexcept {
  return reported(error, error_size, [&](std::string& why) {
    if (!fn) {
      why = "no function to call";
      return false;
    }
    return call_on_ui(fn, context, &why);
  });
}

std::string toolkit_name() {
  return fmt::format("GTK {}.{}.{}", gtk_get_major_version(), gtk_get_minor_version(),
                     gtk_get_micro_version());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrvellePluginHeader* orvelle_ui_plugin() {
  static const std::string toolkit = toolkit_name();
  static const OrvelleUiPlugin table = {
      {ORVELLE_UI_PLUGIN_ABI, sizeof(OrvelleUiPlugin), plugin_available},
      toolkit.c_str(),
      plugin_init,
      plugin_countdown,
      plugin_run_loop,
      plugin_quit_loop,
      plugin_call,
  };
  return &table.header;
}
