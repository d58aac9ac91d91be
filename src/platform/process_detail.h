// The system's share of the child-process runner (platform/process.h): starting a program with
// its output captured, under a time limit. One source per system: process_posix.cpp and
// process_win.cpp. Internal to the runner.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvelle::process::detail {

struct Captured {
  std::string out;         // standard output as written, at most MAX_OUTPUT bytes
  bool exited_ok = false;  // exited by itself with status 0
};

// Absent when the program cannot be found or started, or when it is still running after
// `timeout_s` (it has then been killed, with whatever it started, and waited for). `on_output`,
// when given, is handed every piece of standard output as soon as it has been read, on the calling
// thread, before the run ends.
std::optional<Captured> run_captured(const std::vector<std::string>& argv, double timeout_s,
                                     const std::function<void(std::string_view)>& on_output = {});

}  // namespace orvelle::process::detail
