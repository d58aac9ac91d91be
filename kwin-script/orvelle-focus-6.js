// orvelle-focus, the KWin script of the orvelle agent, for KWin 6 (Plasma 6): tells the agent
// the focused window (its resource class, caption and pid) on every activation and every change
// of the focused window's caption, by calling the agent back on the session bus. The agent loads
// it through org.kde.kwin.Scripting under the name "orvelle-focus" and unloads it when it stops.
// orvelle-focus-5.js is the same for KWin 5, whose scripting API has the older names.
var SERVICE = "org.orvelle.Agent";
var PATH = "/org/orvelle/Agent/KWin";
var INTERFACE = "org.orvelle.KWinFocus";

var watched = null;

function tell() {
  var w = workspace.activeWindow;
  if (!w) {
    callDBus(SERVICE, PATH, INTERFACE, "Focus", false, "", "", 0);
    return;
  }
  // XWayland windows may have no class or caption: empty texts, for the agent to decide.
  var pid = w.pid > 0 ? w.pid : 0;
  callDBus(SERVICE, PATH, INTERFACE, "Focus", true, String(w.resourceClass || ""),
           String(w.caption || ""), pid);
}

function activated(w) {
  if (watched) {
    try {
      watched.captionChanged.disconnect(tell);
    } catch (e) {
      // the window is gone already
    }
  }
  watched = w;
  if (w) w.captionChanged.connect(tell);
  tell();
}

workspace.windowActivated.connect(activated);
activated(workspace.activeWindow);
