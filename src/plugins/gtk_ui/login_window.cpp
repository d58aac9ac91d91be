// The sign-in window and the entry table of the GTK plugin's sign-in (ORVELLE_GTK_LOGIN_ENTRY).
//
// The caller's thread only waits: the window lives on the host's UI thread, so a GTK tray made
// after sign-in finds the host as it would without it. Each window has a Session, shared by the
// window (until it is destroyed), the waiting caller, and every request still under way: a late
// answer after the window has closed then finds the session alive and the window gone, and does
// nothing.
#include "login_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "gtk_host.h"

namespace orvelle::gtk_login {
namespace {

constexpr char kTitle[] = "orvelle — Sign in";
constexpr int kWidth = 400;
constexpr int kHeight = 480;
constexpr int kSpacing = 10;
constexpr int kMargin = 28;
constexpr int kLogoSize = 64;
constexpr char kHeading[] = "<span size=\"xx-large\" weight=\"bold\">orvelle</span>";
constexpr char kSubtitle[] = "Sign in with your work account";
constexpr char kButton[] = "Sign in & start tracking";
constexpr char kEmpty[] = "Enter your username and password.";
constexpr char kFailed[] = "Sign-in failed";
// The kind that names a failure to make the window ("Kind: message").
constexpr char kKind[] = "GtkError: ";

// One window's state. The widgets and the flags are the UI thread's; the result goes to the
// waiting caller under the mutex. Its destructor may run on the agent's thread (a late answer
// holds the last reference), so it owns nothing of GTK.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(const OrvelleLoginRequest* r) : request(r) {}

  // The agent's request: valid while the caller waits, that is while the window exists.
  const OrvelleLoginRequest* request;
  GtkWidget* window = nullptr;  // nullptr once destroyed
  GtkWidget* username = nullptr;
  GtkWidget* password = nullptr;
  GtkWidget* error = nullptr;
  GtkWidget* button = nullptr;
  bool busy = false;  // a request is under way
  // What the window's end means to the caller.
  int result = ORVELLE_LOGIN_CLOSED;
  std::string failure;

  std::mutex mutex;
  std::condition_variable cv;
  bool finished = false;

  // UI thread: the window has gone; wakes the caller.
  void finish() {
    std::lock_guard lock(mutex);
    finished = true;
    cv.notify_all();
  }
  // Caller's thread. `result` and `failure` are not touched after finish().
  int wait(std::string* why) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [this] { return finished; });
    *why = failure;
    return result;
  }
};

// Open windows of the UI thread, touched only there: each keeps its session alive. Not a
// thread_local: the plugin keeps no thread-local storage (see gtk_host.h). Never destroyed, as the
// process may exit while the host's own UI thread still runs; close_all() empties it whenever a
// loop ends.
std::vector<std::shared_ptr<Session>>& open_windows() {
  static auto* const open = new std::vector<std::shared_ptr<Session>>;
  return *open;
}

// A request under way, passed to the agent as `window` and given back through `done` once.
struct Pending {
  std::shared_ptr<Session> session;
};

// An outcome on its way to the UI thread.
struct Answer {
  std::shared_ptr<Session> session;
  bool signed_in = false;
  std::string error;
};

void show_error(Session& s, const char* text) {
  gtk_label_set_text(GTK_LABEL(s.error), text);
}

// UI thread: the outcome of the request under way.
gboolean deliver(gpointer data) noexcept {
  auto* answer = static_cast<Answer*>(data);
  Session& s = *answer->session;
  if (!s.window) return G_SOURCE_REMOVE;  // closed while the request ran
  s.busy = false;
  if (answer->signed_in) {
    s.result = ORVELLE_LOGIN_SIGNED_IN;
    gtk_widget_destroy(s.window);  // on_destroy() tells the caller
    return G_SOURCE_REMOVE;
  }
  show_error(s, answer->error.empty() ? kFailed : answer->error.c_str());
  gtk_widget_set_sensitive(s.button, TRUE);
  return G_SOURCE_REMOVE;
}

void drop_answer(gpointer data) noexcept {
  std::unique_ptr<Answer>(static_cast<Answer*>(data));
}

// The agent's request thread, once per request.
void on_done(void* window, const OrvelleLoginOutcome* outcome) noexcept {
  std::unique_ptr<Pending> pending(static_cast<Pending*>(window));
  if (!pending) return;
  try {
    auto answer = std::make_unique<Answer>();
    answer->session = std::move(pending->session);
    answer->signed_in = outcome && outcome->signed_in;
    if (outcome && outcome->error) {
      // The server's words may be anything; a label shows only valid UTF-8.
      gchar* valid = g_utf8_make_valid(outcome->error, -1);
      answer->error = valid;
      g_free(valid);
    }
    std::string why;
    // When no loop runs any more, the window has been closed already: nothing is left to tell.
    if (gtk_host::post(deliver, answer.get(), drop_answer, &why)) answer.release();
  } catch (const std::exception& e) {
    g_warning("orvelle sign-in: the outcome was lost: %s", e.what());
  }
}

// UI thread: the button or Enter in the password entry.
void submit(Session& s) {
  if (s.busy || !s.window) return;  // one request at a time
  const std::string username = text::trim(gtk_entry_get_text(GTK_ENTRY(s.username)));
  // Exactly as typed; not copied, so no second copy of it lingers in memory.
  const char* password = gtk_entry_get_text(GTK_ENTRY(s.password));
  if (username.empty() || !*password) {
    show_error(s, kEmpty);
    return;
  }
  auto pending = std::make_unique<Pending>();
  pending->session = s.shared_from_this();
  s.busy = true;
  gtk_widget_set_sensitive(s.button, FALSE);
  // Returns at once; done comes on the agent's thread, never before this returns to the loop
  // (deliver() is queued).
  s.request->start(s.request->context, username.c_str(), password, on_done, pending.release());
}

void on_clicked(GtkButton*, gpointer self) noexcept {
  try {
    submit(*static_cast<Session*>(self));
  } catch (const std::exception& e) {
    g_warning("orvelle sign-in: %s", e.what());
  }
}

void on_password_activate(GtkEntry*, gpointer self) noexcept {
  on_clicked(nullptr, self);
}

void on_username_activate(GtkEntry*, gpointer self) noexcept {
  gtk_widget_grab_focus(static_cast<Session*>(self)->password);
}

// The window has gone, by the window manager's close, a sign-in, or the loop's end.
void on_destroy(GtkWidget*, gpointer self) noexcept {
  auto* s = static_cast<Session*>(self);
  // The children go after this handler, and the session may go with it.
  for (GtkWidget* w : {s->username, s->password, s->button})
    if (w) g_signal_handlers_disconnect_by_data(w, s);
  s->window = s->username = s->password = s->error = s->button = nullptr;
  s->request = nullptr;  // the caller may return now
  s->finish();
  // Last: this may drop the last reference to the session.
  std::erase_if(open_windows(),
                [s](const std::shared_ptr<Session>& open) { return open.get() == s; });
}

GtkWidget* logo(const char* path) {
  if (!path || !*path) return nullptr;
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_scale(path, kLogoSize, kLogoSize, TRUE, &error);
  if (!pixbuf) {
    // A missing or broken logo is no reason not to sign in.
    g_clear_error(&error);
    return nullptr;
  }
  GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return image;
}

GtkWidget* entry(const char* placeholder) {
  GtkWidget* e = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(e), placeholder);
  return e;
}

void build(Session& s) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, kSpacing);
  gtk_widget_set_margin_top(box, kMargin);
  gtk_widget_set_margin_bottom(box, kMargin);
  gtk_widget_set_margin_start(box, kMargin);
  gtk_widget_set_margin_end(box, kMargin);
  const auto pack = [box](GtkWidget* child) {
    gtk_box_pack_start(GTK_BOX(box), child, FALSE, FALSE, 0);
  };
  if (GtkWidget* image = logo(s.request->logo_path)) pack(image);
  GtkWidget* heading = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(heading), kHeading);
  pack(heading);
  pack(gtk_label_new(kSubtitle));
  s.username = entry("Username");
  pack(s.username);
  s.password = entry("Password");
  gtk_entry_set_visibility(GTK_ENTRY(s.password), FALSE);
  pack(s.password);
  s.error = gtk_label_new("");
  gtk_label_set_line_wrap(GTK_LABEL(s.error), TRUE);
  pack(s.error);
  s.button = gtk_button_new_with_label(kButton);
  pack(s.button);
  gtk_container_add(GTK_CONTAINER(window), box);

  g_signal_connect(s.button, "clicked", G_CALLBACK(on_clicked), &s);
  g_signal_connect(s.password, "activate", G_CALLBACK(on_password_activate), &s);
  g_signal_connect(s.username, "activate", G_CALLBACK(on_username_activate), &s);
  // The default delete-event handler destroys the window: a close by the window manager ends here.
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &s);
  s.window = window;

  gtk_widget_show_all(window);
  gtk_widget_grab_focus(s.username);
}

// Handed to the UI thread by show().
struct Opening {
  std::shared_ptr<Session> session;
  bool opened = false;
  std::string error;
};

void open_on_ui(void* data) noexcept {
  auto* opening = static_cast<Opening*>(data);
  try {
    open_windows().push_back(opening->session);
    build(*opening->session);
    opening->opened = true;
  } catch (const std::exception& e) {
    opening->error = e.what();
    Session& s = *opening->session;
    if (s.window)
      gtk_widget_destroy(s.window);
    else
      std::erase(open_windows(), opening->session);
  }
}

int plugin_show(const OrvelleLoginRequest* request, char* error, size_t error_size) noexcept {
  std::string why;
  int result = ORVELLE_LOGIN_UNAVAILABLE;
  if (!request || !request->start)
    why = "ValueError: no sign-in request to make";
  else
    result = show(*request, &why);
  gtk_host::put_error(error, error_size, why);
  return result;
}

}  // namespace

int show(const OrvelleLoginRequest& request, std::string* why) noexcept {
  try {
    std::string reason;
    // Starts the host's own UI thread when no loop runs yet (a GTK tray made later is then served
    // by it); fails when GTK cannot open the display or its loop has ended.
    if (!gtk_host::ensure_ui(&reason)) {
      *why = kKind + reason;
      return ORVELLE_LOGIN_UNAVAILABLE;
    }
    if (gtk_host::on_ui_thread()) {
      *why = std::string(kKind) + "the sign-in window cannot wait on the UI thread";
      return ORVELLE_LOGIN_UNAVAILABLE;
    }
    Opening opening;
    opening.session = std::make_shared<Session>(&request);
    if (!gtk_host::call_on_ui(open_on_ui, &opening, &reason)) {
      *why = kKind + reason;
      return ORVELLE_LOGIN_UNAVAILABLE;
    }
    if (!opening.opened) {
      *why = kKind + opening.error;
      return ORVELLE_LOGIN_UNAVAILABLE;
    }
    return opening.session->wait(why);
  } catch (const std::exception& e) {
    *why = e.what();
    return ORVELLE_LOGIN_FAILED;
  }
}

void close_all() noexcept {
  std::vector<std::shared_ptr<Session>> open;
  open.swap(open_windows());
  for (const std::shared_ptr<Session>& s : open) {
    if (!s->window) continue;
    s->result = ORVELLE_LOGIN_FAILED;
    s->failure = gtk_host::kStopped;
    gtk_widget_destroy(s->window);
  }
}

}  // namespace orvelle::gtk_login

extern "C" __attribute__((visibility("default"))) const OrvellePluginHeader* orvelle_gtk_login() {
  static const std::string toolkit = orvelle::gtk_host::toolkit_name();
  static const OrvelleLoginPlugin table = {
      {ORVELLE_LOGIN_PLUGIN_ABI, sizeof(OrvelleLoginPlugin), orvelle::gtk_host::available},
      toolkit.c_str(),
      orvelle::gtk_login::plugin_show,
  };
  return &table.header;
}
