// The plugin loader with real shared objects: what a usable plugin gives, and the reason kept for
// each way a plugin can be unusable, down to what its users (screen capture, the Tk sign-in) do
// with it.
#include <elf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/plugin.h"
#include "platform/screenshot.h"
#include "plugin/test_plugin_abi.h"
#include "plugin_abi/capture.h"
#include "support/test_util.h"
#include "ui/login_ui.h"

namespace orvelle {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

Plugin load_test_plugin(const std::string& name, const char* entry = ORVELLE_TEST_PLUGIN_ENTRY,
                        std::uint32_t abi = ORVELLE_TEST_PLUGIN_ABI) {
  return Plugin::load(name, entry, abi, sizeof(OrvelleTestPlugin));
}

TEST(Plugin, LoadsFromThePluginDirectoryAndMovesWithItsTable) {
  ScopedEnv dir("ORVELLE_PLUGIN_DIR", ORVELLE_TEST_PLUGIN_DIR);
  EXPECT_EQ(plugin_dir(), ORVELLE_TEST_PLUGIN_DIR);
  Plugin plugin = load_test_plugin("test_good");
  ASSERT_TRUE(plugin) << plugin.error();
  EXPECT_EQ(plugin.error(), "");
  EXPECT_EQ(plugin.name(), "test_good");
  EXPECT_EQ(plugin.table<OrvelleTestPlugin>()->answer(), 42);

  Plugin moved = std::move(plugin);
  EXPECT_FALSE(plugin);  // NOLINT(bugprone-use-after-move): the moved-from handle is empty
  EXPECT_EQ(plugin.table<OrvelleTestPlugin>(), nullptr);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved.table<OrvelleTestPlugin>()->answer(), 42);
}

// The registry says whether a library is in the process already (under any entry), without
// loading it: what decides where the countdown overlay is shown.
TEST(Plugin, TheRegistryTellsWhetherALibraryIsLoaded) {
  ScopedEnv dir("ORVELLE_PLUGIN_DIR", ORVELLE_TEST_PLUGIN_DIR);
  EXPECT_FALSE(shared_plugin_loaded("test_good"));
  EXPECT_FALSE(shared_plugin_loaded("test_good"));  // asking loads nothing
  std::string error;
  EXPECT_EQ(shared_plugin("test_good", "no_such_entry", ORVELLE_TEST_PLUGIN_ABI,
                          sizeof(OrvelleTestPlugin), &error),
            nullptr);
  EXPECT_FALSE(shared_plugin_loaded("test_good"));  // a failed load is not kept
  ASSERT_NE(shared_plugin<OrvelleTestPlugin>("test_good", ORVELLE_TEST_PLUGIN_ENTRY,
                                             ORVELLE_TEST_PLUGIN_ABI, &error),
            nullptr)
      << error;
  EXPECT_TRUE(shared_plugin_loaded("test_good"));
  EXPECT_FALSE(shared_plugin_loaded("test_good_other"));
  ScopedEnv other("ORVELLE_PLUGIN_DIR", "/nonexistent/orvelle-plugins");
  EXPECT_FALSE(shared_plugin_loaded("test_good"));  // told apart by file
}

TEST(Plugin, WithoutTheVariableLooksBesideTheExecutable) {
  ScopedEnv dir("ORVELLE_PLUGIN_DIR", std::nullopt);
  EXPECT_EQ(plugin_dir(), std::string(ORVELLE_BINARY_DIR) + "/lib/orvelle");
}

TEST(Plugin, AnUnusablePluginSaysWhy) {
  ScopedEnv dir("ORVELLE_PLUGIN_DIR", ORVELLE_TEST_PLUGIN_DIR);
  const std::string path = std::string(ORVELLE_TEST_PLUGIN_DIR) + "/liborvelle-";
  const struct {
    const char* name;
    const char* entry;
    std::uint32_t abi;
    std::string error;  // the whole text
  } cases[] = {
      // dlopen's own message, path included.
      {"absent", ORVELLE_TEST_PLUGIN_ENTRY, ORVELLE_TEST_PLUGIN_ABI,
       path + "absent.so: cannot open shared object file: No such file or directory"},
      {"test_good", "orvelle_other_entry", ORVELLE_TEST_PLUGIN_ABI,
       path + "test_good.so: undefined symbol: orvelle_other_entry"},
      {"test_good", ORVELLE_TEST_PLUGIN_ENTRY, 8,
       "plugin test_good has interface version 7, this agent needs 8"},
      {"test_short", ORVELLE_TEST_PLUGIN_ENTRY, ORVELLE_TEST_PLUGIN_ABI,
       "plugin test_short has an incomplete interface"},
      // The plugin's own availability message, as it gave it.
      {"test_unavailable", ORVELLE_TEST_PLUGIN_ENTRY, ORVELLE_TEST_PLUGIN_ABI,
       "the test toolkit finds no screen here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Plugin plugin = load_test_plugin(c.name, c.entry, c.abi);
    EXPECT_FALSE(plugin);
    EXPECT_EQ(plugin.table<OrvelleTestPlugin>(), nullptr);
    EXPECT_EQ(plugin.error(), c.error);
  }
}

// A screen-grab plugin built for the first interface version: no screenshot, and the loader names
// the mismatch.
TEST(Plugin, CaptureRefusesAnOldScreenGrabPlugin) {
  ScopedEnv dir("ORVELLE_PLUGIN_DIR", ORVELLE_OLD_CAPTURE_DIR);
  EXPECT_FALSE(capture_jpeg());
  const Plugin plugin = Plugin::load("capture_x11", ORVELLE_CAPTURE_ENTRY, ORVELLE_CAPTURE_ABI,
                                     sizeof(OrvelleCaptureApi));
  EXPECT_FALSE(plugin);
  EXPECT_EQ(plugin.error(), "plugin capture_x11 has interface version 1, this agent needs 2");
}

// The Tk sign-in says why it is unavailable in the loader's words and lets the next front end
// take over.
TEST(Plugin, TkLoginPrintsTheLoadersReason) {
  TempDir empty;
  const struct {
    std::string dir;
    std::string reason;
  } cases[] = {
      {empty.str(), empty.str() +
                        "/liborvelle-tk_login.so: cannot open shared object file: No such file or "
                        "directory"},
      {ORVELLE_TK_LOGIN_DIR, "the test toolkit finds no screen here"},
  };
  for (const auto& c : cases) {
    ScopedEnv dir("ORVELLE_PLUGIN_DIR", c.dir);
    std::ostringstream out;
    std::streambuf* old = std::cout.rdbuf(out.rdbuf());
    AgentConfig cfg;
    const bool signed_in = _tk_login(cfg, {});
    std::cout.rdbuf(old);
    EXPECT_FALSE(signed_in);
    EXPECT_EQ(out.str(), "[orvelle] Tk login unavailable (PluginError: " + c.reason + ")\n");
  }
}

// Whether an ELF shared object has a thread-local storage segment; nullopt when it cannot be read.
std::optional<bool> has_tls_segment(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr header{};
  if (!in.read(reinterpret_cast<char*>(&header), sizeof header) ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr))
    return std::nullopt;
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  in.seekg(static_cast<std::streamoff>(header.e_phoff));
  if (!in.read(reinterpret_cast<char*>(segments.data()),
               static_cast<std::streamsize>(segments.size() * sizeof(Elf64_Phdr))))
    return std::nullopt;
  for (const Elf64_Phdr& segment : segments)
    if (segment.p_type == PT_TLS) return true;
  return false;
}

// A plugin's thread_local variables would live in blocks that glibc allocates with malloc, one
// for each thread that uses them, the main thread included; GCC 12's LeakSanitizer can misread
// such a block at exit and crash the agent's exit (see src/plugins/gtk_ui/gtk_host.h).
TEST(Plugin, NoRealPluginKeepsThreadLocalStorage) {
  const std::filesystem::path dir = std::string(ORVELLE_BINARY_DIR) + "/lib/orvelle";
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("liborvelle-", 0) != 0 || entry.path().extension() != ".so") continue;
    const std::optional<bool> tls = has_tls_segment(entry.path());
    ASSERT_TRUE(tls.has_value()) << "cannot read " << entry.path();
    EXPECT_FALSE(*tls) << name << " has thread-local storage";
    ++checked;
  }
  EXPECT_GT(checked, 0) << "no plugin in " << dir;
}

}  // namespace
}  // namespace orvelle
