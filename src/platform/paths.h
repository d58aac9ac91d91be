// Where the running program lives, for files shipped beside it.
#pragma once

#include <optional>
#include <string>

namespace orvelle {

// Directory of the running executable, symbolic links resolved (any build); empty if unknown.
std::string executable_dir();
// Directory of the running executable in a packaged build; absent in a development build, whose
// executable sits in a build tree rather than beside its shipped files.
std::optional<std::string> install_dir();

}  // namespace orvelle
