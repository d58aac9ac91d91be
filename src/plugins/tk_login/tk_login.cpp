// The Tk sign-in window. show() runs on the caller's thread, which becomes the Tcl thread: a fresh
// interpreter per call, Tk's event loop until the window is gone, the interpreter deleted after.
// The agent's request answers on a thread of its own; its outcome is queued to the Tcl thread as
// a Tcl event (Tcl_ThreadQueueEvent + Tcl_ThreadAlert), never touching Tcl from that thread.
//
// show() belongs on a thread that lives on, as the agent's main thread does: Tcl keeps that
// thread's notifier (and Tk its X connection) until the thread ends, and finds a thread's event
// queue by thread id, which the C library hands again to a later thread once this one has ended;
// that later thread's outcomes would then go to the ended thread's queue. Releasing the state with
// Tcl_FinalizeThread after each window is no way out: Tk 8.6's next X connection on the process
// then fails in XRender's cached formats.
//
// Texts reach Tcl only as objects (variables and Tcl_EvalObjv words), so nothing the user types
// or the server answers is ever read as Tcl code.
#include <tcl.h>
#include <tk.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin_abi/login.h"
#include "plugin_abi/plugin_support.h"
#include "plugins/tk_login/logo.h"
#include "plugins/tk_login/placement.h"

namespace orvelle::tk_login {
namespace {

using plugin::put_error;

constexpr int kWidth = 400;
constexpr int kHeight = 460;
constexpr int kLogoSide = 64;

constexpr char kSubmitText[] = "Sign in & start tracking";
constexpr char kBusyText[] = "Signing in…";
constexpr char kEmptyText[] = "Enter your username and password.";
constexpr char kFailedText[] = "Sign-in failed — check credentials";
constexpr char kUnreachablePrefix[] = "Could not reach server: ";

constexpr char kUsername[] = ".card.form.username";
constexpr char kPassword[] = ".card.form.password";
constexpr char kError[] = ".card.form.error";
constexpr char kButton[] = ".card.form.submit";

// The window itself. Only constants appear in it; the logo image's name comes in through the
// variable ::orvelle::logo, and the two commands ::orvelle::submit and ::orvelle::failed are ours.
constexpr char kWindowScript[] = R"tcl(
wm title . "orvelle — Sign in"
wm resizable . 0 0
. configure -background #E8F3EC
wm geometry . 400x460
wm protocol . WM_DELETE_WINDOW {destroy .}

frame .card -background #FFFFFF -width 340 -height 400 \
    -highlightthickness 1 -highlightbackground #D5E5DB -highlightcolor #D5E5DB
pack propagate .card 0
place .card -relx 0.5 -rely 0.5 -anchor center

if {$::orvelle::logo ne ""} {
    label .card.logo -image $::orvelle::logo -background #FFFFFF
} else {
    label .card.logo -text ORV -font {Sans 18 bold} -foreground #0B7A4B -background #FFFFFF
}
pack .card.logo -pady {28 8}
label .card.title -text orvelle -font {Sans 20 bold} -foreground #0F291C -background #FFFFFF
pack .card.title
label .card.subtitle -text "Sign in with your work account" -font {Sans 10} \
    -foreground #5F7A6A -background #FFFFFF
pack .card.subtitle -pady {4 16}

frame .card.form -background #FFFFFF
pack .card.form -fill x -padx 28
label .card.form.userlabel -text USERNAME -font {Sans 8 bold} -foreground #3D5A4C \
    -background #FFFFFF
pack .card.form.userlabel -anchor w
ttk::entry .card.form.username -font {Sans 11}
pack .card.form.username -fill x -ipady 6 -pady {2 10}
label .card.form.passlabel -text PASSWORD -font {Sans 8 bold} -foreground #3D5A4C \
    -background #FFFFFF
pack .card.form.passlabel -anchor w
ttk::entry .card.form.password -font {Sans 11} -show "•"
pack .card.form.password -fill x -ipady 6 -pady {2 8}
label .card.form.error -text "" -font {Sans 9} -foreground #C0392B -background #FFFFFF \
    -wraplength 280 -anchor w -justify left
pack .card.form.error -anchor w -pady {0 6}
button .card.form.submit -text "Sign in & start tracking" -command ::orvelle::submit \
    -background #0B7A4B -foreground #FFFFFF -activebackground #09663F \
    -activeforeground #FFFFFF -font {Sans 11 bold} -relief flat -cursor hand2 -pady 10
pack .card.form.submit -fill x -pady {4 8}
bind .card.form.submit <Enter> {%W configure -background #09663F}
bind .card.form.submit <Leave> {%W configure -background #0B7A4B}
label .card.form.hint -text "Same username and password as the web dashboard" \
    -font {Sans 8} -foreground #8FA89A -background #FFFFFF
pack .card.form.hint

bind .card.form.username <Return> {focus .card.form.password}
bind .card.form.password <Return> ::orvelle::submit
focus .card.form.username

# A failing binding or command ends the window instead of opening Tk's error dialog.
interp bgerror {} ::orvelle::failed
)tcl";

// A Tcl object held by one reference for the scope.
class Obj {
 public:
  explicit Obj(Tcl_Obj* obj) : obj_(obj) { Tcl_IncrRefCount(obj_); }
  ~Obj() { Tcl_DecrRefCount(obj_); }
  Obj(const Obj& other) : Obj(other.obj_) {}
  Obj& operator=(const Obj&) = delete;
  Tcl_Obj* get() const { return obj_; }

 private:
  Tcl_Obj* obj_;
};

// Tcl keeps strings in its own form of UTF-8 (NUL as two bytes, characters beyond the BMP as
// surrogate pairs); these convert at the boundary so the agent sees, and gives, plain UTF-8.
class Utf8 {
 public:
  Utf8() : encoding_(Tcl_GetEncoding(nullptr, "utf-8")) {}
  ~Utf8() { Tcl_FreeEncoding(encoding_); }
  Utf8(const Utf8&) = delete;
  Utf8& operator=(const Utf8&) = delete;

  Obj to_tcl(std::string_view text) const {
    Tcl_DString ds;
    Tcl_ExternalToUtfDString(encoding_, text.data(), static_cast<int>(text.size()), &ds);
    Obj obj(Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds)));
    Tcl_DStringFree(&ds);
    return obj;
  }
  std::string from_tcl(Tcl_Obj* obj) const {
    int length = 0;
    const char* text = Tcl_GetStringFromObj(obj, &length);
    Tcl_DString ds;
    Tcl_UtfToExternalDString(encoding_, text, length, &ds);
    std::string out(Tcl_DStringValue(&ds), static_cast<std::size_t>(Tcl_DStringLength(&ds)));
    Tcl_DStringFree(&ds);
    return out;
  }

 private:
  Tcl_Encoding encoding_;
};

// The interpreter of one show(), deleted at the end of it.
struct InterpDeleter {
  void operator()(Tcl_Interp* interp) const { Tcl_DeleteInterp(interp); }
};
using Interp = std::unique_ptr<Tcl_Interp, InterpDeleter>;

struct Outcome {
  bool signed_in = false;
  bool unreachable = false;
  std::string error;
};

class Window;

// What the request thread and the Tcl thread share. The request keeps it alive until `done` has
// come, so a late answer after the window has closed (and show() has returned) lands here and is
// dropped.
class Mailbox : public std::enable_shared_from_this<Mailbox> {
 public:
  Mailbox(Window* window, Tcl_ThreadId thread) : window_(window), thread_(thread) {}

  // Tcl thread: hold ourselves until `done` comes; returns the pointer to pass to start().
  void* expect() {
    std::lock_guard lock(mutex_);
    awaited_ = shared_from_this();
    return this;
  }

  // Tcl thread, once the loop has ended: no more outcomes, and any that arrived are discarded.
  void close() {
    {
      std::lock_guard lock(mutex_);
      open_ = false;
      outcome_.reset();
    }
    Tcl_DeleteEvents(&Mailbox::is_ours, this);
  }

  // The request thread's `done`.
  static void done(void* self, const OrvelleLoginOutcome* outcome) noexcept {
    static_cast<Mailbox*>(self)->deliver(outcome);
  }

 private:
  struct Event {
    Tcl_Event header;  // first: Tcl sees only this
    Mailbox* mailbox;
  };

  void deliver(const OrvelleLoginOutcome* outcome) noexcept {
    std::shared_ptr<Mailbox> keep;  // released last, after the lock
    try {
      Outcome copy;
      if (outcome) {
        copy.signed_in = outcome->signed_in != 0;
        copy.unreachable = outcome->unreachable != 0;
        copy.error = outcome->error ? outcome->error : "";
      }
      std::lock_guard lock(mutex_);
      keep = std::move(awaited_);
      if (!open_) return;
      outcome_ = std::move(copy);
      auto* event = reinterpret_cast<Event*>(Tcl_Alloc(sizeof(Event)));
      event->header.proc = &Mailbox::on_event;
      event->header.nextPtr = nullptr;
      event->mailbox = this;
      Tcl_ThreadQueueEvent(thread_, &event->header, TCL_QUEUE_TAIL);
      Tcl_ThreadAlert(thread_);
    } catch (...) {
      // Out of memory while copying the answer: the window stays busy until it is closed.
    }
  }

  // Tcl thread.
  static int on_event(Tcl_Event* event, int flags);
  static int is_ours(Tcl_Event* event, ClientData self) {
    return event->proc == &Mailbox::on_event &&
           reinterpret_cast<Event*>(event)->mailbox == static_cast<Mailbox*>(self);
  }

  std::optional<Outcome> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(outcome_, std::nullopt);
  }

  Window* const window_;  // used on the Tcl thread only, while open
  const Tcl_ThreadId thread_;
  std::mutex mutex_;
  bool open_ = true;
  std::optional<Outcome> outcome_;
  std::shared_ptr<Mailbox> awaited_;
};

// The window's state on the Tcl thread.
class Window {
 public:
  Window(Tcl_Interp* interp, const OrvelleLoginRequest* request)
      : interp_(interp),
        request_(request),
        mailbox_(std::make_shared<Mailbox>(this, Tcl_GetCurrentThread())) {}
  // Takes the window down if it is still up (a half-built one), and stops our commands and any
  // outcome still queued from reaching this object.
  ~Window() {
    if (Tk_MainWindow(interp_)) call({"destroy", "."});
    Tcl_ResetResult(interp_);
    Tcl_DeleteCommand(interp_, "::orvelle::submit");
    Tcl_DeleteCommand(interp_, "::orvelle::failed");
    mailbox_->close();
  }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Builds the window; false with the Tcl error in `why`.
  bool build(std::string& why) {
    if (Tcl_EvalEx(interp_, "namespace eval ::orvelle {}", -1, TCL_EVAL_GLOBAL) != TCL_OK) {
      why = Tcl_GetStringResult(interp_);
      return false;
    }
    Tcl_CreateObjCommand(interp_, "::orvelle::submit", &Window::submit_command, this, nullptr);
    Tcl_CreateObjCommand(interp_, "::orvelle::failed", &Window::failed_command, this, nullptr);
    const std::string logo = make_logo();
    if (!Tcl_SetVar2Ex(interp_, "::orvelle::logo", nullptr, utf8_.to_tcl(logo).get(),
                       TCL_LEAVE_ERR_MSG) ||
        Tcl_EvalEx(interp_, kWindowScript, -1, TCL_EVAL_GLOBAL) != TCL_OK || !place()) {
      why = Tcl_GetStringResult(interp_);
      return false;
    }
    return true;
  }

  // Runs Tk's events until the window is gone; false with the failure in `why`.
  bool run(std::string& why) {
    while (Tk_GetNumMainWindows() > 0) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    if (failure_) why = *failure_;
    return !failure_;
  }

  bool signed_in() const { return signed_in_; }

  // The outcome handed over by the Mailbox.
  void answer(const Outcome& outcome) {
    if (Tk_MainWindow(interp_) == nullptr) {  // closed meanwhile
      Tcl_ResetResult(interp_);
      return;
    }
    busy_ = false;
    if (outcome.signed_in) {
      signed_in_ = true;
      call({"destroy", "."});
      return;
    }
    std::string text = outcome.unreachable     ? kUnreachablePrefix + outcome.error
                       : outcome.error.empty() ? std::string(kFailedText)
                                               : outcome.error;
    call({kError, "configure", "-text", text});
    call({kButton, "configure", "-state", "normal", "-text", kSubmitText});
  }

 private:
  // `words` as one command, each word an object; TCL_ERROR leaves the message in the result.
  int call(std::initializer_list<std::string_view> words) {
    std::vector<Obj> objs;
    objs.reserve(words.size());
    for (std::string_view w : words) objs.push_back(utf8_.to_tcl(w));
    std::vector<Tcl_Obj*> objv;
    for (const Obj& o : objs) objv.push_back(o.get());
    return Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  }

  // The command's result as plain UTF-8; throws on a Tcl error.
  std::string ask(std::initializer_list<std::string_view> words) {
    if (call(words) != TCL_OK) throw std::runtime_error(Tcl_GetStringResult(interp_));
    return utf8_.from_tcl(Tcl_GetObjResult(interp_));
  }

  // A photo image holding the 64x64 logo, or "" when there is none to show.
  std::string make_logo() {
    if (!request_->logo_path) return "";
    const std::optional<Square> logo = load_logo(request_->logo_path, kLogoSide);
    if (!logo) return "";
    const std::string name = "::orvelle::logo_image";
    const std::string size = std::to_string(kLogoSide);
    if (call({"image", "create", "photo", name, "-width", size, "-height", size}) != TCL_OK)
      return "";
    Tk_PhotoHandle photo = Tk_FindPhoto(interp_, name.c_str());
    Tk_PhotoImageBlock block{};
    block.pixelPtr = const_cast<unsigned char*>(logo->rgba.data());
    block.width = block.height = kLogoSide;
    block.pixelSize = 4;
    block.pitch = kLogoSide * 4;
    block.offset[0] = 0, block.offset[1] = 1, block.offset[2] = 2, block.offset[3] = 3;
    if (!photo || Tk_PhotoPutBlock(interp_, photo, &block, 0, 0, kLogoSide, kLogoSide,
                                   TK_PHOTO_COMPOSITE_SET) != TCL_OK) {
      Tcl_ResetResult(interp_);
      return "";
    }
    return name;
  }

  // Centres the window once Tk knows the screen.
  bool place() {
    if (call({"update", "idletasks"}) != TCL_OK) return false;
    int width = 0, height = 0;
    if (call({"winfo", "screenwidth", "."}) != TCL_OK ||
        Tcl_GetIntFromObj(interp_, Tcl_GetObjResult(interp_), &width) != TCL_OK ||
        call({"winfo", "screenheight", "."}) != TCL_OK ||
        Tcl_GetIntFromObj(interp_, Tcl_GetObjResult(interp_), &height) != TCL_OK)
      return false;
    const std::string where = geometry(kWidth, kHeight, centred(width, height, kWidth, kHeight));
    return call({"wm", "geometry", ".", where}) == TCL_OK;
  }

  void submit() {
    if (busy_) return;
    const std::string username = ask({"string", "trim", ask({kUsername, "get"})});
    const std::string password = ask({kPassword, "get"});
    ask({kError, "configure", "-text", ""});
    if (username.empty() || password.empty()) {
      ask({kError, "configure", "-text", kEmptyText});
      return;
    }
    busy_ = true;
    ask({kButton, "configure", "-state", "disabled", "-text", kBusyText});
    ask({"update", "idletasks"});
    request_->start(request_->context, username.c_str(), password.c_str(), &Mailbox::done,
                    mailbox_->expect());
  }

  static int submit_command(ClientData self, Tcl_Interp* interp, int, Tcl_Obj* const[]) {
    try {
      static_cast<Window*>(self)->submit();
      return TCL_OK;
    } catch (const std::exception& e) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj(e.what(), -1));
    } catch (...) {
      Tcl_SetObjResult(interp, Tcl_NewStringObj("unknown failure", -1));
    }
    return TCL_ERROR;
  }

  // The background error handler: keeps the message and ends the window.
  static int failed_command(ClientData self, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
    auto* window = static_cast<Window*>(self);
    try {
      if (!window->failure_) {
        window->failure_ = objc > 1 ? window->utf8_.from_tcl(objv[1]) : "unknown failure";
      }
    } catch (...) {
    }
    window->call({"destroy", "."});
    Tcl_ResetResult(interp);
    return TCL_OK;
  }

  Tcl_Interp* const interp_;
  const OrvelleLoginRequest* const request_;
  const Utf8 utf8_;
  const std::shared_ptr<Mailbox> mailbox_;
  bool busy_ = false;
  bool signed_in_ = false;
  std::optional<std::string> failure_;
};

int Mailbox::on_event(Tcl_Event* event, int flags) {
  if (!(flags & TCL_WINDOW_EVENTS)) return 0;  // not now (`update idletasks`): keep it queued
  Mailbox* self = reinterpret_cast<Event*>(event)->mailbox;
  if (std::optional<Outcome> outcome = self->take()) self->window_->answer(*outcome);
  return 1;
}

int show(const OrvelleLoginRequest* request, char* error, std::size_t error_size) noexcept {
  try {
    if (!request || !request->start) {
      put_error(error, error_size, "no sign-in request given");
      return ORVELLE_LOGIN_FAILED;
    }
    static std::once_flag found;
    std::call_once(found, [] { Tcl_FindExecutable(nullptr); });

    const Interp interp(Tcl_CreateInterp());
    if (Tcl_Init(interp.get()) != TCL_OK || Tk_Init(interp.get()) != TCL_OK) {
      put_error(error, error_size, std::string("TclError: ") + Tcl_GetStringResult(interp.get()));
      return ORVELLE_LOGIN_UNAVAILABLE;
    }
    std::string why;
    int result = ORVELLE_LOGIN_CLOSED;
    {
      Window window(interp.get(), request);
      if (!window.build(why)) {
        result = ORVELLE_LOGIN_UNAVAILABLE;
        why = "TclError: " + why;
      } else if (!window.run(why)) {
        result = ORVELLE_LOGIN_FAILED;
      } else if (window.signed_in()) {
        result = ORVELLE_LOGIN_SIGNED_IN;
      }
    }
    if (result < 0) put_error(error, error_size, why);
    return result;
  } catch (const std::exception& e) {
    put_error(error, error_size, e.what());
  } catch (...) {
    put_error(error, error_size, "unknown failure");
  }
  return ORVELLE_LOGIN_FAILED;
}

}  // namespace
}  // namespace orvelle::tk_login

extern "C" ORVELLE_PLUGIN_EXPORT const OrvellePluginHeader* orvelle_tk_login_plugin() {
  // Whether a display is there is Tk_Init's to find out, inside show(), so that its own message
  // reaches the user.
  static const OrvelleLoginPlugin table = {
      {ORVELLE_LOGIN_PLUGIN_ABI, sizeof(OrvelleLoginPlugin), nullptr},
      "Tk " TK_PATCH_LEVEL,
      orvelle::tk_login::show,
  };
  return &table.header;
}
