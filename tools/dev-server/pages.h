// Server-rendered HTML of the development server: the sign-in form and a user's day.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store.h"

namespace orvelle::devserver {

// Text made safe for HTML element content and quoted attribute values (invalid UTF-8 becomes
// U+FFFD first).
std::string html_escape(std::string_view text);

// The host of a URL or of a bare domain, lower-cased and without "www."; empty when none.
std::string domain_of(std::string_view url);

// `csrf` is the secret the form echoes back in its hidden "csrf" field.
std::string render_login_page(const std::string& company, const std::string& error,
                              const std::string& username, const std::string& csrf);

struct DayView {
  std::string username, name, company;
  std::string sign_out_token;      // echoed back by the sign-out form
  std::string day;                 // YYYY-MM-DD shown
  std::string prev_day, next_day;  // for the navigation links
  double from = 0, to = 0;         // the day's bounds, seconds since the epoch
  std::vector<Activity> spans;     // overlapping the day
  std::vector<Shot> shots;         // taken during the day
  std::vector<std::pair<double, double>> private_periods;  // Private Time overlapping the day
  bool live = false;                                       // the day is today
  int refresh_seconds = 30;                                // how often a live page refreshes
};

std::string render_day_page(const DayView& view);

// Served at /me/day.js: keeps today's page current by fetching it again and swapping in its
// <main>, so that nothing flickers and the scroll position stays.
extern const char* const DAY_PAGE_SCRIPT;

}  // namespace orvelle::devserver
