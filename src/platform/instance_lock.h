// One running instance per user: an exclusive lock on a file that the process holds until it
// ends, when the system lets it go by itself (a crash included).
#pragma once

#include <string>

namespace orvelle {

// Locks `path` for the rest of the life of the process. The file is created owner-only (0600)
// and emptied before the attempt, then holds our process id once the lock is ours. Returns false
// when another process holds the lock; throws std::system_error ("cannot open {path}", "cannot
// lock {path}") for any other failure. Called again after a success, it locks a second file
// descriptor and so reports the lock as held.
bool acquire_instance_lock(const std::string& path);

}  // namespace orvelle
