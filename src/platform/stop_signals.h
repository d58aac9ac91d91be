// Interrupt and termination requests (SIGINT, SIGTERM) turned into a callback.
#pragma once

namespace orvelle {

using SignalCallback = void (*)(void* context);

// The callback runs inside the signal handler: async-signal-safe work only.
void install_stop_signal_handlers(SignalCallback callback, void* context);
void remove_stop_signal_handlers(void* context);

}  // namespace orvelle
