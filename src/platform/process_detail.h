// The system's share of the child-process runner (platform/process.h): starting a program with
// its output captured, under a time limit. One source per system: process_posix.cpp and
// process_win.cpp. Internal to the runner.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvelle::process::detail {

struct Captured {
  std::string out;         // standard output as written, at most MAX_OUTPUT bytes
  bool exited_ok = false;  // exited by itself with status 0
};

// Absent when the program cannot be found or started, or when it is still running after
// `timeout_s` (it has then been killed, with whatever it started, and waited for).
std::optional<Captured> run_captured(const std::vector<std::string>& argv, double timeout_s);

}  // namespace orvelle::process::detail
