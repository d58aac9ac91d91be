#include "core/monitor.h"

#include <gtest/gtest.h>

#include <string>

namespace orvelle {
namespace {

struct UrlCase {
  const char* app;
  std::string title;
  std::string expected;
};

TEST(ExtractUrl, Table) {
  const UrlCase cases[] = {
      // Blank titles give nothing, whatever the application.
      {"firefox", "", ""},
      {"firefox", " \t\u3000 ", ""},
      // A URL wins in any application; closing punctuation is dropped, capitals stay.
      {"gedit", "See (https://Example.com/Path?q=1).", "https://Example.com/Path?q=1"},
      {"slack", "link HTTPS://ok.example/a;b]...;", "HTTPS://ok.example/a;b"},
      {"term", "open \"http://a.example/x\" now", "http://a.example/x"},
      {"term", "see <https://a.example/y>", "https://a.example/y"},
      // The last " - " segment as a host, lower-cased.
      {"firefox", "Pull requests - GitHub.com", "github.com"},
      {"Google-chrome", "  Inbox · Mail.Example.org  ", "mail.example.org"},
      {"brave", "News • news.example.net", "news.example.net"},
      // The browser's own name last and no dotted word: nothing.
      {"firefox", "New Tab - Mozilla Firefox", ""},
      // " - " is tried before " | ", whatever their positions.
      {"firefox", "b.example | Story - a.example", "a.example"},
      {"firefox", "Story - Brand | c.example", "c.example"},
      // Fallback to the domain pattern, which keeps "www." and stops at ":" or "/".
      {"chrome", "Home - www.Example.com - Google Chrome", "www.example.com"},
      {"chrome", "localhost.dev:8080 - Chromium", "localhost.dev"},
      {"chrome", "Docs — docs.example.io/guide", "docs.example.io"},
      // A comma right after a domain is not accepted around it.
      {"firefox", "Visit example.com, then leave - Firefox", ""},
      // Non-browsers with a dot in the title: file names and version numbers come back as hosts.
      {"gedit", "notes.txt - gedit", "notes.txt"},
      {"python3", "Python 3.14 shell", "3.14"},
      // Non-browser without a dot: nothing, even with a separator.
      {"gnome-terminal", "user@box: ~ - Terminal", ""},
      // Non-ASCII letters are no host characters...
      {"firefox", "Café — Ünïcode · exämple.com", ""},
      // ...except where lower-casing makes them ASCII (Kelvin sign to k).
      {"firefox", "Page - \u212Aelvin.org", "kelvin.org"},
      // Invalid UTF-8 is read as U+FFFD.
      {"firefox", "caf\xC3 - site.example.org", "site.example.org"},
      {"fire\xFF", "\xFF\xFE", ""},
      // White space is text::is_space's around and inside URLs and hosts: U+001C..U+001F end a
      // URL and border a host; U+180E (no white space) does neither.
      {"kitty", "see https://x.example/a\x1C b", "https://x.example/a"},
      {"kitty", "(https://x.example/\x1F)", "https://x.example/"},
      {"kitty", "https://x.example/\u180Eb c", "https://x.example/\u180Eb"},
      {"firefox", "Docs\x1Cnews.example\x1E", "news.example"},
      // Over 120 characters it is no host for the separator test, but the pattern still finds it.
      {"firefox", "x - " + std::string(60, 'A') + "." + std::string(60, 'b') + ".com",
       std::string(60, 'a') + "." + std::string(60, 'b') + ".com"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_url(c.app, c.title), c.expected) << c.app << " | " << c.title;
  }
}

TEST(ExtractDomain, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"  \u00A0", ""},
      {"https://user:pw@WWW.Example.COM:8443/path", "example.com"},
      {"git+ssh://git@GitHub.com/org/repo", "github.com"},
      {"http://a@b@host.org/", "host.org"},
      {"https://a.example?x=1", "a.example"},
      {"https://a.example#top", "a.example"},
      {"https://host:80:90/", "host"},
      {"http://[::1]:8080/x", "::1"},
      {"http://[FE80::1]/", "fe80::1"},
      {"http://[::1/x", ""},
      {"https:///path", ""},
      {"see https://a.example", ""},
      {"1http://a.example", ""},
      {"wwwhost.com", "wwwhost.com"},
      {"www.www.a.com", "www.a.com"},
      {"  Example.com/Path ", "example.com/path"},
      {"https://h\xFF.com", "h\uFFFD.com"},
  };
  for (const auto& [in, expected] : cases) EXPECT_EQ(extract_domain(in), expected) << in;
}

TEST(IsBrowser, SubstringOfLowerCasedName) {
  const std::pair<const char*, bool> cases[] = {
      {"Firefox-ESR", true},
      {"Microsoft-Edge", true},
      {"org.gnome.Search", true},
      {"zenity", true},
      {"gnome-terminal", false},
      {"", false},
      {"\xFF"
       "CHROMIUM",
       true},
  };
  for (const auto& [app, expected] : cases) EXPECT_EQ(is_browser(app), expected) << app;
}

TEST(LooksLikeHost, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"  GitHub.com ", true},
      {"a.b", true},
      {"ab", false},
      {"abc", false},
      {"a b.com", false},
      {"exa_mple.com", false},
      {"\u212Aa.com", true},
      {"ex\u00E4mple.com", false},
      {std::string(116, 'a') + ".com", true},
      {std::string(117, 'a') + ".com", false},
  };
  for (const auto& [t, expected] : cases) EXPECT_EQ(_looks_like_host(t), expected) << t;
}

}  // namespace
}  // namespace orvelle
