// The child-process runner's shared part: what the callers get from a captured run. The starting
// and waiting are in process_posix.cpp and process_win.cpp.
#include "platform/process.h"

#include <utility>

#include "core/text.h"
#include "platform/process_detail.h"

namespace orvelle::process {

std::optional<std::string> run_bytes(const std::vector<std::string>& argv, double timeout_s) {
  auto res = detail::run_captured(argv, timeout_s);
  if (!res || !res->exited_ok) return std::nullopt;
  return std::move(res->out);
}

std::optional<std::string> run(const std::vector<std::string>& argv, double timeout_s) {
  auto out = run_bytes(argv, timeout_s);
  if (!out) return std::nullopt;
  return text::sanitize_utf8(*out);
}

std::optional<std::string> run_any_status(const std::vector<std::string>& argv, double timeout_s) {
  auto res = detail::run_captured(argv, timeout_s);
  if (!res) return std::nullopt;
  return text::sanitize_utf8(res->out);
}

std::optional<bool> run_lines(const std::vector<std::string>& argv,
                              const std::function<void(const std::string&)>& on_line,
                              double timeout_s) {
  std::string partial;
  auto res = detail::run_captured(argv, timeout_s, [&](std::string_view piece) {
    for (;;) {
      const auto end = piece.find('\n');
      if (end == std::string_view::npos) break;
      partial.append(piece.substr(0, end));
      on_line(text::sanitize_utf8(partial));
      partial.clear();
      piece.remove_prefix(end + 1);
    }
    partial.append(piece);
  });
  if (!res) return std::nullopt;
  if (!partial.empty()) on_line(text::sanitize_utf8(partial));
  return res->exited_ok;
}

bool have(const std::string& program) {
  return find_program(program).has_value();
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i > 0) line += ' ';
    if (i == 0) {
      // The runtime reads the program name up to the next space, or between quotes, with no
      // escapes at all; a path cannot hold a quote, so quoting it whole is always right.
      line += '"' + arg + '"';
      continue;
    }
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    // Backslashes are literal except before a quote: there each one is doubled, and one more
    // escapes the quote itself. Those before the closing quote are doubled as well.
    line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

}  // namespace orvelle::process
