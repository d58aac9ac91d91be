// Cost of one activity sample on X11 (the idle query, then the focused window) with the real
// tools: CPU time of this process and of its children per sample, and wall time. Run it inside
// scripts/with-desktop; a test window is started and focused when orvelle-test-window is found
// beside this program, so that the usual route (xdotool, three calls) is what gets measured.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux.h"
#include "platform/process.h"
#include "platform/screenshot.h"
#include "platform/wayland.h"

extern char** environ;

namespace {

double cpu_seconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// CPU time per iteration in milliseconds, of this process and of its (reaped) children.
class CpuMeter {
 public:
  CpuMeter() : self_(cpu_seconds(RUSAGE_SELF)), children_(cpu_seconds(RUSAGE_CHILDREN)) {}
  void report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    const double self = (cpu_seconds(RUSAGE_SELF) - self_) * 1000.0 / n;
    const double children = (cpu_seconds(RUSAGE_CHILDREN) - children_) * 1000.0 / n;
    state.counters["cpu_ms_self"] = self;
    state.counters["cpu_ms_children"] = children;
    state.counters["cpu_ms_total"] = self + children;
  }

 private:
  double self_, children_;
};

// The test window, killed at exit of the benchmark.
struct Window {
  pid_t pid = -1;
  int out = -1;
  ~Window() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }
};

void start_window(Window& w) {
  auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orvelle-test-window";
  if (!std::filesystem::exists(exe)) return;
  int p[2];
  if (pipe(p) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_addclose(&fa, p[0]);
  std::string path = exe.string();
  char* argv[] = {path.data(), nullptr};
  if (posix_spawn(&w.pid, path.c_str(), &fa, nullptr, argv, environ) != 0) w.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(p[1]);
  w.out = p[0];
  std::string id;
  char c;
  while (read(w.out, &c, 1) == 1 && c != '\n') id += c;
  if (id.empty()) return;
  // The window manager may still be starting: try again until the window has the focus.
  for (int i = 0; i < 10; ++i) {
    orvelle::process::run({"xdotool", "windowactivate", "--sync", id}, 3.0);
    auto active = orvelle::process::run({"xdotool", "getactivewindow"}, 3.0);
    if (active && std::stoul(*active) == std::stoul(id, nullptr, 16)) return;
    usleep(200'000);
  }
  std::fprintf(stderr, "test window could not be focused\n");
}

// The agent's sample, as often as the benchmark asks: the idle time, then the focused window.
void measure_samples(benchmark::State& state, orvelle::PlatformBackend& backend) {
  bool found = true;
  const CpuMeter cpu;
  const auto wall0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(backend.get_idle_seconds());
    auto win = backend.get_active_window();
    found = found && win.has_value();
    benchmark::DoNotOptimize(win);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  cpu.report(state);
  state.counters["wall_ms"] = wall * 1000.0 / static_cast<double>(state.iterations());
  state.counters["window_found"] = found ? 1 : 0;
}

void BM_Sample(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs an X display (scripts/with-desktop)");
    return;
  }
  Window w;
  start_window(w);
  orvelle::LinuxBackend backend;
  measure_samples(state, backend);
}
BENCHMARK(BM_Sample)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// One sample in a Wayland session (run it as a client of the compositor, see wayland.sh): the
// compositor's answers are kept up to date by the plugin's thread as events arrive, so a sample
// reads them without a round trip; the CPU of that thread is in cpu_ms_self.
void BM_SampleWayland(benchmark::State& state) {
  if (!orvelle::wayland_session()) {
    state.SkipWithError("needs a Wayland session (bench/platform/wayland.sh)");
    return;
  }
  orvelle::WaylandBackend backend;
  backend.set_idle_threshold(300);
  measure_samples(state, backend);
}
BENCHMARK(BM_SampleWayland)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// One screenshot as the agent takes it (grab, scale to 1920 wide, JPEG), from whatever session
// this runs in: an X display, or a Wayland compositor.
void BM_Capture(benchmark::State& state) {
  const CpuMeter cpu;
  bool ok = true;
  for (auto _ : state) {
    auto shot = orvelle::capture_jpeg(1920, 82, false);
    ok = ok && shot.has_value();
    benchmark::DoNotOptimize(shot);
  }
  cpu.report(state);
  if (!ok) state.SkipWithError("no screenshot could be taken here");
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// Single child processes through the runner, to see where a sample's time goes.
void BM_Run(benchmark::State& state, std::vector<std::string> argv) {
  if (!orvelle::process::have(argv[0])) {
    state.SkipWithError("tool not installed");
    return;
  }
  const CpuMeter cpu;
  for (auto _ : state) benchmark::DoNotOptimize(orvelle::process::run(argv));
  cpu.report(state);
}
BENCHMARK_CAPTURE(BM_Run, true, {"true"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Run, xprintidle, {"xprintidle"})->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Run, xdotool_getactivewindow, {"xdotool", "getactivewindow"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Run, xprop_root, {"xprop", "-root", "_NET_ACTIVE_WINDOW"})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
