// What `--version` prints: the program's version and, in a build from a git checkout, the commit
// it was built from.
#pragma once

#include <string>

namespace orvelle {

// "orvelle-agent 0.1.0", or "orvelle-agent 0.1.0 (abc1234)" from a checkout ("abc1234-dirty"
// with uncommitted changes to tracked files).
std::string version_text();

}  // namespace orvelle
