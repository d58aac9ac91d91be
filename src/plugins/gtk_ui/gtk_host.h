// The one host of GTK in the process: which thread runs GTK's main loop, and how other threads
// hand work to it. Every GTK surface of the plugin (the countdown overlay, the sign-in window, the
// tray icons) goes through here.
//
// GTK is used from one thread only, the UI thread: either a thread that claimed the loop before
// anything else used GTK (a tray on the main thread; it then runs the loop itself in hold_loop()),
// or a thread of the host's own, started on first use and running
// gtk_main() until the process exits (an exit handler ends its loop and waits for it, so the thread
// is out of GTK and Xlib before their libraries are finalised). A claim that comes after the own
// thread has started does not start a second loop: the own thread serves the holder, who only waits
// in hold_loop() until quit_loop().
//
// Threads: every function may be called from any thread unless its comment says otherwise. None
// of them throws.
//
// The plugin keeps no thread-local storage: what belongs to the UI thread lives in plain variables
// that only the UI thread touches. A loaded library's thread_local variables live in a block that
// glibc allocates with malloc for each thread that uses them, the main thread included when the
// tray runs the loop there, and that thread is alive when LeakSanitizer checks at exit. GCC 12's
// LeakSanitizer takes such a block that happens to begin 16 bytes into a page for an old glibc
// layout, reads the allocator's bookkeeping in front of it as an address range to scan, and
// crashes the exit ("Tracer caught signal 11").
#pragma once

#include <glib.h>

#include <cstddef>
#include <exception>
#include <optional>
#include <string>

#include "plugin_abi/plugin_support.h"

namespace orvelle::gtk_host {

// What a caller-run loop's end and a stopped host answer.
inline constexpr char kStopped[] = "the UI loop has stopped";

// The header's available() of every GTK surface: a display must be named. Checks the environment
// only: GTK itself starts on the thread that is to run it, later.
int available(char* error, std::size_t error_size) noexcept;

// "GTK 3.24.38": the toolkit's name for messages. Starts nothing.
std::string toolkit_name();

// Makes sure a UI loop runs, starting the host's own UI thread when none does. False with the
// reason when GTK cannot start or the loop has ended.
[[nodiscard]] bool ensure_ui(std::string* why) noexcept;

// True on the UI thread (also before its loop runs, once it was claimed).
bool on_ui_thread() noexcept;

// True on the UI thread while its loop serves requests: work handed over still does something.
bool serving() noexcept;

// Queues fn(data) on the UI thread without waiting (never runs it here). `destroy`, when given,
// frees data once the source goes. False, with the reason, when no loop runs (data is then not
// taken).
[[nodiscard]] bool post(GSourceFunc fn, gpointer data, GDestroyNotify destroy,
                        std::string* why) noexcept;

// Runs fn(context) on the UI thread and waits for it; directly when already there. Starts the
// host's own UI thread when nothing runs yet. False when fn could not run.
[[nodiscard]] bool call_on_ui(void (*fn)(void*), void* context, std::string* why) noexcept;

// Takes the loop for the tray, the one holder there is. When nothing used GTK yet, the calling
// thread becomes the UI thread: GTK is initialised here and now, and the result is true (the loop
// is to run on this thread in hold_loop()). When the host's own UI thread runs, the result is false
// (that thread serves the holder). nullopt, with the reason, when GTK cannot start, another holder
// has the loop, the calling thread is the UI thread already, or the loop has ended.
[[nodiscard]] std::optional<bool> claim_loop(std::string* why) noexcept;

// Serves the holder until quit_loop(): runs the loop here (`here`, the claim's result) or
// waits while the own UI thread runs it. on_running (when given) runs once on the UI thread as
// soon as the loop serves the holder. False when on_running could not run.
[[nodiscard]] bool hold_loop(bool here, void (*on_running)(void*), void* context,
                             std::string* why) noexcept;

// Gives the loop back after claim_loop(). A loop claimed here that never ran (the holder gave up)
// is ended, and what was queued for it is answered as failed.
void release_loop(bool here) noexcept;

// Ends hold_loop(), or makes a later one return at once. A loop run on the holder's thread stops
// for good (GTK is then finished for the process); the own UI thread keeps running. Does nothing
// when nobody holds the loop.
void quit_loop() noexcept;

using plugin::put_error;
using plugin::reported;

}  // namespace orvelle::gtk_host
