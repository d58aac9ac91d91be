#include "app/cli.h"

#include "agent/agent.h"
#include "agent/log_file.h"
#include "app/run.h"
#include "app/version.h"
#include "core/errors.h"
#include "platform/console.h"
#include "platform/instance_lock.h"
#include "platform/memory.h"
#include "platform/screenshot.h"
#include "platform/stop_signals.h"
#include "ui/idle_ui.h"
#include "ui/login_ui.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

namespace orvelle {
namespace {

constexpr std::array<const char*, 8> kCommands = {"run",    "ping",    "status", "flush",
                                                   "logout", "private", "quit",   "my-day"};

bool is_command(const std::string& w) {
  return std::find(kCommands.begin(), kCommands.end(), w) != kCommands.end();
}

// Number of leading words taken by a settings-file option and its value (0 when none).
size_t config_option_words(const std::vector<std::string>& args) {
  if (args.empty()) return 0;
  const std::string& a = args[0];
  if ((a == "-c" || a == "--config") && args.size() >= 2) return 2;
  if (a.size() > 2 && a.rfind("-c", 0) == 0 && a[2] != '-') return 1;
  if (a.rfind("--config=", 0) == 0) return 1;
  return 0;
}

const char* kDescription =
    "CLI for the orvelle employee agent.\n"
    "\n"
    "Usage:\n"
    "  orvelle-agent            # sign in if needed, then show the notification-area icon\n"
    "  orvelle-agent run\n"
    "  orvelle-agent ping\n"
    "  orvelle-agent status\n"
    "  orvelle-agent flush\n"
    "  orvelle-agent logout\n";

// The description already shows how to call the program; CLI11's own usage line is kept for the
// commands only.
class TopFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App* app, std::string name) const override {
    if (app->get_parent() == nullptr) return "";
    return CLI::Formatter::make_usage(app, std::move(name));
  }
};

std::string usage_line(const std::string& command) {
  if (command == "run")
    return "usage: orvelle-agent [-c PATH] run [--no-tray] [--no-login] [--login]";
  if (command == "private") return "usage: orvelle-agent [-c PATH] private {on,off,status}";
  if (!command.empty()) return "usage: orvelle-agent [-c PATH] " + command;
  return "usage: orvelle-agent [-c PATH] {run,ping,status,flush,logout,private,quit,my-day} ...";
}

struct Parser {
  CLI::App app{kDescription, "orvelle-agent"};
  ParsedArgs parsed;
  std::string config_value;
  std::map<std::string, CLI::App*> subs;

  Parser() {
    app.formatter(std::make_shared<TopFormatter>());
    app.add_option("-c,--config", config_value, "path to agent.toml");
    app.set_version_flag("--version", version_text(), "print the version and exit");
    app.require_subcommand(1);
    auto* run = app.add_subcommand("run", "start tracking (login window if needed)");
    run->add_flag("--no-tray", parsed.no_tray, "run headless without the notification-area icon");
    run->add_flag("--no-login", parsed.no_login, "skip login UI (use existing token only)");
    run->add_flag("--login", parsed.login, "force the sign-in window even if already signed in");
    subs["run"] = run;
    subs["ping"] = app.add_subcommand("ping", "verify server + token");
    subs["status"] = app.add_subcommand("status", "show buffer + config");
    subs["flush"] = app.add_subcommand("flush", "force a sync now");
    subs["logout"] = app.add_subcommand("logout", "sign out: clear the saved login");
    auto* priv =
        app.add_subcommand("private", "toggle Private Time (pause tracking) on the server");
    priv->add_option("mode", parsed.mode, "on, off or status")
        ->required()
        ->check(CLI::IsMember({"on", "off", "status"}));
    subs["private"] = priv;
    subs["quit"] = app.add_subcommand("quit", "stop the running agent (after its last upload)");
    subs["my-day"] = app.add_subcommand("my-day", "open My Day (your page on the server)");
    for (auto& [name, sub] : subs) {
      sub->formatter(std::make_shared<CLI::Formatter>());
      sub->fallthrough(false);
    }
  }
};

}  // namespace

std::vector<std::string> normalize_args(std::vector<std::string> args) {
  size_t skip = config_option_words(args);
  if (skip >= args.size() || !(is_command(args[skip]) || args[skip] == "-h" ||
                               args[skip] == "--help" || args[skip] == "--version")) {
    args.insert(args.begin() + static_cast<std::ptrdiff_t>(skip), "run");
  }
  return args;
}

std::string top_level_help() {
  Parser p;
  return p.app.help();
}

std::optional<ParsedArgs> parse_args(const std::vector<std::string>& args, Streams io,
                                     int& exit_code) {
  Parser p;
  std::vector<const char*> argv = {"orvelle-agent"};
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    p.app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    io.out << p.app.help();
    exit_code = 0;
    return std::nullopt;
  } catch (const CLI::CallForAllHelp&) {
    io.out << p.app.help("", CLI::AppFormatMode::All);
    exit_code = 0;
    return std::nullopt;
  } catch (const CLI::CallForVersion& e) {
    io.out << e.what() << '\n';
    exit_code = 0;
    return std::nullopt;
  } catch (const CLI::ParseError& e) {
    std::string command;
    for (auto& [name, sub] : p.subs)
      if (sub->parsed()) command = name;
    // A help request inside a command is reported by CLI11 from the command's own parser.
    if (e.get_exit_code() == 0) {
      io.out << (command.empty() ? p.app.help() : p.subs[command]->help());
      exit_code = 0;
      return std::nullopt;
    }
    std::string message = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
      // CLI11 lists the surplus words last first; name them in the order they were given.
      CLI::App* owner = command.empty() ? &p.app : p.subs[command];
      std::vector<std::string> extras = owner->remaining();
      message = (extras.size() == 1 ? "unexpected argument:" : "unexpected arguments:");
      for (const auto& word : extras) message += " " + word;
    }
    std::replace(message.begin(), message.end(), '\n', ' ');
    io.err << usage_line(command) << '\n'
           << "orvelle-agent" << (command.empty() ? "" : " " + command) << ": error: " << message
           << std::endl;
    exit_code = 2;
    return std::nullopt;
  }
  for (auto& [name, sub] : p.subs)
    if (sub->parsed()) p.parsed.command = name;
  if (p.app.count("--config") > 0) p.parsed.config = p.config_value;
  exit_code = 0;
  return p.parsed;
}

bool _acquire_single_instance() {
  ensure_data_dirs(nullptr);
  make_private_dirs(std::filesystem::path(LOCK_PATH()).parent_path().string());
  // The lock file names this process to the maintenance commands from now on; a refresh request
  // that comes before the agent runs (during the sign-in, say) has nothing to refresh yet.
  ignore_refresh_signal();
  return acquire_instance_lock(LOCK_PATH());
}

bool _ensure_signed_in(AgentConfig& cfg, bool force_login) {
  if (force_login || !cfg.is_signed_in()) return show_login(cfg);
  ServerClient client(cfg.server_url, cfg.api_token);
  if (std::optional<Json> reply = client.ping(); reply && reply->is_object()) return true;
  log_line(std::cout, "[orvelle] session expired — please sign in again");
  cfg.api_token.clear();
  return show_login(cfg);
}

namespace {

// Any error that ends a command: one line on err, exit status 1.
int report_failure(Streams io) {
  std::string line = describe_current();
  std::replace(line.begin(), line.end(), '\n', ' ');
  io.out.flush();
  io.err << "orvelle-agent: " << line << std::endl;
  return 1;
}

// The tracking run once this process holds the instance lock. Each token it comes to know is
// hidden from the log for as long as `hidden` lives.
int track(const ParsedArgs& args, Streams io, std::vector<LogSecret>& hidden) {
  AgentConfig cfg = load_agent_config(args.config);
  hidden.emplace_back(cfg.api_token);
  ensure_data_dirs(&cfg);
  // The user is at the desktop when a sign-in window shows: the moment to ask for what the
  // desktop wants the user's word on.
  const bool signs_in_now = !args.no_login && (args.login || !cfg.is_signed_in());
  if (!args.no_login) {
    if (!_ensure_signed_in(cfg, args.login)) {
      log_line(io.out, "[orvelle] sign-in cancelled");
      return 1;
    }
    // Read back the file the sign-in saved into (also when -c named a file that did not exist
    // and the token went to the per-user file), so the fresh token is never lost.
    cfg = load_agent_config(cfg.config_path);
    ensure_data_dirs(&cfg);
  }
  hidden.emplace_back(cfg.api_token);
  AgentDeps deps;
  deps.out = &io.out;
  deps.idle_ui = &desktop_idle_ui();
  std::shared_ptr<Agent> agent = Agent::create(std::move(cfg), std::move(deps));
  if (signs_in_now) {
    // Not waited for (the user may leave the question open), and holding nothing of the agent:
    // the next screenshot finds the answer.
    std::thread([] {
      try {
        if (capture_needs_permission()) ask_capture_permission();
      } catch (...) {
        // Screenshots then wait for the tray's "Allow Screenshots" instead.
      }
    }).detach();
  }
  run_agent(*agent, !args.no_tray);
  return 0;
}

}  // namespace

int _cmd_run(const ParsedArgs& args, Streams io) {
  if (!_acquire_single_instance()) {
    log_line(io.out, "[orvelle] already running (tray). Open the ORV tray icon.");
    return 0;
  }
  // From here on this process is the user's one tracking run, the only writer of the log file.
  // The user interface prints to the standard streams, the engine to `io`: the log takes them all.
  std::vector<LogSecret> tokens;  // outlives the log, whose last lines are hidden too
  const LogFile log(LOG_PATH(), {&io.out, &io.err, &std::cout, &std::cerr});
  try {
    return track(args, io, tokens);
  } catch (...) {
    // Said while the log still copies it, tokens hidden: why a run ended is what the log is for.
    return report_failure(io);
  }
}

int run_main(const std::vector<std::string>& raw, Streams io) {
  try {
    int exit_code = 0;
    std::optional<ParsedArgs> args = parse_args(normalize_args(raw), io, exit_code);
    if (!args) return exit_code;
    static const std::map<std::string, std::function<int(const ParsedArgs&, Streams)>> handlers = {
        {"run", _cmd_run},
        {"ping", _cmd_ping},
        {"status", _cmd_status},
        {"flush", [](const ParsedArgs& a, Streams s) { return _cmd_flush(a, s); }},
        {"logout", _cmd_logout},
        {"private", _cmd_private},
        {"quit", [](const ParsedArgs& a, Streams s) { return _cmd_quit(a, s); }},
        {"my-day", _cmd_my_day}};
    return handlers.at(args->command)(*args, io);
  } catch (...) {
    return report_failure(io);
  }
}

int main(int argc, char** argv) {
  // Screenshot-sized buffers go back to the system when freed instead of staying resident on the
  // heap for the life of the process.
  keep_large_allocations_mapped();
  prepare_console();
  return run_main(program_arguments(argc, argv));
}

}  // namespace orvelle
