// A tray back end that shows nothing: it records every picture, tooltip and menu it is given and
// lets a test act as the user (a click on a row, a left click). Built and loaded exactly like the
// real back ends, so the tray's model, its threads and the loader are tested without a display.
//
// Its event loop runs posted functions and activations on the thread that called run(), like a
// toolkit's loop; the test's own thread talks to it through the control table only.
#include "tray/recording_tray.h"
#include "plugin_abi/tray.h"
#include "plugin_abi/tray_adapter.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;
namespace plugin = orvelle::plugin;

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool created = false, running = false, ended = false, stopping = false, busy = false;
  std::string id;
  std::thread::id tray_thread;
  OrvelleTrayHandler handler{};
  std::deque<std::function<void()>> queue;
  std::vector<plugin::TrayRow> menu;
  std::vector<std::uint8_t> image;
  int width = 0, height = 0;
  Json record = Json::object();
  std::string fail_stage;

  void clear() {
    created = running = ended = stopping = busy = false;
    id.clear();
    queue.clear();
    menu.clear();
    image.clear();
    width = height = 0;
    fail_stage.clear();
    record = Json{{"images", 0},       {"tooltips", Json::array()}, {"menus", Json::array()},
                  {"menu_updates", 0}, {"off_thread_calls", 0},     {"activations", Json::array()}};
  }
};

State& state() {
  static State s;
  static bool once = (s.clear(), true);
  (void)once;
  return s;
}

// Under the lock: notes a call made off the tray's thread, which the interface forbids.
void check_thread(State& s) {
  if (std::this_thread::get_id() != s.tray_thread)
    s.record["off_thread_calls"] = s.record["off_thread_calls"].get<int>() + 1;
}

void store_image(State& s, plugin::TrayPicture picture) {
  s.width = picture.width;
  s.height = picture.height;
  s.image = std::move(picture.rgba);
  s.record["images"] = s.record["images"].get<int>() + 1;
}

void store_menu(State& s, std::vector<plugin::TrayRow> rows) {
  Json record = Json::array();
  for (const plugin::TrayRow& e : rows)
    record.push_back(e.separator ? Json{{"separator", true}}
                                 : Json{{"text", e.text},
                                        {"enabled", e.enabled},
                                        {"checkable", e.checkable},
                                        {"checked", e.checked},
                                        {"default", e.is_default}});
  s.menu = std::move(rows);
  s.record["menus"].push_back(std::move(record));
}

// Under the lock: true (with the message) when a test asked this call to fail.
bool fails(State& s, const char* stage, std::string* why) {
  if (s.fail_stage != stage) return false;
  s.fail_stage.clear();
  *why = std::string("recording tray: ") + stage + " failed on request";
  return true;
}

struct RecordingBackend {
  static constexpr const char* toolkit = "recording";

  static bool may_create(std::string* why) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (fails(s, "create", why)) return false;
    if (s.created) {
      *why = "recording tray: the icon exists already";
      return false;
    }
    return true;
  }

  static bool create(plugin::TrayModel model, std::string*) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.created = true;
    s.id = std::move(model.id);
    s.tray_thread = std::this_thread::get_id();
    s.handler = model.handler;
    store_image(s, std::move(model.picture));
    s.record["tooltips"].push_back(std::move(model.tooltip));
    store_menu(s, std::move(model.rows));
    return true;
  }

  static bool run(std::string* why) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    if (fails(s, "run", why)) {
      s.ended = true;
      s.created = false;
      return false;
    }
    s.running = true;
    s.changed.notify_all();
    while (!s.stopping) {
      if (s.queue.empty()) {
        s.changed.wait(lock);
        continue;
      }
      std::function<void()> task = std::move(s.queue.front());
      s.queue.pop_front();
      s.busy = true;
      lock.unlock();
      task();
      lock.lock();
      s.busy = false;
      s.changed.notify_all();
    }
    s.queue.clear();  // what was still queued is dropped, never run
    s.running = false;
    s.ended = true;
    s.changed.notify_all();
    return true;
  }

  static void after_run() noexcept {}

  static void stop() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    s.changed.notify_all();
  }

  static bool post(void (*fn)(void*), void* context) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.created || s.ended || s.stopping) return false;
    s.queue.emplace_back([fn, context] { fn(context); });
    s.changed.notify_all();
    return true;
  }

  // A call off the tray's thread is counted for the test to see, never refused.
  static bool on_tray_thread(std::string*) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    check_thread(s);
    return true;
  }

  static bool set_picture(plugin::TrayPicture picture, std::string* why) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (fails(s, "set_image", why)) return false;
    store_image(s, std::move(picture));
    return true;
  }

  static bool set_tooltip(std::string tooltip, std::string* why) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (fails(s, "set_tooltip", why)) return false;
    s.record["tooltips"].push_back(std::move(tooltip));
    return true;
  }

  static bool set_rows(std::vector<plugin::TrayRow> rows, std::string* why) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (fails(s, "set_menu", why)) return false;
    store_menu(s, std::move(rows));
    return true;
  }

  static bool update_menu(std::string*) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.record["menu_updates"] = s.record["menu_updates"].get<int>() + 1;
    return true;
  }
};

// ---- the test's side ----

size_t control_record(char* out, size_t size) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  Json r = s.record;
  r["created"] = s.created;
  r["id"] = s.id;
  r["running"] = s.running;
  r["ended"] = s.ended;
  const std::string text = r.dump();
  if (out && size) plugin::put_error(out, size, text);
  return text.size();
}

int control_image(uint8_t* rgba, size_t size, int32_t* width, int32_t* height) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.image.empty() || size < s.image.size()) return 0;
  std::copy(s.image.begin(), s.image.end(), rgba);
  *width = s.width;
  *height = s.height;
  return 1;
}

// Under the lock: queues the row's activation as the toolkit would.
int activate_locked(State& s, size_t index) {
  if (!s.running || s.stopping || index >= s.menu.size()) return 0;
  if (s.menu[index].separator || !s.menu[index].enabled) return 0;
  const OrvelleTrayHandler handler = s.handler;
  s.record["activations"].push_back(index);
  s.queue.emplace_back([handler, index] { handler.activate(handler.context, index); });
  s.changed.notify_all();
  return 1;
}

int control_choose(size_t index) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return activate_locked(s, index);
}

int control_click() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (size_t i = 0; i < s.menu.size(); ++i)
    if (s.menu[i].is_default) return activate_locked(s, i);
  return 0;
}

int control_wait_running(double seconds) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return s.running; });
}

int control_settle(double seconds) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  return s.changed.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return s.queue.empty() && !s.busy; });
}

void control_fail_next(const char* stage) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.fail_stage = stage ? stage : "";
}

void control_reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.clear();
}

const OrvelleRecordingTray kControl = {
    {ORVELLE_RECORDING_TRAY_ABI, sizeof(OrvelleRecordingTray), nullptr},
    control_record,
    control_image,
    control_choose,
    control_click,
    control_wait_running,
    control_settle,
    control_fail_next,
    control_reset,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const OrvellePluginHeader* orvelle_tray_plugin() {
  return plugin::TrayAdapter<RecordingBackend>::header();
}

extern "C" __attribute__((visibility("default"))) const OrvellePluginHeader*
orvelle_tray_recording_control() {
  return &kControl.header;
}
