// Owns the thread an agent's run loop runs on and the process signals that stop it.
//
// Headless, the loop runs on the calling thread. With a tray the tray owns the main thread and
// the loop runs on a background thread of the runner's; Quit or Sign out then stop the loop and
// wait, for a bounded time, for its tick and final synchronisation before the agent goes.
//
// Threads: construct, start and stop from one thread (the main thread); stop() may also come from
// a signal handler through the agent.
#pragma once

#include <memory>
#include <thread>

namespace orvelle {

class Agent;

class AgentRunner {
 public:
  // How long Quit waits for the loop's last tick and final synchronisation, in seconds.
  static constexpr double STOP_WAIT = 20.0;

  // Installs SIGINT and SIGTERM handlers that stop `agent`, for the life of the runner.
  explicit AgentRunner(Agent& agent);
  // Stops a background loop and waits for it as stop_and_wait(STOP_WAIT) does.
  ~AgentRunner();
  AgentRunner(const AgentRunner&) = delete;
  AgentRunner& operator=(const AgentRunner&) = delete;

  // Runs the loop on the calling thread until it has stopped.
  void run_here();
  // Starts the loop on a new thread and returns at once. At most one loop ever runs: a second
  // start, or run_here() after it, does nothing.
  void start_background();
  // Stops the loop and waits up to `seconds` for it to end. True once it has ended (or never ran).
  // When the wait runs out the thread is left to finish on its own; it keeps the agent alive
  // when the agent is shared (Agent::create), and is otherwise still waited for, since it must
  // never use an agent that is gone.
  bool stop_and_wait(double seconds);
  // Waits, without stopping it, until a background loop has ended (by stop() or a signal).
  void wait();
  // Whether start_background() has started the loop.
  bool started_in_background() const { return loop_ != nullptr; }

 private:
  struct Loop;
  Agent& agent_;
  std::shared_ptr<Loop> loop_;
  bool started_ = false;
};

}  // namespace orvelle
