// Child processes without a shell. Every child is reaped; no descriptor leaks into it or stays
// open.
//
// Thread safety: every function may be called from any thread; none keeps state between calls.
// Children are always waited for by their own pid (never waitpid(-1)), and no SIGCHLD handler is
// installed, so this coexists with other code that starts children of its own. On Windows a child
// runs in a job object of its own, which a time-out ends together with everything it started, and
// programs are looked up on PATH as .exe or .com files (batch files would need a shell).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvelle::process {

// Output beyond this many bytes is read and thrown away, so that a runaway tool cannot exhaust
// memory within its time-out.
inline constexpr std::size_t MAX_OUTPUT = 4 * 1024 * 1024;

// Runs argv[0] (searched on PATH) with its arguments, standard output captured, standard error
// discarded, standard input from /dev/null. Waits at most `timeout_s`; a child still running then
// is killed together with its process group and reaped. Absent when it cannot start, times out or
// exits with a status other than 0 (a death by signal included); otherwise its whole standard
// output (sanitised to valid UTF-8), possibly empty. Once the child itself has exited, output still
// held back by a grandchild that keeps the pipe open is not waited for.
std::optional<std::string> run(const std::vector<std::string>& argv, double timeout_s = 1.0);

// Like run() but standard output comes back as the bytes the program wrote, not sanitised: for
// output in an encoding of its own, which the caller decodes (and makes valid UTF-8) itself.
std::optional<std::string> run_bytes(const std::vector<std::string>& argv, double timeout_s = 1.0);

// Like run() but the exit status plays no part: whatever was printed is returned; absent only
// when the program cannot start or times out.
std::optional<std::string> run_any_status(const std::vector<std::string>& argv,
                                          double timeout_s = 1.0);

// Like run_any_status() but standard output is handed over line by line while the program runs:
// on_line gets each line (sanitised, without its '\n') on the calling thread as soon as it has
// been read; a last line without '\n' comes when the program ends. True when it exited with
// status 0, false for any other status; absent when it cannot start or times out.
std::optional<bool> run_lines(const std::vector<std::string>& argv,
                              const std::function<void(const std::string&)>& on_line,
                              double timeout_s = 1.0);

// True when an executable regular file of that name is found in a directory of PATH (a name with
// a "/" is checked as it is). PATH is read again on every call.
bool have(const std::string& program);

// The path that run() and spawn_detached() would start for `program`, or absent.
std::optional<std::string> find_program(const std::string& program);

// Starts argv without a shell and does not wait for it: its output goes to /dev/null, its standard
// input is inherited, and it is reaped in the background without blocking anyone. False when it
// cannot be started at all (not found, not permitted).
bool spawn_detached(const std::vector<std::string>& argv);

// The command line that hands `argv` to a Windows program unchanged, quoted as the Microsoft C
// runtime (and CommandLineToArgvW) split it again: argv[0] in quotes, every other argument as it
// is when it has no blank or quote, else in quotes with backslashes and quotes escaped. Pure text,
// the same on every system.
std::string windows_command_line(const std::vector<std::string>& argv);

}  // namespace orvelle::process
