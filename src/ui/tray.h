// The notification-area icon: its picture, tooltip and menu built from the agent's state, the
// menu's actions, and the choice of the toolkit back end that shows them (a plugin each; see
// plugin_abi/tray.h).
//
// Threads: run() is called once, on the main thread, which then becomes the tray's thread (for
// the GTK back ends, the GTK host's thread). The menu's choices and every redraw run on the tray's
// thread; what an action asks of the server (Private Time, Sync now) runs on a worker thread of
// the tray's, so the tray's thread never waits for the network (with the GTK back ends it also
// draws the going-offline countdown). refresh_ui() may be called from any thread: it only hands a
// redraw to the tray's thread, so a caller never waits for the toolkit (the loop thread may hold
// the agent's synchronisation lock while the tray's thread waits for it in Sync now).
#pragma once

#include "agent/agent.h"
#include "core/tray_icon.h"
#include "plugin_abi/tray.h"

#include <atomic>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvelle {

// The notification-area icon as the application runs it.
class TrayUi {
 public:
  virtual ~TrayUi() = default;
  // Creates the icon, calls `on_ready` once (it starts the run loop in the background), then runs
  // the tray's event loop on the calling thread until Quit or Sign out. Throws, before calling
  // on_ready, when no back end can be loaded.
  virtual void run(const std::function<void()>& on_ready) = 0;
};

// The distribution package the tray needs, named in the "tray unavailable" line.
const char* tray_package_name();

// One row of the tray's menu. A separator has no text and no action. `checked` and `enabled`,
// when given, are asked each time the menu is handed to the toolkit.
struct TrayMenuEntry {
  std::string text;
  std::function<void()> action;
  std::function<bool()> checked;  // none: the row has no check mark
  std::function<bool()> enabled;  // none: always enabled
  bool is_default = false;        // what a left click on the icon runs
  bool separator() const { return !action && text.empty(); }
};
using TrayMenu = std::vector<TrayMenuEntry>;

// The pure pieces of the model, from one snapshot of the agent's state.
Rgb _status_color(const AgentStatus& s);
// The three tooltip lines (four on the "appindicator" back end).
std::string _title(const AgentStatus& s, const std::string& backend);
// The "Now:" row for the window of the latest sample.
std::string now_row(const std::string& app, const std::string& title);
// The tray's picture: the brand mark (read once per process) with the status ring, or the drawn
// icon when there is no mark.
RgbaImage tray_icon(Rgb color, bool private_);

// A back end that loaded: its table, which the plugin registry keeps valid for the process.
struct TrayBackend {
  const OrvelleTrayPlugin* api = nullptr;
};
// Trying one back end: the loaded plugin, or nothing with why it cannot be used ("Kind: message").
using TrayBackendLoader =
    std::function<std::shared_ptr<TrayBackend>(const std::string& name, std::string* error)>;
// Gets the back end's plugin from the plugin registry (the "win32" one is linked into the
// Windows agent and served the same way); empty with the reason when it fails.
std::shared_ptr<TrayBackend> load_tray_backend(const std::string& name, std::string* error);

enum class TraySystem { windows, other };
// This build's system.
TraySystem this_tray_system();

// A back end that could not be loaded, and why ("Kind: message").
struct TrayFailure {
  std::string backend;
  std::string error;
};

// Chooses the back end: the user's choice (TRAY_BACKEND) when it loads, else the candidates in
// the system's order (reading XDG_CURRENT_DESKTOP and XDG_SESSION_TYPE), each loaded afresh: the
// first whose host runs (a system tray, a StatusNotifierWatcher), else the first that loads at all,
// whose icon shows once a host starts (said on `out`). A failed one is reported on `out` and, when
// given, in `failures`. Returns the chosen name, with TRAY_BACKEND left set to it, or nothing, with
// TRAY_BACKEND removed. `loaded`, when given, receives the back end chosen.
std::optional<std::string> _pick_backend(TraySystem system, const TrayBackendLoader& load,
                                         std::ostream& out,
                                         std::shared_ptr<TrayBackend>* loaded = nullptr,
                                         std::vector<TrayFailure>* failures = nullptr);

// Whether a back end can be loaded here, probing in the desktop's order only; a TRAY_BACKEND the
// user set is put back afterwards, so run() tries it first. When none loads, `missing_package`
// (when given) names the distribution package whose library was missing, or is left empty.
bool tray_available(TraySystem system, const TrayBackendLoader& load, std::ostream& out,
                    std::string* missing_package = nullptr);

// What would show the tray icon, as `status` shows it: the back end run() would choose and
// whether its host runs ("appindicator (a tray host is running)"), or "no method: <why>". The
// environment (TRAY_BACKEND) is left as it was.
std::string tray_method(TraySystem system, const TrayBackendLoader& load);
// What a GNOME session without the AppIndicator extension means for the tray, and the way round.
std::string gnome_without_tray();

// The message of the error run() throws when no back end loads.
std::string no_tray_backend_message(TraySystem system);

class AgentTray final : public TrayUi {
 public:
  // Remembers the agent, which must outlive the tray; `load` and `system` are replaceable in tests.
  explicit AgentTray(Agent& agent, TrayBackendLoader load = load_tray_backend,
                     TraySystem system = this_tray_system());
  ~AgentTray() override;
  AgentTray(const AgentTray&) = delete;
  AgentTray& operator=(const AgentTray&) = delete;

  // Chooses the back end, creates the icon, calls on_ready, and runs the toolkit's event loop
  // until Quit or Sign out. Throws a TrayError when no back end loads or the icon cannot be made
  // (before on_ready), or when the event loop fails.
  void run(const std::function<void()>& on_ready) override;

  // Redraws picture, tooltip and menu from the agent's state at the time the redraw runs; does
  // nothing before run() has made the icon or after it has gone. Any thread; never waits or throws.
  void refresh_ui();

  // The model at this moment; on the tray's thread (or in tests, before run()).
  Rgb _status_color() const;
  std::string _title() const;
  TrayMenu _rebuild_menu();

  // The menu's actions. _toggle_private and _flush_now talk to the server and may take seconds:
  // the menu runs them on the tray's worker thread and redraws when they are done.
  void _toggle_private();
  void _open_dashboard();
  void _flush_now();
  void _sign_out();
  void _quit();

  const std::string& backend() const { return _backend; }

 private:
  struct Icon;
  class Worker;
  // Hands `action` to the worker thread (started when first needed); actions run one at a time,
  // in the order chosen.
  void in_background(std::function<void()> action);
  void redraw();
  void activate(size_t index);
  void log(const std::string& line) const;

  Agent& agent_;
  TrayBackendLoader load_;
  TraySystem system_;
  std::string _backend;
  std::shared_ptr<Icon> _icon;  // set on the tray's thread by run(); read by refresh_ui()
  std::atomic<bool> icon_ready_{false};
  std::atomic<bool> redraw_queued_{false};
  StatusBoard::Subscription subscription_;
  std::unique_ptr<Worker> worker_;  // made and used on the tray's thread
};

// The dashboard page of a server: its URL without trailing slashes, then "/me".
std::string dashboard_url(const std::string& server_url);

}  // namespace orvelle
