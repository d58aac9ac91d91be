// The user's own proxy setting of the system, where the system keeps one apart from the
// environment: on Windows the manual proxy of Settings > Network > Proxy (the one browsers use),
// as WinHTTP reports it (proxy_setting_win.cpp). Elsewhere the environment is the system's
// setting, and libcurl reads that itself (proxy_setting_posix.cpp).
//
// Threads: any; nothing is kept between calls.
#pragma once

#include <optional>
#include <string>

namespace orvelle {

struct ManualProxy {
  std::string proxy;   // "host:port", or "http=host:port;https=host:port;socks=host:port"
  std::string bypass;  // the hosts that go direct: "*.corp.example;10.*;<local>"; may be empty
};

// The manual proxy the user set, or nothing when there is none (or the system keeps none).
std::optional<ManualProxy> manual_proxy_setting();

}  // namespace orvelle
