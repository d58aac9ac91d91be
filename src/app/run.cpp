#include "app/run.h"

#include "core/errors.h"

#include <stdexcept>
#include <string>

namespace orvelle {
namespace {

// The tray in front of the agent; when none can be shown the agent tracks headless.
class TrayFrontEnd final : public FrontEnd {
 public:
  TrayFrontEnd(Agent& agent, const TrayFactory& make) : agent_(agent), make_(make) {}

  bool run(const std::function<void()>& start_loop) override {
    std::ostream& out = agent_.log_stream();
    std::string package;
    if (!make_ && !tray_available(this_tray_system(), load_tray_backend, out, &package)) {
      log_line(out, package.empty() ? "[quillmoor-agent] tray unavailable; running headless"
                                    : "[quillmoor-agent] tray unavailable (install " + package +
                                          "); running headless");
      return false;
    }
    try {
      std::unique_ptr<TrayUi> ui = make_ ? make_(agent_) : std::make_unique<AgentTray>(agent_);
      if (!ui) throw std::runtime_error("no tray back end");
      ui->run(start_loop);
      return true;
    } catch (...) {
      log_line(out, "[quillmoor-agent] tray failed (" + describe_current() + "); running headless");
      return false;
    }
  }

 private:
  Agent& agent_;
  const TrayFactory& make_;
};

}  // namespace

void run_agent(Agent& agent, bool tray, const TrayFactory& make_tray) {
  if (!tray) {
    agent.run();
    return;
  }
  TrayFrontEnd front(agent, make_tray);
  agent.run(&front);
}

}  // namespace orvelle
