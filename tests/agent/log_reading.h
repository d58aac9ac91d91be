// Reading a log file as a test checks it: its lines without their time stamps, and the
// permission bits of what the log made.
#pragma once

#include "support/test_util.h"

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace orvelle::testing {

// The lines of a log file with the date and time taken off the front. A line without them is
// kept with "NO TIME STAMP: " before it, so that a comparison shows it.
inline std::vector<std::string> logged_lines(const std::filesystem::path& file) {
  static const std::regex stamped(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} [+-]\d{2}:\d{2} (.*)$)");
  std::vector<std::string> out;
  std::istringstream in(read_file(file));
  std::smatch m;
  for (std::string line; std::getline(in, line);)
    out.push_back(std::regex_match(line, m, stamped) ? m[1].str() : "NO TIME STAMP: " + line);
  return out;
}

inline unsigned mode_bits(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace orvelle::testing
