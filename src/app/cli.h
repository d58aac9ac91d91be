// The command line: argument normalisation, the parser, the command handlers and main.
// Handlers write to the streams they are given, so tests run them in-process.
#pragma once

#include "agent/agent_config.h"

#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace orvelle {

struct ParsedArgs {
  std::string command;                // "run", "ping", "status", "flush", "logout", "private"
  std::optional<std::string> config;  // the -c/--config path
  bool no_tray = false;
  bool no_login = false;
  bool login = false;
  std::string mode;  // private: "on", "off" or "status"
};

struct Streams {
  std::ostream& out = std::cout;
  std::ostream& err = std::cerr;
};

// No command word means "run" (inserted after a leading settings-file option).
std::vector<std::string> normalize_args(std::vector<std::string> args);

// Parses normalised arguments. Absent with `exit_code` set when parsing ended the command: help
// or the version (0) or a usage error (2, usage and error line on err).
std::optional<ParsedArgs> parse_args(const std::vector<std::string>& args, Streams io,
                                     int& exit_code);
std::string top_level_help();

int _cmd_run(const ParsedArgs& args, Streams io = {});
int _cmd_ping(const ParsedArgs& args, Streams io = {});
int _cmd_status(const ParsedArgs& args, Streams io = {});
// How long `flush` waits for a synchronisation of the same buffer by another process (a running
// agent's, another command's) before it gives up with exit status 1.
inline constexpr double FLUSH_WAIT_SECONDS = 60.0;
int _cmd_flush(const ParsedArgs& args, Streams io = {}, double wait_seconds = FLUSH_WAIT_SECONDS);
int _cmd_logout(const ParsedArgs& args, Streams io = {});
int _cmd_private(const ParsedArgs& args, Streams io = {});
// Asks the running agent to quit as its tray's Quit would, and waits up to `wait_seconds` for it
// to end (its last upload included).
// Opens My Day, the user's page on the server, in the browser: what the tray's "Open My Day" does,
// for desktops without a tray (the menu entry's action).
int _cmd_my_day(const ParsedArgs& args, Streams io = {});
int _cmd_quit(const ParsedArgs& args, Streams io = {}, double wait_seconds = 60);

bool _acquire_single_instance();
bool _ensure_signed_in(AgentConfig& cfg, bool force_login = false);

// Normalises, parses and runs one handler; any error that escapes is one line on err, status 1.
int run_main(const std::vector<std::string>& args, Streams io = {});
int main(int argc, char** argv);

}  // namespace orvelle
