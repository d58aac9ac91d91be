// On Windows the user's proxy setting as WinHTTP reads it: the manual proxy and its bypass list.
// An automatic configuration (a setup script or WPAD discovery) is left to the environment:
// evaluating it needs WinHTTP's own transport, and a discovery that finds nothing would hold up
// every request.
#include "platform/proxy_setting.h"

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

std::optional<ManualProxy> manual_proxy_setting() {
  IeProxyConfig config;
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config.c) || !config.c.lpszProxy ||
      !*config.c.lpszProxy)
    return std::nullopt;
  ManualProxy setting;
  setting.proxy = win::narrow(config.c.lpszProxy);
  if (config.c.lpszProxyBypass) setting.bypass = win::narrow(config.c.lpszProxyBypass);
  return setting;
}

}  // namespace orvelle
