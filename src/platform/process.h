// Child processes without a shell. Every child is reaped; no descriptor leaks into it or stays open.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvelle::process {

// Runs argv[0] (searched on PATH) with its arguments, standard output captured, standard error
// discarded, standard input from /dev/null. Waits at most `timeout_s`; a child still running then
// is killed and reaped. Absent when it cannot start, times out or exits with a status other than
// 0; otherwise its whole standard output (sanitised to valid UTF-8), possibly empty.
std::optional<std::string> run(const std::vector<std::string>& argv, double timeout_s = 1.0);

// Like run() but the exit status plays no part: whatever was printed is returned; absent only
// when the program cannot start or times out.
std::optional<std::string> run_any_status(const std::vector<std::string>& argv,
                                          double timeout_s = 1.0);

// True when an executable file of that name is found in a directory of PATH.
bool have(const std::string& program);

// Starts argv without a shell and does not wait for it: its output goes to /dev/null, its standard
// input is inherited, and it is reaped in the background without blocking anyone. False when it
// cannot be started at all (not found, not permitted).
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace orvelle::process
