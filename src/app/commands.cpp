// The maintenance commands: each loads the settings, works once and prints its result.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include "agent/agent.h"
#include "agent/synchroniser.h"
#include "app/cli.h"
#include "core/numfmt.h"
#include "platform/browser.h"
#include "platform/files.h"
#include "platform/instance_lock.h"
#include "platform/platform.h"
#include "platform/screenshot.h"
#include "platform/stop_signals.h"
#include "ui/tray.h"

namespace orvelle {
namespace {

// The settings, with the per-user directories the commands work in.
AgentConfig load(const ParsedArgs& args) {
  AgentConfig cfg = load_agent_config(args.config);
  ensure_data_dirs(&cfg);
  return cfg;
}

// "user" and "role" of a ping reply as printed; "-" when absent, null or not a text.
std::string text_or_dash(const Json& reply, const char* name) {
  const Json* v = json_member(reply, name);
  return v && v->is_string() ? v->get<std::string>() : "-";
}

bool member_set(const Json& reply, const char* name) {
  return counts_as_set(json_member(reply, name));
}

}  // namespace

int _cmd_ping(const ParsedArgs& args, Streams io) {
  AgentConfig cfg = load(args);
  ServerClient client(cfg.server_url, cfg.api_token);
  std::optional<Json> reply = client.ping();
  if (!reply) {
    io.out << "could not reach " << cfg.server_url << " (or invalid token)" << std::endl;
    return 1;
  }
  io.out << "ok: user=" << text_or_dash(*reply, "user") << " role=" << text_or_dash(*reply, "role")
         << std::endl;
  return 0;
}

int _cmd_status(const ParsedArgs& args, Streams io) {
  AgentConfig cfg = load(args);
  std::pair<long long, long long> counts;
  {
    AgentBuffer buffer(cfg.buffer_path);
    counts = buffer.pending_counts();
  }
  io.out << "server            : " << cfg.server_url << '\n'
         << "signed in         : " << (cfg.is_signed_in() ? "yes" : "no") << '\n'
         << "token set         : " << (cfg.api_token.empty() ? "no" : "yes") << '\n'
         << "config            : " << cfg.config_path << '\n'
         << "screenshots       : " << (cfg.screenshots_enabled ? "on" : "off") << " (every "
         << format_round(cfg.screenshot_interval) << "s)\n"
         << "buffer            : " << cfg.buffer_path << '\n'
         << "pending activities: " << counts.first << '\n'
         << "pending screenshots: " << counts.second << '\n'
         << "log file          : " << LOG_PATH() << '\n';
  // What serves each capability of the desktop session, or why nothing does: asked now.
  platform().set_idle_threshold(cfg.idle_threshold);
  std::vector<std::pair<std::string, std::string>> lines = platform().capabilities();
  // Nothing set up in the session for the question outlives the command.
  platform().release();
  allow_gnome_screencast(cfg.gnome_screencast);
  lines.emplace_back("screenshots", capture_method());
  lines.emplace_back("tray", tray_method(this_tray_system(), load_tray_backend));
  for (auto& [label, value] : lines) {
    // One line each, whatever a library's message holds.
    std::replace_if(value.begin(), value.end(), [](char c) { return c == '\n' || c == '\r'; },
                    ' ');
    io.out << label << std::string(label.size() < 18 ? 18 - label.size() : 0, ' ') << ": "
           << value << '\n';
  }
  io.out.flush();
  return 0;
}

int _cmd_flush(const ParsedArgs& args, Streams io, double wait_seconds) {
  AgentConfig cfg = load(args);
  // No policy is fetched here, so screenshots go up labelled as not blurred.
  AgentBuffer buffer(cfg.buffer_path);
  ServerClient client(cfg.server_url, cfg.api_token);
  // A running agent's (or another command's) synchronisation of this buffer ends first.
  const std::optional<SyncCounts> counts =
      Synchroniser(buffer, client, cfg.batch_size).flush_within(wait_seconds, false);
  if (!counts) {
    io.out.flush();
    io.err << "orvelle-agent: another synchronisation of " << cfg.buffer_path
           << " is still running after " << format_round(wait_seconds) << " s; try again later"
           << std::endl;
    return 1;
  }
  buffer.close();
  io.out << "synced " << counts->activities << " activities, " << counts->screenshots
         << " screenshots" << std::endl;
  return 0;
}

int _cmd_logout(const ParsedArgs& args, Streams io) {
  AgentConfig cfg = load(args);
  clear_saved_token(&cfg);
  io.out << "Signed out. Next launch will ask you to sign in." << std::endl;
  return 0;
}

int _cmd_private(const ParsedArgs& args, Streams io) {
  AgentConfig cfg = load(args);
  ServerClient client(cfg.server_url, cfg.api_token);
  if (args.mode == "status") {
    std::optional<Json> reply = client.get_private();
    if (!reply) {
      io.out << "could not reach server" << std::endl;
      return 1;
    }
    io.out << "private=" << (member_set(*reply, "active") ? "ON" : "off")
           << " allowed=" << (member_set(*reply, "allowed") ? "yes" : "no") << std::endl;
    return 0;
  }
  std::optional<Json> reply = client.set_private(args.mode == "on");
  if (!reply) {
    io.out << "could not update private time (check token / network)" << std::endl;
    return 1;
  }
  io.out << "private time " << (member_set(*reply, "active") ? "ON" : "OFF") << std::endl;
  // A running agent hears of it now rather than at its next policy refresh, up to 30 s later.
  if (std::optional<long> agent = instance_lock_holder(LOCK_PATH())) send_refresh_signal(*agent);
  return 0;
}

int _cmd_my_day(const ParsedArgs& args, Streams io) {
  AgentConfig cfg = load(args);
  const std::string url = dashboard_url(cfg.server_url);
  if (!open_in_browser(url)) {
    io.out << "could not start a browser for " << url << std::endl;
    return 1;
  }
  io.out << "opening " << url << std::endl;
  return 0;
}

int _cmd_quit(const ParsedArgs& args, Streams io, double wait_seconds) {
  AgentConfig cfg = load(args);
  const std::optional<long> agent = instance_lock_holder(LOCK_PATH());
  if (!agent) {
    io.out << "no agent is running" << std::endl;
    return 0;
  }
  write_private_file(QUIT_REQUEST_PATH(), "quit\n");
  if (!send_refresh_signal(*agent)) {
    std::error_code ec;
    std::filesystem::remove(QUIT_REQUEST_PATH(), ec);
    io.out << "could not reach the running agent (pid " << *agent << ")" << std::endl;
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(static_cast<long long>(wait_seconds * 1000));
  while (instance_lock_holder(LOCK_PATH())) {
    if (std::chrono::steady_clock::now() > end) {
      io.out << "the running agent (pid " << *agent
             << ") is still finishing its last upload; it ends by itself" << std::endl;
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  io.out << "the running agent has stopped" << std::endl;
  return 0;
}

}  // namespace orvelle
