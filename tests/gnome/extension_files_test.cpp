// The two forms of the GNOME Shell extension (GNOME 43-44 with legacy imports, GNOME 45 and later
// with ES modules) as files: the focus-following core they share is the same text in both, their
// metadata names the same uuid for their own shell versions, and node (when installed) parses
// each as the kind of script GNOME Shell loads it as. Only the first form can run here; this is
// what keeps the second from drifting away from it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "support/wayland_desktop.h"

namespace orvelle::testing {
namespace {

const std::string kUuid = "orvelle-focus@orvelle.example";

std::filesystem::path extension_root() {
  return std::filesystem::path(ORVELLE_SOURCE_DIR) / "gnome-extension";
}

struct Form {
  std::filesystem::path dir;
  std::vector<std::string> shell_versions;
  std::string node_suffix;  // how node is told the kind of script: ES module or plain script
};

std::vector<Form> forms() {
  return {{extension_root() / kUuid, {"43", "44"}, ".cjs"},
          {extension_root() / "45" / kUuid, {"45", "46", "47", "48"}, ".mjs"}};
}

// The text between the core markers (the marker lines included); "" without both.
std::string focus_core(const std::string& source) {
  const std::string begin = "// ---- focus core begin\n", end = "// ---- focus core end\n";
  const size_t from = source.find(begin), to = source.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  return source.substr(from, to + end.size() - from);
}

TEST(GnomeExtensionFiles, BothFormsShareOneCore) {
  const std::string legacy = focus_core(read_file(forms()[0].dir / "extension.js"));
  const std::string modules = focus_core(read_file(forms()[1].dir / "extension.js"));
  ASSERT_NE(legacy.find("class FocusService"), std::string::npos) << legacy;
  EXPECT_EQ(legacy, modules);
}

TEST(GnomeExtensionFiles, MetadataAndSyntaxOfEachForm) {
  for (const Form& form : forms()) {
    SCOPED_TRACE(form.dir.string());
    EXPECT_EQ(form.dir.filename(), kUuid);
    const auto meta = nlohmann::json::parse(read_file(form.dir / "metadata.json"), nullptr, false);
    ASSERT_TRUE(meta.is_object());
    EXPECT_EQ(meta.value("uuid", ""), kUuid);
    EXPECT_EQ(meta.value("shell-version", std::vector<std::string>{}), form.shell_versions);
    EXPECT_FALSE(meta.value("name", "").empty());
    EXPECT_FALSE(meta.value("description", "").empty());

    if (!program_installed("node")) continue;
    // node knows an ES module or a script by the file's suffix; the legacy form is a plain
    // script (its `imports` is the shell's, unknown to node, but only the syntax is checked).
    TempDir dir("orvelle-extension-check");
    const auto copy = dir / ("extension" + form.node_suffix);
    std::filesystem::copy_file(form.dir / "extension.js", copy);
    ChildProcess node({"node", "--check", copy.string()}, dir / "node.log");
    EXPECT_EQ(node.wait(), 0) << read_file(dir / "node.log");
  }
}

}  // namespace
}  // namespace orvelle::testing
