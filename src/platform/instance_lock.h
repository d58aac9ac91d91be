// One running instance per user: an exclusive lock on a file that the process holds until it
// ends, when the system lets it go by itself (a crash included).
#pragma once

#include <optional>
#include <string>

namespace orvelle {

// Locks `path` for the rest of the life of the process. The file is created owner-only (0600)
// and, once the lock is ours, holds our process id (a failed attempt leaves the holder's). Returns
// false when another process holds the lock; throws std::system_error ("cannot open {path}",
// "cannot lock {path}") for any other failure. Called again after a success, it locks a second file
// descriptor and so reports the lock as held.
bool acquire_instance_lock(const std::string& path);

// The process id of the process that holds the lock on `path` (from the file, or from the system
// when a refused start has emptied it), or nothing when no process holds it.
std::optional<long> instance_lock_holder(const std::string& path);

}  // namespace orvelle
