// On Windows, without a proxy in the environment, the user's proxy setting as WinHTTP reads it:
// the manual proxy and its bypass list. An automatic configuration (a setup script or WPAD
// discovery) is left to the environment: evaluating it needs WinHTTP's own transport, and a
// discovery that finds nothing would hold up every request.
#include "agent/proxy.h"

#include <windows.h>

#include <winhttp.h>

#include "platform/win_text.h"

namespace orvelle {
namespace {

// The strings WinHttpGetIEProxyConfigForCurrentUser hands over are ours to free.
struct IeProxyConfig {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG c{};
  IeProxyConfig() = default;
  IeProxyConfig(const IeProxyConfig&) = delete;
  IeProxyConfig& operator=(const IeProxyConfig&) = delete;
  ~IeProxyConfig() {
    if (c.lpszAutoConfigUrl) GlobalFree(c.lpszAutoConfigUrl);
    if (c.lpszProxy) GlobalFree(c.lpszProxy);
    if (c.lpszProxyBypass) GlobalFree(c.lpszProxyBypass);
  }
};

}  // namespace

std::optional<std::string> system_proxy(std::string_view scheme, std::string_view host) {
  if (proxy_in_environment(scheme)) return std::nullopt;
  IeProxyConfig config;
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config.c) || !config.c.lpszProxy ||
      !*config.c.lpszProxy)
    return std::nullopt;
  const std::string proxy = win::narrow(config.c.lpszProxy);
  const std::string bypass = config.c.lpszProxyBypass ? win::narrow(config.c.lpszProxyBypass) : "";
  return _proxy_for(proxy, bypass, scheme, host);
}

}  // namespace orvelle
