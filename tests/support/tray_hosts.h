// The tray hosts desktop tests start besides trayer (support/x11_desktop.h): xfce4-panel, which
// is a StatusNotifierWatcher and host as well as an XEmbed tray, and the D-Bus look-ups that tell
// whether a host and an item are there.
// Include it after gtest: Xlib's macros would break gtest's templates.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "support/x11_desktop.h"

namespace orvelle::testing {

namespace fs = std::filesystem;

// Runs a program to its end and returns what it printed ("" when it failed to start).
inline std::string output_of(const std::vector<std::string>& argv, int* status = nullptr) {
  TempDir dir("orvelle-out");
  const fs::path out = dir / "out.txt";
  ChildProcess child(argv, out);
  const int rc = child.wait();
  if (status) *status = rc;
  return read_file(out);
}

inline bool bus_name_owned(const std::string& name) {
  return output_of({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                    "org.freedesktop.DBus.NameHasOwner", "string:" + name})
             .find("boolean true") != std::string::npos;
}

// One D-Bus property as dbus-send prints it.
inline std::string dbus_property(const std::string& dest, const std::string& path,
                                 const std::string& interface, const std::string& property) {
  return output_of({"dbus-send", "--session", "--print-reply", "--dest=" + dest, path,
                    "org.freedesktop.DBus.Properties.Get", "string:" + interface,
                    "string:" + property});
}

// xfce4-panel with one panel along the top holding only its notification area ("systray"), which
// is a StatusNotifierWatcher and host as well as an XEmbed tray. The panel reads its settings from
// xfconf, so an xfconfd of our own serves them from a private XDG_CONFIG_HOME; both are stopped
// here (the plugin's wrapper process ends when the panel tells it to). Started and stopped as the
// shared Trayer is: up once its tray and watcher answer, gone once they no longer do.
class XfcePanel {
 public:
  explicit XfcePanel(const Screen& screen) : screen_(screen), config_("orvelle-xfce") {
    const fs::path channel = config_ / "xfce4/xfconf/xfce-perchannel-xml";
    fs::create_directories(channel);
    std::ofstream(channel / "xfce4-panel.xml") << R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
    ScopedEnv config_home("XDG_CONFIG_HOME", config_.str());
    xfconfd_ = std::make_unique<ChildProcess>(std::vector<std::string>{xfconfd_path()},
                                              config_ / "xfconfd.log");
    if (!eventually([] { return bus_name_owned("org.xfce.Xfconf"); })) return;
    panel_ = std::make_unique<ChildProcess>(std::vector<std::string>{"xfce4-panel"},
                                            config_ / "panel.log");
    // Up once the watcher has a host and the XEmbed tray is there too.
    running_ = eventually([&] {
      return screen_.tray_owner() != None &&
             dbus_property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                           "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered")
                     .find("boolean true") != std::string::npos;
    });
  }
  ~XfcePanel() {
    // Gone only once what it served is gone: the next tray host (trayer, or a panel) counts as up
    // when the selection has an owner, a watcher answers and the settings service has its name,
    // and this panel's leftovers must not be what answers. The notification area lives in the
    // plugin's wrapper process, which quits when the panel tells it to and may outlive it a
    // moment; it is waited for before the settings service stops, as the bus would start the
    // system's own xfconfd (D-Bus activation) for a last write of the wrapper's. A name leaves
    // the bus only once the bus has seen its owner go.
    if (panel_) {
      panel_.reset();
      eventually([&] {
        return screen_.tray_owner() == None && !bus_name_owned("org.kde.StatusNotifierWatcher");
      });
    }
    if (xfconfd_) {
      xfconfd_.reset();
      eventually([] { return !bus_name_owned("org.xfce.Xfconf"); });
    }
  }
  XfcePanel(const XfcePanel&) = delete;
  XfcePanel& operator=(const XfcePanel&) = delete;

  bool running() const { return running_; }

 private:
  static std::string xfconfd_path() {
    for (const char* p :
         {"/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd",
          "/usr/lib/aarch64-linux-gnu/xfce4/xfconf/xfconfd", "/usr/lib/xfce4/xfconf/xfconfd"})
      if (fs::exists(p)) return p;
    return "xfconfd";
  }

  const Screen& screen_;
  TempDir config_;
  std::unique_ptr<ChildProcess> xfconfd_;
  std::unique_ptr<ChildProcess> panel_;
  bool running_ = false;
};

}  // namespace orvelle::testing
