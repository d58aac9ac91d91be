#include "pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>

#include "core/text.h"

namespace orvelle::devserver {
namespace {

constexpr const char* CATEGORIES[] = {"productive", "unproductive", "neutral", "idle"};

const char* STYLE = R"css(
*{box-sizing:border-box}
body{margin:0;font:15px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;color:#1d2330;
background:#f4f5f7}
header{background:#1d2330;color:#fff;padding:14px 28px;display:flex;align-items:center;gap:16px}
header h1{font-size:18px;margin:0;font-weight:600}
header .who{margin-left:auto;opacity:.85}
header form{margin:0}
header button{background:none;border:1px solid #ffffff66;color:#fff;border-radius:6px;
padding:4px 10px;cursor:pointer}
main{max-width:1100px;margin:0 auto;padding:24px 28px 48px}
section{background:#fff;border-radius:10px;box-shadow:0 1px 3px #0000001a;padding:18px 22px;
margin-bottom:20px}
h2{font-size:16px;margin:0 0 12px}
nav.day{display:flex;align-items:center;gap:14px;margin-bottom:18px}
nav.day a{color:#2b59c3;text-decoration:none}
nav.day strong{font-size:20px}
.timeline{position:relative;height:44px;background:#eef0f3;border-radius:6px;overflow:hidden}
.seg{position:absolute;top:0;bottom:0;min-width:1px}
.productive{background:#2f9e5b}.unproductive{background:#d64545}.neutral{background:#9aa0a6}
.idle{background:repeating-linear-gradient(45deg,#e3e6ea 0 4px,#c9ced6 4px 8px)}
.tick{position:absolute;top:0;bottom:0;width:1px;background:#ffffffa0}
.private{background:#5b4b8a;color:#fff;font-size:11px;line-height:44px;overflow:hidden;
white-space:nowrap;text-align:center}
.privates{margin:8px 0 0;font-size:13px;color:#5b4b8a}
.windows{display:grid;grid-template-columns:repeat(auto-fill,minmax(320px,1fr));gap:8px 24px}
.windows h3{font-size:14px;margin:8px 0 4px;display:flex}
.windows h3 span{margin-left:auto;font-weight:400;color:#4b5563}
.windows td:first-child{overflow-wrap:anywhere}
.ticks{position:relative;height:18px;font-size:11px;color:#6b7280}
.ticks span{position:absolute;transform:translateX(-50%)}
.totals{display:grid;grid-template-columns:repeat(4,1fr);gap:12px}
.total{border-radius:8px;padding:10px 14px;background:#f7f8fa}
.total .sw{display:inline-block;width:12px;height:12px;border-radius:3px;margin-right:6px;
vertical-align:-1px}
.total b{display:block;font-size:22px;margin-top:2px}
.cols{display:grid;grid-template-columns:1fr 1fr;gap:20px}
table{width:100%;border-collapse:collapse}
td{padding:5px 0;border-bottom:1px solid #eef0f3;vertical-align:top}
td.n{text-align:right;white-space:nowrap;color:#4b5563;padding-left:12px}
.bar{height:4px;background:#2b59c3;border-radius:2px;margin-top:3px}
.shots{display:grid;grid-template-columns:repeat(auto-fill,minmax(190px,1fr));gap:14px}
figure{margin:0}
figure img{width:100%;aspect-ratio:16/10;object-fit:cover;border-radius:6px;background:#eef0f3;
display:block}
figcaption{font-size:12px;color:#4b5563;margin-top:4px;overflow:hidden;text-overflow:ellipsis;
white-space:nowrap}
.empty{color:#6b7280}
.login{max-width:360px;margin:10vh auto;background:#fff;border-radius:10px;padding:26px 28px;
box-shadow:0 1px 3px #0000001a}
.login h1{font-size:20px;margin:0 0 4px}.login p{margin:0 0 18px;color:#6b7280}
.login label{display:block;font-size:13px;margin:12px 0 4px}
.login input{width:100%;padding:8px 10px;border:1px solid #cfd4dc;border-radius:6px;font:inherit}
.login button{margin-top:18px;width:100%;padding:9px;border:0;border-radius:6px;background:#2b59c3;
color:#fff;font:inherit;cursor:pointer}
.error{background:#fdecec;color:#9b1c1c;border-radius:6px;padding:8px 10px;margin-bottom:6px}
@media(max-width:720px){.cols,.totals{grid-template-columns:1fr}}
)css";

// Adjacent spans closer than this are one stretch on the timeline: the agent cuts its spans at
// every upload, which is no change of what the user did.
constexpr double JOIN_GAP_SECONDS = 2.0;
// Titles listed per application in the windows section; the rest are summed up in one line.
constexpr std::size_t TITLES_PER_APP = 15;

std::string page(const std::string& title, const std::string& body, const char* head = "") {
  return fmt::format(
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<title>{}</title><style>{}</style>{}</head><body>{}</body></html>\n",
      html_escape(title), STYLE, head, body);
}

std::string local_time(double ts, const char* format) {
  std::time_t t = static_cast<std::time_t>(std::floor(ts));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

std::string human_duration(double seconds) {
  long s = std::lround(std::max(0.0, seconds));
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m {:02}s", s / 60, s % 60);
  return fmt::format("{}h {:02}m", s / 3600, (s % 3600) / 60);
}

std::string category_of(const Activity& a) {
  if (a.idle) return "idle";
  if (a.category == "productive" || a.category == "unproductive") return a.category;
  return "neutral";
}

// The tracked seconds of a span that fall inside [from, to), in proportion to the overlap.
double seconds_within(const Activity& a, double from, double to) {
  double duration = std::max(0.0, a.duration);
  double span = a.end_ts - a.start_ts;
  if (span <= 0) return (a.start_ts >= from && a.start_ts < to) ? duration : 0.0;
  double overlap = std::min(a.end_ts, to) - std::max(a.start_ts, from);
  return overlap <= 0 ? 0.0 : duration * overlap / span;
}

// What the timeline draws: spans clipped to the day, neighbours of the same application, title and
// category joined into one block.
struct Block {
  double start = 0, end = 0;
  std::string category, app, title;
};

std::vector<Block> timeline_blocks(const DayView& v) {
  std::vector<const Activity*> spans;
  for (const auto& a : v.spans) spans.push_back(&a);
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Activity* a, const Activity* b) { return a->start_ts < b->start_ts; });
  std::vector<Block> blocks;
  for (const Activity* a : spans) {
    Block b{std::max(a->start_ts, v.from), std::min(std::max(a->end_ts, a->start_ts), v.to),
            category_of(*a), a->app, a->title};
    if (b.end < b.start) continue;
    if (!blocks.empty()) {
      Block& last = blocks.back();
      if (last.category == b.category && last.app == b.app && last.title == b.title &&
          b.start <= last.end + JOIN_GAP_SECONDS) {
        last.end = std::max(last.end, b.end);
        continue;
      }
    }
    blocks.push_back(std::move(b));
  }
  return blocks;
}

std::string timeline(const DayView& v, const std::vector<Block>& blocks,
                     const std::vector<std::pair<double, double>>& privates) {
  double first = v.to, last = v.from;
  for (const auto& b : blocks) first = std::min(first, b.start), last = std::max(last, b.end);
  for (const auto& [s, e] : privates) {
    first = std::min(first, std::max(s, v.from));
    last = std::max(last, std::min(e, v.to));
  }
  // Whole hours around the tracked time, so that a short day is not a sliver.
  double lo = v.from + std::floor((first - v.from) / 3600) * 3600;
  double hi = std::min(v.to, v.from + std::ceil((last - v.from) / 3600) * 3600);
  if (hi - lo < 3600) hi = std::min(v.to, lo + 3600);
  const double range = std::max(hi - lo, 1.0);
  auto left = [&](double t) { return 100.0 * (std::clamp(t, lo, hi) - lo) / range; };
  auto width = [&](double s, double e) { return left(e) - left(s); };

  std::string html = "<div class=\"timeline\">";
  for (const auto& b : blocks) {
    html += fmt::format(
        "<div class=\"seg {}\" style=\"left:{:.3f}%;width:{:.3f}%\" title=\"{} - {} {}: {}\">"
        "</div>",
        b.category, left(b.start), width(b.start, b.end), local_time(b.start, "%H:%M"),
        local_time(b.end, "%H:%M"), html_escape(b.app), html_escape(b.title));
  }
  for (const auto& [s, e] : privates) {
    html += fmt::format(
        "<div class=\"seg private\" style=\"left:{:.3f}%;width:{:.3f}%\" title=\"{} - {} "
        "Private Time\">Private Time</div>",
        left(s), width(s, e), local_time(s, "%H:%M"), local_time(e, "%H:%M"));
  }
  const int hours = static_cast<int>(std::lround(range / 3600));
  for (int h = 1; h < hours; ++h) {
    html += fmt::format("<i class=\"tick\" style=\"left:{:.3f}%\"></i>", left(lo + h * 3600.0));
  }
  html += "</div><div class=\"ticks\">";
  const int step = hours > 12 ? 2 : 1;
  for (int h = 0; h <= hours; h += step) {
    html += fmt::format("<span style=\"left:{:.3f}%\">{}</span>", left(lo + h * 3600.0),
                        local_time(lo + h * 3600.0, "%H:%M"));
  }
  html += "</div>";
  if (!privates.empty()) {
    html += "<p class=\"privates\">Private Time (not tracked): ";
    for (std::size_t i = 0; i < privates.size(); ++i) {
      html += fmt::format("{}{} - {}", i ? ", " : "", local_time(privates[i].first, "%H:%M"),
                          local_time(privates[i].second, "%H:%M"));
    }
    html += "</p>";
  }
  return html;
}

template <typename Map>
std::vector<std::pair<std::string, double>> by_time(const Map& totals) {
  std::vector<std::pair<std::string, double>> rows;
  for (const auto& [key, value] : totals) rows.emplace_back(key, value);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return rows;
}

// The window titles of the day under their application, longest first.
std::string windows_section(const std::map<std::string, double>& by_app,
                            const std::map<std::string, std::map<std::string, double>>& titles) {
  std::string html = "<section><h2>Windows</h2>";
  if (by_app.empty()) return html + "<p class=\"empty\">No windows yet.</p></section>";
  html += "<div class=\"windows\">";
  for (const auto& [app, secs] : by_time(by_app)) {
    html += fmt::format("<div class=\"app\"><h3>{}<span>{}</span></h3><table>", html_escape(app),
                        human_duration(secs));
    auto rows = by_time(titles.at(app));
    double rest = 0;
    for (std::size_t i = TITLES_PER_APP; i < rows.size(); ++i) rest += rows[i].second;
    const std::size_t more = rows.size() > TITLES_PER_APP ? rows.size() - TITLES_PER_APP : 0;
    if (more) rows.resize(TITLES_PER_APP);
    for (const auto& [title, t] : rows) {
      html +=
          fmt::format("<tr><td>{}</td><td class=\"n\">{}</td></tr>",
                      title.empty() ? "<i>(no title)</i>" : html_escape(title), human_duration(t));
    }
    if (more) {
      html += fmt::format("<tr><td><i>{} more</i></td><td class=\"n\">{}</td></tr>", more,
                          human_duration(rest));
    }
    html += "</table></div>";
  }
  return html + "</div></section>";
}

std::string top_table(const std::map<std::string, double>& totals, const char* empty_text) {
  std::vector<std::pair<std::string, double>> rows(totals.begin(), totals.end());
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.second > b.second; });
  if (rows.size() > 10) rows.resize(10);
  if (rows.empty()) return fmt::format("<p class=\"empty\">{}</p>", empty_text);
  double top = std::max(rows.front().second, 1.0);
  std::string html = "<table>";
  for (const auto& [key, secs] : rows) {
    html += fmt::format(
        "<tr><td>{}<div class=\"bar\" style=\"width:{:.1f}%\"></div></td>"
        "<td class=\"n\">{}</td></tr>",
        html_escape(key), 100.0 * secs / top, human_duration(secs));
  }
  return html + "</table>";
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string clean = orvelle::text::sanitize_utf8(text);
  std::string out;
  out.reserve(clean.size());
  for (char c : clean) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string domain_of(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() != '[') url = url.substr(0, url.find(':'));
  std::string host;
  for (char c : url) {
    host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (host.rfind("www.", 0) == 0) host.erase(0, 4);
  if (host.find_first_of(" \t") != std::string::npos) return {};
  return host;
}

std::string render_login_page(const std::string& company, const std::string& error,
                              const std::string& username, const std::string& csrf) {
  std::string body = fmt::format(
      "<form class=\"login\" method=\"post\" action=\"/login\">"
      "<input type=\"hidden\" name=\"csrf\" value=\"{}\">",
      html_escape(csrf));
  body += fmt::format("<h1>Sign in</h1><p>{}</p>",
                      html_escape(company.empty() ? "Your tracked day" : company));
  if (!error.empty()) body += fmt::format("<div class=\"error\">{}</div>", html_escape(error));
  body += fmt::format(
      "<label for=\"u\">Username</label>"
      "<input id=\"u\" name=\"username\" autocomplete=\"username\" required autofocus "
      "value=\"{}\">"
      "<label for=\"p\">Password</label>"
      "<input id=\"p\" name=\"password\" type=\"password\" autocomplete=\"current-password\" "
      "required><button type=\"submit\">Sign in</button></form>",
      html_escape(username));
  return page("Sign in", body);
}

std::string render_day_page(const DayView& v) {
  std::map<std::string, double> by_category, by_app, by_site;
  std::map<std::string, std::map<std::string, double>> titles;
  for (const auto& a : v.spans) {
    double secs = seconds_within(a, v.from, v.to);
    by_category[category_of(a)] += secs;
    if (!a.idle) {
      const std::string app = a.app.empty() ? "unknown" : a.app;
      by_app[app] += secs;
      titles[app][a.title] += secs;
      if (auto d = domain_of(a.url); !d.empty()) by_site[d] += secs;
    }
  }

  std::string body = fmt::format(
      "<header><h1>{}</h1><span class=\"who\">{} ({})</span>"
      "<form method=\"post\" action=\"/logout\"><input type=\"hidden\" name=\"csrf\" "
      "value=\"{}\"><button type=\"submit\">Sign out</button></form></header>",
      html_escape(v.company.empty() ? "Tracked time" : v.company), html_escape(v.name),
      html_escape(v.username), html_escape(v.sign_out_token));
  // Today's page refreshes itself (see DAY_PAGE_SCRIPT); everything that changes is in <main>.
  body += v.live ? fmt::format("<main data-refresh=\"{}\">", v.refresh_seconds) : "<main>";
  body += fmt::format(
      "<nav class=\"day\"><a href=\"/me?day={}\">&larr; previous day</a><strong>{}</strong>"
      "<a href=\"/me?day={}\">next day &rarr;</a><a href=\"/me\">today</a></nav>",
      html_escape(v.prev_day), html_escape(v.day), html_escape(v.next_day));

  body += "<section><h2>Timeline</h2>";
  const auto blocks = timeline_blocks(v);
  if (blocks.empty() && v.private_periods.empty()) {
    body += "<p class=\"empty\">No activity recorded on this day.</p>";
  } else {
    body += timeline(v, blocks, v.private_periods);
  }
  body += "</section>";

  body += "<section><h2>Totals</h2><div class=\"totals\">";
  for (const char* cat : CATEGORIES) {
    body += fmt::format(
        "<div class=\"total\" id=\"total-{0}\"><span class=\"sw {0}\"></span>{0}"
        "<b>{1}</b></div>",
        cat, human_duration(by_category[cat]));
  }
  body += "</div></section>";

  body += "<div class=\"cols\"><section><h2>Top applications</h2>";
  body += top_table(by_app, "No applications yet.");
  body += "</section><section><h2>Top sites</h2>";
  body += top_table(by_site, "No websites yet.");
  body += "</section></div>";

  body += windows_section(by_app, titles);

  body += fmt::format("<section><h2>Screenshots ({})</h2>", v.shots.size());
  if (v.shots.empty()) {
    body += "<p class=\"empty\">No screenshots on this day.</p>";
  } else {
    body += "<div class=\"shots\">";
    for (const auto& s : v.shots) {
      std::string when = local_time(s.ts, "%H:%M:%S");
      body += fmt::format(
          "<figure><a href=\"/me/shots/{0}.jpg\"><img src=\"/me/shots/{0}.jpg\" loading=\"lazy\" "
          "alt=\"Screenshot at {1}\"></a><figcaption title=\"{3}\">{1}{2} &middot; {4}"
          "</figcaption></figure>",
          s.id, when, s.blurred ? " (blurred)" : "", html_escape(s.title), html_escape(s.app));
    }
    body += "</div>";
  }
  body += "</section></main>";
  return page(fmt::format("{} - {}", v.name, v.day), body,
              "<script src=\"/me/day.js\" defer></script>");
}

const char* const DAY_PAGE_SCRIPT = R"js("use strict";
// Keeps today's page current: fetches the page again and swaps in its <main>, so that nothing
// flickers. The parsed page runs no scripts, and all its text was escaped by the server.
(() => {
  const live = () => document.querySelector("main[data-refresh]");
  if (!live()) return;
  const delay = 1000 * Number(live().dataset.refresh);
  const refresh = async () => {
    try {
      const res = await fetch(location.href, { cache: "no-store", credentials: "same-origin" });
      if (res.redirected && new URL(res.url).pathname === "/login") {
        location.assign("/login");  // the session ended
        return;
      }
      if (res.ok) {
        const doc = new DOMParser().parseFromString(await res.text(), "text/html");
        const fresh = doc.querySelector("main");
        if (fresh) document.querySelector("main").replaceWith(document.adoptNode(fresh));
      }
    } catch (e) {
      // The server may be restarting; the next round tries again.
    }
    // Once the day shown is over, its page no longer changes.
    if (live()) setTimeout(refresh, delay);
  };
  setTimeout(refresh, delay);
})();
)js";

}  // namespace orvelle::devserver
