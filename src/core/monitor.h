// Website inference from window titles: a URL or host from a browser title, and its domain.
#pragma once

#include <string>

namespace orvelle {

bool is_browser(const std::string& app);
std::string extract_url(const std::string& app, const std::string& title);
std::string extract_domain(const std::string& url_or_host);
bool _looks_like_host(const std::string& text);

}  // namespace orvelle
