// The process environment as UTF-8 text on every system (Windows keeps it as UTF-16; its narrow
// C functions would pass it through the ANSI code page).
//
// Threads: like the C library's environment, not synchronised with other writers; change it only
// while no other thread reads it.
#pragma once

#include <optional>
#include <string>

namespace orvelle {

// The value of `name`, possibly empty; absent when it is not set.
std::optional<std::string> get_env(const std::string& name);
// Sets `name` to `value`, replacing any value it had. False when the system refuses. Windows has
// no empty variables: there an empty value removes the variable.
bool set_env(const std::string& name, const std::string& value);
// Removes `name`; nothing happens when it is not set.
void unset_env(const std::string& name);

}  // namespace orvelle
