// Questions asked on the console: a line typed in the open, and a secret typed without echo.
#pragma once

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvelle {

// Readies the process's console for UTF-8 text. On Windows a program built for the GUI subsystem
// has no console of its own: started from one, it attaches to it (standard streams that were
// redirected stay as they are), and the console's code pages become UTF-8 so that what the
// program prints and reads is UTF-8. Nothing elsewhere. Call once, early in main.
void prepare_console();

// The program's arguments, without the program name, as UTF-8. On Windows they are read again
// from the wide command line, since argv holds them in the ANSI code page; elsewhere argv is
// taken as it is.
std::vector<std::string> program_arguments(int argc, char** argv);

// For its whole life, Ctrl+C (SIGINT) ends the prompt that waits, not the process; the previous
// disposition of SIGINT comes back when it goes. An interrupt that lands between two prompts ends
// the next one at once. One at a time per process.
class ConsolePrompt {
 public:
  ConsolePrompt();
  ~ConsolePrompt();
  ConsolePrompt(const ConsolePrompt&) = delete;
  ConsolePrompt& operator=(const ConsolePrompt&) = delete;

  // One line from standard input, echoed as typed, without its line end ("\n" or "\r\n"). Read
  // byte by byte, so nothing is taken ahead of the next prompt. Absent at the end of the input
  // before anything was typed, on a read error and on an interrupt; the bytes are as typed.
  std::optional<std::string> read_line();

  // Shows `prompt` on `out` and reads one line from the controlling terminal when there is one,
  // standard input otherwise. Echo is off before the prompt shows, so nothing typed after it is
  // lost or shown. A line end goes to `out` afterwards unless the terminal printed one itself
  // (echo was turned off and a line was read). Absent as for read_line().
  std::optional<std::string> read_secret(std::ostream& out, const std::string& prompt);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace orvelle
