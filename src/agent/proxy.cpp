#include "agent/proxy.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/env.h"
#include "platform/proxy_setting.h"

namespace orvelle {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Entries separated by ';', ',' or white space; empty ones dropped.
std::vector<std::string_view> entries(std::string_view list) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || list[i] == ';' || list[i] == ',' ||
        std::isspace(static_cast<unsigned char>(list[i]))) {
      if (i > start) out.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// '*' matches any run of characters; everything else itself, ignoring case.
bool glob_match(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && std::tolower(static_cast<unsigned char>(pattern[p])) ==
                                         std::tolower(static_cast<unsigned char>(text[t]))) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool is_loopback(std::string_view host) {
  const std::string h = lower(host);
  return h == "localhost" || h == "::1" || h == "[::1]" || h.rfind("127.", 0) == 0;
}

bool bypassed(std::string_view bypass, std::string_view host) {
  bool loopback_direct = true;
  bool local_direct = false;
  for (std::string_view entry : entries(bypass)) {
    const std::string e = lower(entry);
    if (e == "<-loopback>")
      loopback_direct = false;
    else if (e == "<local>")
      local_direct = true;
    else if (glob_match(e, host))
      return true;
  }
  if (loopback_direct && is_loopback(host)) return true;
  return local_direct && host.find('.') == std::string_view::npos &&
         host.find(':') == std::string_view::npos;
}

// "host", "host:port", "[v6]:port", optionally with a scheme in front, as a proxy URL.
std::string proxy_url(std::string_view server, std::string_view default_scheme,
                      std::string_view default_port) {
  std::string scheme(default_scheme);
  if (const size_t sep = server.find("://"); sep != std::string_view::npos) {
    scheme = lower(server.substr(0, sep));
    server.remove_prefix(sep + 3);
  }
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  const size_t bracket = server.rfind(']');
  const size_t colon = server.rfind(':');
  const bool has_port =
      colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  std::string url = scheme + "://" + std::string(server);
  if (!has_port) url += ":" + std::string(default_port);
  return url;
}

}  // namespace

std::string _proxy_for(std::string_view proxy, std::string_view bypass, std::string_view scheme,
                       std::string_view host) {
  if (bypassed(bypass, host)) return "";
  std::string_view for_scheme, for_all, socks;
  for (std::string_view entry : entries(proxy)) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (for_all.empty()) for_all = entry;
      continue;
    }
    const std::string name = lower(entry.substr(0, eq));
    const std::string_view server = entry.substr(eq + 1);
    if (server.empty()) continue;
    if (name == scheme && for_scheme.empty()) for_scheme = server;
    if (name == "socks" && socks.empty()) socks = server;
  }
  // An HTTP proxy for either scheme (https goes through it with CONNECT), as Windows does.
  if (!for_scheme.empty()) return proxy_url(for_scheme, "http", "80");
  if (!for_all.empty()) return proxy_url(for_all, "http", "80");
  if (!socks.empty()) return proxy_url(socks, "socks4", "1080");
  return "";
}

bool proxy_in_environment(std::string_view scheme) {
  // libcurl's own names: "<scheme>_proxy" (for http the lower-case one only), then all_proxy.
  std::vector<std::string> names{std::string(scheme) + "_proxy", "all_proxy", "ALL_PROXY"};
  if (scheme != "http") names.push_back(lower(scheme) == "https" ? "HTTPS_PROXY" : "");
  for (const std::string& name : names) {
    if (name.empty()) continue;
    if (std::optional<std::string> v = get_env(name); v && !v->empty()) return true;
  }
  return false;
}

std::optional<std::string> system_proxy(std::string_view scheme, std::string_view host) {
  if (proxy_in_environment(scheme)) return std::nullopt;
  const std::optional<ManualProxy> setting = manual_proxy_setting();
  if (!setting || setting->proxy.empty()) return std::nullopt;
  return _proxy_for(setting->proxy, setting->bypass, scheme, host);
}

}  // namespace orvelle
