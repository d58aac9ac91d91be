// Per-sample cost of website inference and classification over realistic window titles.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "core/category_rules.h"
#include "core/monitor.h"

namespace orvelle {
namespace {

struct Sample {
  std::string app, title;
};

std::vector<Sample> corpus() {
  const std::vector<std::pair<std::string, std::string>> browsers = {
      {"firefox", "Mozilla Firefox"},
      {"Google-chrome", "Google Chrome"},
      {"chromium", "Chromium"},
      {"brave-browser", "Brave"},
      {"microsoft-edge", "Microsoft Edge"},
      {"vivaldi-stable", "Vivaldi"},
      {"opera", "Opera"},
  };
  const std::vector<std::pair<std::string, std::string>> pages = {
      {"Pull requests · octo/widgets", "github.com"},
      {"Fix flaky login test (#482) · Merge requests", "gitlab.com"},
      {"c++ - Why is std::string_view faster? - Stack Overflow", "stackoverflow.com"},
      {"Quarterly planning", "docs.google.com"},
      {"My Drive", "drive.google.com"},
      {"Never Gonna Give You Up (Official Video)", "www.youtube.com"},
      {"Home", "x.com"},
      {"r/cpp - Modules in 2024", "www.reddit.com"},
      {"Stranger Things | Netflix", "netflix.com"},
      {"Sprint board - Jira", "acme.atlassian.net"},
      {"Design system – Figma", "figma.com"},
      {"Weather forecast for Berlin", "wetter.example.de"},
      {"Latest news, sport and opinion", "theguardian.com"},
      {"Amazon.de: Günstige Preise für Elektronik", "amazon.de"},
      {"東京の天気 - Google 検索", "google.co.jp"},
      {"Википедия — свободная энциклопедия", "ru.wikipedia.org"},
      {"Résumé — Éditeur en ligne", "cv.example.fr"},
      {"Team standup notes", "notion.so"},
      {"ChatGPT", "chatgpt.com"},
      {"New Tab", ""},
      {"Inbox (3) - alice@example.com - Mail", "mail.example.com"},
      {"Twitch", "twitch.tv"},
      {"Pricing · Linear", "linear.app"},
      {"localhost:3000 dev server", "localhost"},
      {"🎵 Lo-fi beats to relax/study to", "music.example.net"},
  };
  const std::vector<std::pair<std::string, std::string>> editors = {
      {"code", "Visual Studio Code"},      {"gedit", "gedit"},
      {"jetbrains-idea", "IntelliJ IDEA"}, {"emacs", "GNU Emacs"},
      {"sublime_text", "Sublime Text"},    {"nvim-qt", "Neovim"},
  };
  const std::vector<std::string> files = {
      "main.cpp",  "README.md",  "CMakeLists.txt", "category_rules.cpp",    "config.toml",
      "index.tsx", "Makefile",   "schema.sql",     "notes — brouillon.txt", "données.csv",
      "app.py",    "Dockerfile",
  };
  const std::vector<std::pair<std::string, std::string>> others = {
      {"thunderbird", "Inbox - Mozilla Thunderbird"},
      {"steam", "Steam"},
      {"nautilus", "Downloads"},
      {"spotify", "Spotify Premium"},
      {"unknown", ""},
      {"obsidian", "Daily note 2024-05-01 - Vault - Obsidian"},
      {"zoom", "Zoom Meeting"},
  };

  const std::vector<std::string> terminals = {
      "gnome-terminal-server", "konsole", "alacritty", "kitty", "xterm", "tilix"};
  const std::vector<std::string> commands = {"alice@workstation: ~/src/orvelle",
                                             "make -j8",
                                             "htop",
                                             "ssh build@ci.example.org",
                                             "vim ~/.bashrc",
                                             "docker compose up",
                                             "python3 manage.py runserver",
                                             "git log --oneline",
                                             "kubectl get pods -n prod",
                                             "~ — zsh"};
  const std::vector<std::string> chats = {"slack", "discord", "teams-for-linux", "telegram-desktop",
                                          "element"};
  const std::vector<std::string> channels = {"#general | Acme Corp",
                                             "#off-topic | Gaming Friends",
                                             "Standup call",
                                             "Привет! Как дела?",
                                             "Direct message - bob",
                                             "#release-2.4 (3 new)",
                                             "Ünterhaltung mit Jürgen",
                                             "🎉 party"};
  const std::vector<std::pair<std::string, std::string>> office = {
      {"soffice", "LibreOffice Calc"},
      {"soffice", "LibreOffice Writer"},
      {"evince", "Document Viewer"},
      {"okular", "Okular"}};
  const std::vector<std::string> documents = {
      "Budget 2024.ods", "Angebot_Müller.docx", "annual-report.pdf", "Untitled 1",
      "会議メモ.odt",    "slides-final-v3.odp", "invoice #1043.pdf", "Roadmap"};

  std::vector<Sample> out;
  for (const auto& t : terminals)
    for (const auto& c : commands) out.push_back({t, c});
  for (const auto& c : chats)
    for (const auto& ch : channels) out.push_back({c, ch + " - " + c});
  for (const auto& [app, brand] : office)
    for (const auto& d : documents) out.push_back({app, d + " - " + brand});
  for (const auto& [app, brand] : browsers) {
    for (const auto& [page, site] : pages) {
      out.push_back({app, page + " - " + brand});
      if (!site.empty()) {
        out.push_back({app, page + " - " + site + " - " + brand});
        out.push_back({app, page + " | " + site});
        out.push_back({app, "https://" + site + "/path?q=1 - " + brand});
      }
    }
  }
  for (const auto& [app, brand] : editors) {
    for (const auto& file : files) {
      out.push_back({app, file + " - orvelle - " + brand});
      out.push_back({app, "● " + file + " — " + brand});
      out.push_back({app, file + " (Working Tree) - widgets - " + brand});
    }
  }
  for (const auto& [app, title] : others) out.push_back({app, title});
  return out;
}

const std::vector<Sample>& samples() {
  static const std::vector<Sample> s = corpus();
  return s;
}

// One sample per iteration, cycling through the corpus, so the time is the time per sample.
void BM_ExtractUrlAndCategorize(benchmark::State& state) {
  const auto& s = samples();
  auto rules = merge_rules();
  size_t i = 0;
  for (auto _ : state) {
    const Sample& x = s[i];
    std::string url = extract_url(x.app, x.title);
    benchmark::DoNotOptimize(categorize(*rules, x.app, x.title, url));
    i = i + 1 == s.size() ? 0 : i + 1;
  }
  state.counters["corpus"] = static_cast<double>(s.size());
}
BENCHMARK(BM_ExtractUrlAndCategorize);

void BM_ExtractUrl(benchmark::State& state) {
  const auto& s = samples();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(extract_url(s[i].app, s[i].title));
    i = i + 1 == s.size() ? 0 : i + 1;
  }
}
BENCHMARK(BM_ExtractUrl);

}  // namespace
}  // namespace orvelle

BENCHMARK_MAIN();
