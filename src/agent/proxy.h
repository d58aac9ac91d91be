// Which proxy a request to the server goes through. The environment comes first on every system
// (http_proxy, https_proxy, all_proxy, no_proxy, read by libcurl itself, as Linux users expect);
// without it, the user's own proxy setting where the system keeps one apart (Windows' manual
// proxy, the one browsers use; platform/proxy_setting.h). Elsewhere the environment is the
// system's setting.
//
// Threads: any; nothing is kept between calls.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvelle {

// The proxy for a request to `host` over `scheme` ("http" or "https") when the environment names
// none: a proxy URL for CURLOPT_PROXY, or "" for a direct connection. Absent when the system's
// setting has nothing to say (then libcurl decides, from the environment).
std::optional<std::string> system_proxy(std::string_view scheme, std::string_view host);

// Whether the environment names a proxy for `scheme`, as libcurl reads it.
bool proxy_in_environment(std::string_view scheme);

// Windows' manual proxy setting applied to one request: `proxy` is "host:port" for every scheme
// or a list such as "http=host:port;https=host:port;socks=host:port" (';' or blanks between
// entries; an entry may carry its own "http://"), and `bypass` the hosts that go direct:
// "*.corp.example;10.*;<local>" ("<local>": names without a dot; loopback always goes direct
// unless "<-loopback>" is there). Gives a proxy URL ("http://host:80" when no port was given,
// "socks4://host:1080" for a socks entry), or "" for a direct connection.
std::string _proxy_for(std::string_view proxy, std::string_view bypass, std::string_view scheme,
                       std::string_view host);

}  // namespace orvelle
