// The screen cast grab (liborvelle-screencast.so) in a real headless gnome-shell with a real
// PipeWire daemon and wireplumber: the picture spans both monitors as Mutter lays them out, shows
// a window where it is, and each grab leaves no screen cast session, thread or file descriptor
// behind.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/screen_grab.h"
#include "platform/screenshot.h"
#include "plugin_abi/capture.h"
#include "support/gnome_desktop.h"

namespace orvelle::testing {
namespace {

const std::string kPlugin =
    std::string(ORVELLE_BINARY_DIR) + "/lib/orvelle/liborvelle-screencast.so";

// The session's environment in this process for as long as it lives, as a program of the session
// would have it.
struct SessionEnv : SessionVariables {
  explicit SessionEnv(const GnomeSession& session)
      : SessionVariables(session.env(), {"DISPLAY", "WAYLAND_SOCKET", "PIPEWIRE_REMOTE"}) {}
};

// The picture a grab handed over, copied out of the sink call.
struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> bgrx;
  // Blue, green, red of a pixel.
  std::array<int, 3> at(int x, int y) const {
    const unsigned char* p = bgrx.data() + (static_cast<size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2]};
  }
};

int keep(void* user, const OrvelleCapturePixels* pixels) {
  auto* pic = static_cast<Picture*>(user);
  pic->width = pixels->width;
  pic->height = pixels->height;
  pic->bgrx.resize(static_cast<size_t>(pixels->width) * pixels->height * 4);
  for (int y = 0; y < pixels->height; ++y)
    std::memcpy(pic->bgrx.data() + static_cast<size_t>(y) * pixels->width * 4,
                pixels->data + y * pixels->stride, static_cast<size_t>(pixels->width) * 4);
  return 0;
}

int refuse(void*, const OrvelleCapturePixels*) {
  return 1;
}

// The box of the pixels near (red, green, blue), and how many there are.
struct Found {
  int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
  long count = 0;
};
Found find_colour(const Picture& pic, int r, int g, int b) {
  Found f;
  for (int y = 0; y < pic.height; ++y)
    for (int x = 0; x < pic.width; ++x) {
      const auto p = pic.at(x, y);
      if (std::abs(p[0] - b) < 24 && std::abs(p[1] - g) < 24 && std::abs(p[2] - r) < 24) {
        f.left = std::min(f.left, x);
        f.top = std::min(f.top, y);
        f.right = std::max(f.right, x);
        f.bottom = std::max(f.bottom, y);
        ++f.count;
      }
    }
  return f;
}

size_t entries(const std::filesystem::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// One open descriptor of this process: what /proc/self/fd links it to (socket:[inode],
// pipe:[inode], anon_inode:[eventfd], /memfd:name (deleted), /dev/dri/renderD128, a file's path)
// and, for a Unix socket, the path of the socket at its other end ("" when it has none that can be
// told: not connected, the other end gone, an unnamed pair).
struct Descriptor {
  int fd = -1;
  std::string target, peer;
  std::string text() const {
    return "fd " + std::to_string(fd) + ": " + target + (peer.empty() ? "" : " to " + peer);
  }
};

// The path the socket `fd` is connected to. The number may have been closed and reused since it
// was listed, so only a socket that is still the listed one (`target`) is asked.
std::string socket_peer(int fd, const std::string& target) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      target != "socket:[" + std::to_string(st.st_ino) + "]")
    return "";
  sockaddr_un addr{};
  socklen_t len = sizeof(addr);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      addr.sun_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path))
    return "";
  const size_t n = len - offsetof(sockaddr_un, sun_path);
  if (addr.sun_path[0] == '\0') return "@" + std::string(addr.sun_path + 1, n - 1);
  return std::string(addr.sun_path, strnlen(addr.sun_path, n));
}

std::vector<Descriptor> open_descriptors() {
  std::vector<Descriptor> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    Descriptor d;
    d.fd = std::stoi(it->path().filename().string());
    std::error_code link_ec;
    d.target = std::filesystem::read_symlink(it->path(), link_ec).string();
    if (link_ec) continue;  // closed since it was listed
    if (d.target.rfind("socket:", 0) == 0) d.peer = socket_peer(d.fd, d.target);
    out.push_back(std::move(d));
  }
  return out;
}

// The descriptors of this process that a grab could be holding: what its bus and PipeWire
// connections are made of (sockets to the session's bus or PipeWire daemon, the pipes, eventfds,
// epoll and timer descriptors of GLib's and PipeWire's loops) and what frames come in (memfds,
// DMA-BUFs, a render node). A socket whose other end cannot be told (not connected, an unnamed
// peer) is counted too, so that nothing a grab might hold is left out. Files, and sockets to
// anything else, belong to other parts of the process (the listing's own handle on /proc/self/fd,
// a sanitizer's report file).
struct GrabDescriptors {
  std::vector<std::string> services;
  std::vector<Descriptor> open;

  explicit GrabDescriptors(const GnomeSession& session) {
    const std::filesystem::path runtime = session.env().at("XDG_RUNTIME_DIR");
    services = {(runtime / "bus").string(), (runtime / "pipewire-0").string()};
  }

  bool could_own(const Descriptor& d) const {
    const auto starts = [&](const char* prefix) { return d.target.rfind(prefix, 0) == 0; };
    if (starts("socket:"))
      return d.peer.empty() ||
             std::find(services.begin(), services.end(), d.peer) != services.end();
    return starts("pipe:") || starts("anon_inode:") || starts("/memfd:") || starts("/dmabuf:") ||
           starts("/dev/dri/");
  }

  std::vector<Descriptor> list() const {
    std::vector<Descriptor> out;
    for (Descriptor& d : open_descriptors())
      if (could_own(d)) out.push_back(std::move(d));
    return out;
  }

  // The ones open before a grab. Taken once two listings a moment apart agree, so that one some
  // library is releasing just then (see left_since()) does not hide one a grab keeps later.
  void take() {
    const auto same = [](const std::vector<Descriptor>& a, const std::vector<Descriptor>& b) {
      return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.fd == y.fd && x.target == y.target;
      });
    };
    open = list();
    eventually([&] {
      std::vector<Descriptor> again = list();
      const bool settled = same(again, open);
      open = std::move(again);
      return settled;
    });
  }

  // Each of them that is open now and was not when take() ran, told by what it is; "" when there
  // is none. Compared by what each is (an eventfd is one among the eventfds), not by number, which
  // the kernel hands out again. Each g_dbus_connection_call_sync (the grab's, and this test's own
  // on its bus connection) runs in a main context of its own, with an eventfd. The call's GTask
  // holds a reference to that context, and GDBus' worker thread, which hands the reply over, can
  // drop the task's last reference a moment after the caller has returned: the context and its
  // eventfd then go on that thread. Such a descriptor closes by itself and is waited for; one the
  // grab keeps stays, and is named.
  std::string left_since() const {
    std::string left;
    eventually([&] {
      std::multiset<std::string> had;
      for (const Descriptor& d : open) had.insert(d.target);
      left.clear();
      for (const Descriptor& d : list()) {
        const auto it = had.find(d.target);
        if (it != had.end())
          had.erase(it);
        else
          left += d.text() + "\n";
      }
      return left.empty();
    });
    return left;
  }
};

// The names of this process's threads, for a count that does not match.
std::string thread_names() {
  std::string names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string comm = read_file(it->path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    names += it->path().filename().string() + " " + comm + "\n";
  }
  return names;
}

// A thread the grab joined can still be listed for a moment after the join (the kernel wakes the
// joining thread before it drops the ended one's entry): the count is waited for. A thread the grab
// left running stays.
bool threads_back_to(size_t count) {
  return eventually([&] { return entries("/proc/self/task") == count; });
}

// The screen cast sessions Mutter has on the bus: the children of its Session folder.
std::string cast_sessions(const GnomeSession& session) {
  const OwnedVariant r =
      session.call_sync("org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast/Session",
                        "org.freedesktop.DBus.Introspectable", "Introspect", nullptr);
  if (!r) return "(introspection failed)";
  const gchar* xml = nullptr;
  g_variant_get(r.get(), "(&s)", &xml);
  std::string children;
  for (size_t at = std::string(xml).find("<node name="); at != std::string::npos;
       at = std::string(xml).find("<node name=", at + 1))
    children += std::string(xml).substr(at, 24) + " ";
  return children;
}

TEST(GnomeScreenCast, GrabsBothMonitorsWithTheWindowAndLeavesNothingBehind) {
  SKIP_WITHOUT_GNOME();
  for (const char* program : {"pipewire", "wireplumber"})
    if (!program_installed(program)) GTEST_SKIP() << program << " is not installed";
  const auto session =
      GnomeSession::start({.monitors = {{1280, 720}, {1024, 768}}, .pipewire = true});
  ASSERT_TRUE(session->running()) << session->error();

  void* handle = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const auto entry = reinterpret_cast<OrvellePluginEntryFn>(dlsym(handle, ORVELLE_CAPTURE_ENTRY));
  ASSERT_NE(entry, nullptr);
  const OrvellePluginHeader* header = entry();
  ASSERT_EQ(header->abi_version, ORVELLE_CAPTURE_ABI);
  const auto* api = reinterpret_cast<const OrvelleCaptureApi*>(header);

  // The probe for sessions left behind sees one that is there.
  {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE_VARDICT);
    const OwnedVariant made = session->call_sync(
        "org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
        "org.gnome.Mutter.ScreenCast", "CreateSession", g_variant_new("(a{sv})", &none));
    ASSERT_TRUE(made);
    const gchar* path = nullptr;
    g_variant_get(made.get(), "(&o)", &path);
    EXPECT_NE(cast_sessions(*session), "");
    session->call_sync("org.gnome.Mutter.ScreenCast", path, "org.gnome.Mutter.ScreenCast.Session",
                       "Stop", nullptr);
    EXPECT_TRUE(eventually([&] { return cast_sessions(*session).empty(); }))
        << cast_sessions(*session);
  }

  GnomeTestWindow red(*session, "org.orvelle.Red", "Red window", "d02020");
  ASSERT_TRUE(red.ready()) << red.error();

  const SessionEnv env(*session);
  // A grab keeps no thread and no file descriptor, from the first on (this process already has
  // GDBus' worker thread, for the session's connection).
  const size_t threads = entries("/proc/self/task");
  GrabDescriptors fds(*session);
  fds.take();
  Picture pic;
  // The window is mapped with an animation: grabbed until it shows whole (its 400x300 body).
  Found window;
  int result = -1;
  const bool shown = eventually(
      [&] {
        pic = {};
        result = api->grab(&keep, &pic);
        if (result != ORVELLE_CAPTURE_OK) return false;
        window = find_colour(pic, 0xd0, 0x20, 0x20);
        return window.right - window.left + 1 >= 390 && window.bottom - window.top + 1 >= 290;
      },
      std::chrono::seconds(60));
  ASSERT_EQ(result, ORVELLE_CAPTURE_OK) << "log:\n" << session->log();
  // Side by side, as the shell lays out its virtual monitors: 1280 + 1024 wide, the taller high.
  EXPECT_EQ(pic.width, 2304);
  EXPECT_EQ(pic.height, 768);
  EXPECT_TRUE(shown) << "the red window's box: " << window.left << "," << window.top << " to "
                     << window.right << "," << window.bottom << " (" << window.count << " pixels)";
  // The window's body is all of one colour (a notification of the shell may cover a corner).
  EXPECT_GE(window.count, 400L * 300L / 2);
  if (pic.width == 2304 && pic.height == 768) {
    // Under the first monitor nothing is shown: black.
    EXPECT_EQ(pic.at(640, 750), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(pic.at(10, 767), (std::array<int, 3>{0, 0, 0}));
    // The second monitor shows the desktop (not black), down to its last row.
    Found dark_right;
    for (int y : {100, 740, 767})
      for (int x = 1300; x < 2304; x += 50)
        if (pic.at(x, y) == std::array<int, 3>{0, 0, 0}) ++dark_right.count;
    EXPECT_LT(dark_right.count, 10) << "the second monitor came out black";
  }

  // No screen cast session is left once a grab has returned (Mutter drops the object when the
  // session stops).
  EXPECT_TRUE(eventually([&] { return cast_sessions(*session).empty(); }))
      << cast_sessions(*session);

  EXPECT_TRUE(threads_back_to(threads)) << threads << " before, now:\n" << thread_names();
  EXPECT_EQ(fds.left_since(), "");

  // Again and again, and from another thread.
  for (int i = 0; i < 3; ++i) {
    Picture again;
    EXPECT_EQ(api->grab(&keep, &again), ORVELLE_CAPTURE_OK) << "grab " << i;
    EXPECT_EQ(again.width, pic.width);
    EXPECT_EQ(again.height, pic.height);
  }
  Picture elsewhere;
  int elsewhere_result = -1;
  std::thread([&] { elsewhere_result = api->grab(&keep, &elsewhere); }).join();
  EXPECT_EQ(elsewhere_result, ORVELLE_CAPTURE_OK);
  EXPECT_EQ(elsewhere.width, pic.width);
  EXPECT_TRUE(threads_back_to(threads)) << threads << " before, now:\n" << thread_names();
  EXPECT_EQ(fds.left_since(), "");
  EXPECT_TRUE(eventually([&] { return cast_sessions(*session).empty(); }))
      << cast_sessions(*session);

  // A sink that fails is told as such, and the session is stopped all the same.
  Picture unused;
  EXPECT_EQ(api->grab(&refuse, &unused), ORVELLE_CAPTURE_SINK_FAILED);
  EXPECT_TRUE(eventually([&] { return cast_sessions(*session).empty(); }))
      << cast_sessions(*session);
  // Not closed: the agent never unloads a plugin either, and PipeWire keeps what pw_init set up
  // for the life of the process.
}

// Without PipeWire the shell cannot cast: the grab says so, in time, and leaves no session.
TEST(GnomeScreenCast, UnavailableWithoutPipeWire) {
  SKIP_WITHOUT_GNOME();
  const auto session = GnomeSession::start({.monitors = {{800, 600}}});
  ASSERT_TRUE(session->running()) << session->error();
  void* handle = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  const auto entry = reinterpret_cast<OrvellePluginEntryFn>(dlsym(handle, ORVELLE_CAPTURE_ENTRY));
  ASSERT_NE(entry, nullptr);
  const auto* api = reinterpret_cast<const OrvelleCaptureApi*>(entry());
  const SessionEnv env(*session);
  Picture pic;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(api->grab(&keep, &pic), ORVELLE_CAPTURE_UNAVAILABLE);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  EXPECT_EQ(pic.width, 0);
  EXPECT_TRUE(eventually([&] { return cast_sessions(*session).empty(); }))
      << cast_sessions(*session);
  // Not closed: the agent never unloads a plugin either, and PipeWire keeps what pw_init set up
  // for the life of the process.
}

// The agent's own grab in a GNOME session whose portal has no permission and whose compositor
// offers no screencopy: the screen cast, loaded from beside the test, serves once the user has
// turned it on, and nothing does before.
TEST(GnomeScreenCast, TheAgentsGrabUsesItOnlyWhenTurnedOn) {
  SKIP_WITHOUT_GNOME();
  for (const char* program : {"pipewire", "wireplumber"})
    if (!program_installed(program)) GTEST_SKIP() << program << " is not installed";
  const auto session = GnomeSession::start({.monitors = {{1024, 768}}, .pipewire = true});
  ASSERT_TRUE(session->running()) << session->error();
  const SessionEnv env(*session);
  const OrvelleCaptureApi* grabber = screen_grabber();
  ASSERT_NE(grabber, nullptr);
  Picture pic;
  allow_gnome_screencast(false);
  EXPECT_EQ(grabber->grab(&keep, &pic), ORVELLE_CAPTURE_UNAVAILABLE);
  allow_gnome_screencast(true);
  EXPECT_EQ(grabber->grab(&keep, &pic), ORVELLE_CAPTURE_OK);
  allow_gnome_screencast(false);
  EXPECT_EQ(pic.width, 1024);
  EXPECT_EQ(pic.height, 768);
  EXPECT_TRUE(eventually([&] { return cast_sessions(*session).empty(); }))
      << cast_sessions(*session);
}

// The agent's own grab while the user has not allowed screenshots (no answer yet, or "no"): the
// portal is not even started, so no question can pop up from a timer. (The allowed grab runs in
// the agent as the session's user: the portal refuses a caller of another user.)
TEST(GnomePortal, TheAgentsGrabLeavesThePortalAloneUntilAllowed) {
  SKIP_WITHOUT_GNOME();
  const auto session = GnomeSession::start({.monitors = {{1024, 768}}});
  ASSERT_TRUE(session->running()) << session->error();
  const SessionEnv env(*session);
  const OrvelleCaptureApi* grabber = screen_grabber();
  ASSERT_NE(grabber, nullptr);
  Picture pic;
  for (const char* answer : {"", "no"}) {
    SCOPED_TRACE(answer);
    if (*answer) {
      ASSERT_EQ(session
                    ->gdbus_call("org.freedesktop.impl.portal.PermissionStore",
                                 "/org/freedesktop/impl/portal/PermissionStore",
                                 "org.freedesktop.impl.portal.PermissionStore.SetPermission",
                                 {"screenshot", "true", "screenshot", "", "['no']"})
                    .status,
                0);
    }
    EXPECT_EQ(grabber->grab(&keep, &pic), ORVELLE_CAPTURE_UNAVAILABLE);
    EXPECT_FALSE(session->name_has_owner("org.freedesktop.portal.Desktop"));
  }
}

}  // namespace
}  // namespace orvelle::testing
