#include "core/userdirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <unistd.h>

namespace orvelle::userdirs {
namespace {

namespace fs = std::filesystem;

using Vars = std::map<std::string, std::string>;

Env make_env(std::string system, Vars vars, std::string account_home = "/acct") {
  Env env;
  env.system = std::move(system);
  env.getenv = [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.account_home = [account_home] { return account_home; };
  env.user_home = [](const std::string& user) -> std::optional<std::string> {
    if (user == "alice") return "/home/alice";
    return std::nullopt;
  };
  return env;
}

struct DirCase {
  const char* system;
  Vars vars;
  const char* app;
  const char* data;
  const char* config;
  const char* log;
};

TEST(UserDirs, DirectoriesPerSystem) {
  const Vars win_home{{"USERPROFILE", "C:\\Users\\a"}};
  const Vars win_full{
      {"USERPROFILE", "C:\\Users\\a"}, {"LOCALAPPDATA", "D:\\Local"}, {"APPDATA", "D:\\Roam"}};
  const DirCase cases[] = {
      // Windows: fallbacks under the profile, empty variables count as unset, names mapped; the
      // log stays on this machine, beside the buffer.
      {"Windows", win_home, "orvelle", "C:\\Users\\a\\AppData\\Local\\orvelle",
       "C:\\Users\\a\\AppData\\Roaming\\orvelle", "C:\\Users\\a\\AppData\\Local\\orvelle"},
      {"Windows",
       {{"USERPROFILE", "C:\\Users\\a"}, {"LOCALAPPDATA", ""}, {"APPDATA", ""}},
       "orvelle",
       "C:\\Users\\a\\AppData\\Local\\orvelle",
       "C:\\Users\\a\\AppData\\Roaming\\orvelle",
       "C:\\Users\\a\\AppData\\Local\\orvelle"},
      {"Windows", win_full, "quillmoor", "D:\\Local\\orvelle", "D:\\Roam\\orvelle",
       "D:\\Local\\orvelle"},
      {"Windows", win_full, "quillmoor-server", "D:\\Local\\orvelle-Server",
       "D:\\Roam\\quillmoor-server", "D:\\Local\\orvelle-Server"},
      {"Windows", win_full, "other", "D:\\Local\\other", "D:\\Roam\\other", "D:\\Local\\other"},
      {"Windows",
       {{"HOMEDRIVE", "E:"}, {"HOMEPATH", "\\Users\\b"}},
       "orvelle",
       "E:\\Users\\b\\AppData\\Local\\orvelle",
       "E:\\Users\\b\\AppData\\Roaming\\orvelle",
       "E:\\Users\\b\\AppData\\Local\\orvelle"},
      // Windows ignores the XDG variables.
      {"Windows",
       {{"USERPROFILE", "C:\\Users\\a"}, {"XDG_STATE_HOME", "C:\\state"}},
       "orvelle",
       "C:\\Users\\a\\AppData\\Local\\orvelle",
       "C:\\Users\\a\\AppData\\Roaming\\orvelle",
       "C:\\Users\\a\\AppData\\Local\\orvelle"},
      // macOS: one directory for settings and data, no name mapping; logs where Console.app
      // looks, whatever XDG says.
      {"Darwin",
       {{"HOME", "/Users/m"}},
       "orvelle",
       "/Users/m/Library/Application Support/orvelle",
       "/Users/m/Library/Application Support/orvelle",
       "/Users/m/Library/Logs/orvelle"},
      {"Darwin",
       {{"HOME", "/Users/m"}, {"XDG_STATE_HOME", "/x/s"}},
       "quillmoor",
       "/Users/m/Library/Application Support/quillmoor",
       "/Users/m/Library/Application Support/quillmoor",
       "/Users/m/Library/Logs/quillmoor"},
      // Linux: XDG when set and non-empty (a relative value kept as it is), else under home.
      {"Linux",
       {{"HOME", "/home/u"}},
       "orvelle",
       "/home/u/.local/share/orvelle",
       "/home/u/.config/orvelle",
       "/home/u/.local/state/orvelle"},
      {"Linux",
       {{"HOME", "/home/u"}},
       "quillmoor",
       "/home/u/.local/share/quillmoor",
       "/home/u/.config/quillmoor",
       "/home/u/.local/state/quillmoor"},
      {"Linux",
       {{"HOME", "/home/u"},
        {"XDG_DATA_HOME", ""},
        {"XDG_CONFIG_HOME", ""},
        {"XDG_STATE_HOME", ""}},
       "orvelle",
       "/home/u/.local/share/orvelle",
       "/home/u/.config/orvelle",
       "/home/u/.local/state/orvelle"},
      {"Linux",
       {{"HOME", "/home/u"},
        {"XDG_DATA_HOME", "rel/d"},
        {"XDG_CONFIG_HOME", "/x/c"},
        {"XDG_STATE_HOME", "/x/s/"}},
       "orvelle",
       "rel/d/orvelle",
       "/x/c/orvelle",
       "/x/s/orvelle"},
      // No HOME: the account database.
      {"Linux",
       {},
       "orvelle",
       "/acct/.local/share/orvelle",
       "/acct/.config/orvelle",
       "/acct/.local/state/orvelle"},
      {"FreeBSD",
       {{"HOME", "/usr/home/f"}, {"XDG_STATE_HOME", "/var/s"}},
       "orvelle",
       "/usr/home/f/.local/share/orvelle",
       "/usr/home/f/.config/orvelle",
       "/var/s/orvelle"},
  };
  for (const auto& c : cases) {
    const Env env = make_env(c.system, c.vars);
    SCOPED_TRACE(std::string(c.system) + " " + c.app);
    EXPECT_EQ(data_dir(c.app, env), c.data);
    EXPECT_EQ(config_dir(c.app, env), c.config);
    EXPECT_EQ(log_dir(c.app, env), c.log);
  }
}

TEST(UserDirs, HomeWithoutAnySource) {
  EXPECT_EQ(home_dir(make_env("Linux", {}, "")), "/");
  EXPECT_EQ(home_dir(make_env("Linux", {{"HOME", "/h"}})), "/h");
}

TEST(UserDirs, ExpandPath) {
  const Env posix = make_env("Linux", {{"HOME", "/home/u"}, {"USER", "u"}, {"EMPTY", ""}});
  const Env win = make_env("Windows", {{"USERPROFILE", "C:\\Users\\a"}, {"APPDATA", "C:\\R"}});
  const struct {
    const Env* env;
    const char* in;
    const char* out;
  } cases[] = {
      {&posix, "~/data/$USER/x.db", "/home/u/data/u/x.db"},
      {&posix, "~", "/home/u"},
      {&posix, "${USER}-$NOPE-${NOPE}/$EMPTY.", "u-$NOPE-${NOPE}/."},
      {&posix, "~alice/f", "/home/alice/f"},
      {&posix, "~nobody_here/f", "~nobody_here/f"},
      {&posix, "a/~/b", "a/~/b"},
      {&posix, "$ $1x %USER% ${}", "$ $1x %USER% ${}"},
      {&posix, "relative/./p", "relative/./p"},
      {&win, "%APPDATA%\\orvelle", "C:\\R\\orvelle"},
      {&win, "%NOPE%\\%APPDATA%", "%NOPE%\\C:\\R"},
      {&win, "~\\x", "C:\\Users\\a\\x"},
      {&win, "$APPDATA/x", "C:\\R/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(expand_path(c.in, *c.env), c.out);
  }
}

TEST(UserDirs, SqliteUri) {
#ifdef _WIN32
  // A drive-letter path, with forward slashes after the three of the scheme.
  const Env env = make_env("Windows", {{"USERPROFILE", "C:\\Users\\u"}});
  EXPECT_EQ(sqlite_uri("C:\\tmp\\a.db", env), "sqlite:///C:/tmp/a.db");
  EXPECT_EQ(sqlite_uri("C:\\tmp\\x\\..\\a.db", env), "sqlite:///C:/tmp/a.db");
#else
  const Env env = make_env("Linux", {{"HOME", "/home/u"}});
  EXPECT_EQ(sqlite_uri("/tmp/a.db", env), "sqlite:////tmp/a.db");
  EXPECT_EQ(sqlite_uri("/tmp/x/../a.db", env), "sqlite:////tmp/a.db");
#endif

  // Relative to the current directory, with symbolic links resolved (where the system lets
  // anyone make one: Windows wants a privilege for it).
  const fs::path tmp = fs::canonical(fs::temp_directory_path());
  const fs::path dir = tmp / ("orvelle-uri-" + std::to_string(::getpid()));
  struct Cleanup {
    fs::path dir, cwd = fs::current_path();
    ~Cleanup() {
      fs::current_path(cwd);
      fs::remove_all(dir);
    }
  } cleanup{dir};
  fs::create_directories(dir / "real");
#ifdef _WIN32
  const fs::path link = dir / "real";
#else
  const fs::path link = dir / "link";
  fs::create_directory_symlink(dir / "real", link);
#endif
  EXPECT_EQ(sqlite_uri((link / "b.db").string(), env),
            "sqlite:///" + (dir / "real" / "b.db").generic_string());
  fs::current_path(dir);
  EXPECT_EQ(sqlite_uri((fs::path(".") / link.filename() / "c.db").string(), env),
            "sqlite:///" + (dir / "real" / "c.db").generic_string());
}

TEST(UserDirs, ProcessFacts) {
#ifdef _WIN32
  EXPECT_EQ(system_name(), "Windows");
#else
  EXPECT_EQ(system_name(), "Linux");
#endif
  EXPECT_FALSE(home_dir().empty());
}

}  // namespace
}  // namespace orvelle::userdirs
