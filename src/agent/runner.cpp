#include "agent/runner.h"

#include "agent/agent.h"
#include "platform/stop_signals.h"
#include "platform/thread_name.h"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>

namespace orvelle {
namespace {

// Runs inside a signal handler: Agent::stop only stores a flag and wakes the loop's sleep.
void stop_agent(void* agent) {
  static_cast<Agent*>(agent)->stop();
}

// Runs inside a signal handler too: only a flag and the loop's wake-up.
void refresh_agent(void* agent) {
  static_cast<Agent*>(agent)->request_policy_refresh();
}

}  // namespace

struct AgentRunner::Loop {
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  bool keeps_agent = false;  // the thread holds a share of the agent
  std::thread thread;
};

AgentRunner::AgentRunner(Agent& agent) : agent_(agent) {
  install_stop_signal_handlers(stop_agent, &agent_);
  install_refresh_signal_handler(refresh_agent, &agent_);
}

AgentRunner::~AgentRunner() {
  stop_and_wait(STOP_WAIT);
  remove_refresh_signal_handler(&agent_);
  remove_stop_signal_handlers(&agent_);
}

void AgentRunner::run_here() {
  if (started_) return;
  started_ = true;
  agent_._run_loop();
}

void AgentRunner::start_background() {
  if (started_) return;
  started_ = true;
  loop_ = std::make_shared<Loop>();
  std::shared_ptr<Agent> keep = agent_.weak_from_this().lock();
  loop_->keeps_agent = keep != nullptr;
  loop_->thread = std::thread([loop = loop_, keep = std::move(keep), agent = &agent_] {
    set_current_thread_name("orvelle-loop");
    try {
      agent->_run_loop();
    } catch (...) {
      // Nobody waits for this thread's result: say what ended the loop.
      log_line(agent->log_stream(), "[quillmoor-agent] run loop ended: " + describe_current());
    }
    std::lock_guard lock(loop->mutex);
    loop->ended = true;
    loop->ended_cv.notify_all();
  });
}

void AgentRunner::wait() {
  if (loop_ && loop_->thread.joinable()) loop_->thread.join();
}

bool AgentRunner::stop_and_wait(double seconds) {
  if (!loop_) return true;  // no background loop: run_here() returns only once it has ended
  agent_.stop();
  bool ended = false;
  {
    std::unique_lock lock(loop_->mutex);
    ended = loop_->ended_cv.wait_for(lock, std::chrono::duration<double>(seconds),
                                     [this] { return loop_->ended; });
  }
  if (loop_->thread.joinable()) {
    if (ended || !loop_->keeps_agent) {
      loop_->thread.join();
      ended = true;
    } else {
      loop_->thread.detach();  // it holds the agent until it is done
    }
  }
  return ended;
}

}  // namespace orvelle
