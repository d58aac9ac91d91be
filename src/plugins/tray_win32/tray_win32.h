// The "win32" tray back end: a notification-area icon through Shell_NotifyIconW, built into the
// agent on Windows (the shell's notification area is part of every desktop session, so there is
// nothing to keep out of the headless core) and handed out through the same table a plugin's
// entry returns (plugin_abi/tray.h).
//
// Threads: the thread that calls create() owns the icon's window and is the tray's thread;
// run() pumps that thread's messages. stop() and post() only post messages to the window, from
// any thread; everything that touches the icon or its menu runs on the tray's thread.
#pragma once

#include "plugin_abi/tray.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The back end's table, like a plugin entry's (ORVELLE_TRAY_PLUGIN_ABI). */
const OrvellePluginHeader* orvelle_tray_win32(void);

#ifdef __cplusplus
}

namespace orvelle::win32tray {

// What the icon's window and its notifications are known by, for the tests that drive them.
// The window is a hidden top-level window (not a message-only one: those receive no broadcast,
// so no "TaskbarCreated", and cannot take the foreground the popup menu needs).
inline constexpr const wchar_t* kWindowClass = L"OrvelleTrayWindow";
inline constexpr unsigned kIconId = 1;
// WM_APP + 1: the icon's callback message (the shell's clicks).
inline constexpr unsigned kCallbackMessage = 0x8000 + 1;
// A menu row's command id in WM_COMMAND is its index + 1 (0 means "nothing chosen").
inline constexpr unsigned kFirstCommand = 1;
// The window answers WM_GETICON (ICON_SMALL) with the icon the shell was last given: the agent's
// picture at the small-icon size of the DPI of the monitor it is on, made again when that DPI
// changes (WM_DPICHANGED, WM_DISPLAYCHANGE, WM_SETTINGCHANGE, a new Explorer).

}  // namespace orvelle::win32tray
#endif
