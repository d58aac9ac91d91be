// The C entries of a tray back end, written once. A back end is a class of static hooks that works
// on its own toolkit with C++ types; TrayAdapter<Backend> turns it into the OrvelleTrayPlugin table
// (plugin_abi/tray.h): it keeps exceptions out of the C boundary, checks and copies what the agent
// passes (the picture, the menu rows) in one way for every back end, and hands a hook only what it
// can trust. Each hook still says its own failures in its own words.
//
// Header-only, like plugin_support.h: each back end is a shared object of its own (or, on Windows,
// built into the agent) and links nothing of the others.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "plugin_abi/plugin_support.h"
#include "plugin_abi/tray.h"

namespace orvelle::plugin {

// A picture as the agent gives it, copied: width * height pixels of R, G, B, A bytes, rows top to
// bottom, straight alpha.
struct TrayPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The agent's pictures are 64x64. The bound is generous and keeps a malformed size from asking
// for gigabytes.
inline constexpr int kMaxTrayPicture = 1024;

inline bool valid_tray_picture(const OrvelleTrayImage* image, std::string* why) {
  if (!image || !image->rgba || image->width <= 0 || image->height <= 0 ||
      image->width > kMaxTrayPicture || image->height > kMaxTrayPicture) {
    *why = "the icon's picture must have 1 to 1024 pixels each way";
    return false;
  }
  return true;
}

// `image` must have passed valid_tray_picture().
inline TrayPicture copy_tray_picture(const OrvelleTrayImage& image) {
  const std::uint8_t* p = image.rgba;
  return {
      image.width, image.height,
      std::vector<std::uint8_t>(p, p + static_cast<std::size_t>(image.width) * image.height * 4)};
}

// Everything create() is given, copied: the agent's pointers are valid only during the call.
struct TrayModel {
  std::string id;  // "" when the agent gave none; a back end picks its own default
  TrayPicture picture;
  std::string tooltip;
  std::vector<TrayRow> rows;
  OrvelleTrayHandler handler{};
};

// What a back end provides: static hooks, each called on the thread that called the table's entry.
// The ones that can fail return false with `why` set, and an exception from them is reported the
// same way (from post, it only makes post answer 0). Each entry calls them in this order, with the
// adapter's own checks between:
//   create:      may_create, then the picture and the rows are checked, then create(model)
//   run:         run (which checks its thread itself if it does), then after_run come what may
//   post:        a null function is refused before post
//   set_image:   on_tray_thread, the picture is checked, then set_picture
//   set_tooltip: on_tray_thread, then set_tooltip (a null tooltip comes as "")
//   set_menu:    on_tray_thread, the rows are checked, then set_rows
//   update_menu: on_tray_thread, then update_menu
// `toolkit` names the back end in messages; an `available` hook, when there is one, goes into the
// table's header (none means "always available"), and a noexcept `host_running` hook into the table
// (none means a host always runs).
template <class B>
concept TrayBackend = requires(TrayModel model, TrayPicture picture, std::string text,
                               std::vector<TrayRow> rows, std::string* why, void (*fn)(void*),
                               void* context) {
  { B::toolkit } -> std::convertible_to<const char*>;
  { B::may_create(why) } -> std::same_as<bool>;
  { B::create(std::move(model), why) } -> std::same_as<bool>;
  { B::run(why) } -> std::same_as<bool>;
  requires noexcept(B::after_run());
  B::stop();
  { B::post(fn, context) } -> std::same_as<bool>;
  { B::on_tray_thread(why) } -> std::same_as<bool>;
  { B::set_picture(std::move(picture), why) } -> std::same_as<bool>;
  { B::set_tooltip(std::move(text), why) } -> std::same_as<bool>;
  { B::set_rows(std::move(rows), why) } -> std::same_as<bool>;
  { B::update_menu(why) } -> std::same_as<bool>;
};

// Hooks for a back end that keeps its one icon in `icon`, an object made on the tray's thread
// whose on_thread() says whether the caller is on that thread. The tooltip, rows and menu update go
// straight to the icon, which cannot fail at them; a back end whose icon can declares its own
// hook of that name, which hides the one here.
template <class Icon, std::unique_ptr<Icon>& icon>
struct OneTrayIcon {
  static bool may_create(std::string* why) {
    if (icon) {
      *why = "the tray icon exists already";
      return false;
    }
    return true;
  }

  static bool on_tray_thread(std::string* why) {
    if (!icon) {
      *why = "there is no tray icon";
      return false;
    }
    if (!icon->on_thread()) {
      *why = "the tray icon is changed only on the tray's thread";
      return false;
    }
    return true;
  }

  // These run after on_tray_thread(), so the icon is there.
  static bool set_tooltip(std::string text, std::string*) {
    icon->set_tooltip(std::move(text));
    return true;
  }

  static bool set_rows(std::vector<TrayRow> rows, std::string*) {
    icon->set_rows(std::move(rows));
    return true;
  }

  static bool update_menu(std::string*) {
    icon->update_menu();
    return true;
  }
};

template <TrayBackend Backend>
class TrayAdapter {
 public:
  // The back end's table, for its entry function to return.
  static const OrvellePluginHeader* header() noexcept {
    static const OrvelleTrayPlugin table = {
        {ORVELLE_TRAY_PLUGIN_ABI, sizeof(OrvelleTrayPlugin), available()},
        Backend::toolkit,
        create,
        run,
        stop,
        post,
        set_image,
        set_tooltip,
        set_menu,
        update_menu,
        host_running(),
    };
    return &table.header;
  }

 private:
  static constexpr int (*available())(char*, std::size_t) {
    if constexpr (requires { &Backend::available; })
      return &Backend::available;
    else
      return nullptr;
  }

  // A back end whose system always has a host (the Windows taskbar) has no such hook.
  static constexpr int (*host_running())() {
    if constexpr (requires { &Backend::host_running; })
      return &Backend::host_running;
    else
      return nullptr;
  }

  static bool rows_given(const OrvelleTrayEntry* entries, std::size_t count, std::string* why) {
    if (count && !entries) {
      *why = "menu rows are missing";
      return false;
    }
    return true;
  }

  static int create(const char* id, const OrvelleTrayImage* image, const char* tooltip,
                    const OrvelleTrayEntry* entries, std::size_t count, OrvelleTrayHandler handler,
                    char* error, std::size_t error_size) noexcept {
    return reported(error, error_size, [&](std::string& why) {
      if (!Backend::may_create(&why) || !valid_tray_picture(image, &why) ||
          !rows_given(entries, count, &why))
        return false;
      TrayModel model{id ? id : "", copy_tray_picture(*image), tooltip ? tooltip : "",
                      copy_tray_rows(entries, count), handler};
      return Backend::create(std::move(model), &why);
    });
  }

  static int run(char* error, std::size_t error_size) noexcept {
    const int ok = reported(error, error_size, [](std::string& why) { return Backend::run(&why); });
    Backend::after_run();
    return ok;
  }

  static void stop() noexcept { Backend::stop(); }

  static int post(void (*fn)(void* context), void* context) noexcept {
    if (!fn) return 0;
    try {
      return Backend::post(fn, context) ? 1 : 0;
    } catch (...) {
      return 0;
    }
  }

  static int set_image(const OrvelleTrayImage* image, char* error,
                       std::size_t error_size) noexcept {
    return reported(error, error_size, [&](std::string& why) {
      return Backend::on_tray_thread(&why) && valid_tray_picture(image, &why) &&
             Backend::set_picture(copy_tray_picture(*image), &why);
    });
  }

  static int set_tooltip(const char* tooltip, char* error, std::size_t error_size) noexcept {
    return reported(error, error_size, [&](std::string& why) {
      return Backend::on_tray_thread(&why) && Backend::set_tooltip(tooltip ? tooltip : "", &why);
    });
  }

  static int set_menu(const OrvelleTrayEntry* entries, std::size_t count, char* error,
                      std::size_t error_size) noexcept {
    return reported(error, error_size, [&](std::string& why) {
      return Backend::on_tray_thread(&why) && rows_given(entries, count, &why) &&
             Backend::set_rows(copy_tray_rows(entries, count), &why);
    });
  }

  static int update_menu(char* error, std::size_t error_size) noexcept {
    return reported(error, error_size, [](std::string& why) {
      return Backend::on_tray_thread(&why) && Backend::update_menu(&why);
    });
  }
};

}  // namespace orvelle::plugin
