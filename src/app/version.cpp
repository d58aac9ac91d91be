#include "app/version.h"

// Generated at every build (cmake/version.cmake); only this file depends on it, so a new commit
// recompiles nothing else.
#include "build_version.h"

namespace orvelle {

std::string version_text() {
  const std::string commit = ORVELLE_COMMIT;
  return std::string("orvelle-agent ") + ORVELLE_VERSION +
         (commit.empty() ? "" : " (" + commit + ")");
}

}  // namespace orvelle
