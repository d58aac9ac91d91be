// The requests to stop that the system delivers to the process (Ctrl+C in its terminal, a
// polite kill, a session ending), turned into a call the program chooses.
#pragma once

namespace orvelle {

// Runs inside a signal handler: it may only do async-signal-safe work, such as storing to a
// lock-free atomic or WakeEvent::signal().
using SignalCallback = void (*)(void* context);

// Makes an interrupt (SIGINT) and a termination request (SIGTERM) call `callback(context)`
// instead of ending the process. A signal whose handler cannot be installed keeps its
// disposition. One callback at a time: a second call replaces the first.
void install_stop_signal_handlers(SignalCallback callback, void* context);

// Gives both signals their default disposition back, if `context` is the installed one (so an
// owner that goes after another has taken over changes nothing), and forgets the callback. When it
// returns, no handler runs the callback any more (on any thread): the context may go. Never call
// it from the callback.
void remove_stop_signal_handlers(void* context);

// A request from another process of the same user (the maintenance commands) to refresh at once
// what the running agent knows from the server: SIGUSR1 calls `callback(context)`. The same rules
// as above; one callback at a time.
void install_refresh_signal_handler(SignalCallback callback, void* context);
void remove_refresh_signal_handler(void* context);
// Ignores refresh requests until a handler is installed: a process that others can find (it holds
// the instance lock) must not be ended by one that arrives before it can act on it.
void ignore_refresh_signal();
// Asks process `pid` to refresh. False when it cannot be asked (gone, or not ours).
bool send_refresh_signal(long pid);

}  // namespace orvelle
