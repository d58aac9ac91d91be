// What a desktop session offers, one capability at a time (the focused window, the idle time,
// the screen grab): each is an ordered chain of methods. A method is chosen when its set-up works
// and its first answer is valid; while it keeps answering it is asked alone, and when it fails
// the chain is probed again from the start (a compositor restarted, an extension switched off).
// The session's environment only orders the chain; what answers decides.
//
// Thread affinity: a chain is used from one thread (the run loop, or a command's main thread).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvelle {

// One way to answer a capability.
template <typename T>
struct SessionMethod {
  std::string name;  // what `status` shows while it serves, e.g. "wlr-foreign-toplevel (Wayland)"
  // Sets the method up (connects, arms a watch...): true when it can be asked. False with a reason
  // for the user in `why` ("the compositor offers no toplevel list").
  std::function<bool(std::string& why)> set_up;
  // Its answer; absent when it failed, which makes the chain look again.
  std::function<std::optional<T>()> answer;
  // Whether its reason for not working is worth telling even when a later method serves: the
  // session's own method, which the user can make work (install and enable an extension).
  bool advise = false;
};

template <typename T>
class SessionChain {
 public:
  // `label` names the capability in messages ("window"); `retry_seconds` is how long a chain
  // in which no method works waits before it probes again, so that a session offering nothing
  // costs one probe a while, not one a sample.
  SessionChain(std::string label, std::vector<SessionMethod<T>> methods, double retry_seconds)
      : label_(std::move(label)), methods_(std::move(methods)), retry_(retry_seconds) {}

  // Called with one line whenever what serves the capability changes ("window: wlr-foreign-
  // toplevel (Wayland)", "window: unavailable (...)"), so the user learns it once; `problem`
  // when the line asks something of the user (nothing serves, or a better method waits for them).
  void on_change(std::function<void(const std::string& line, bool problem)> report) {
    report_ = std::move(report);
  }

  // The answer of the chosen method at monotonic time `now`, probing first when none is chosen;
  // absent when no method answers.
  std::optional<T> ask(double now) {
    if (chosen_) {
      if (std::optional<T> a = methods_[*chosen_].answer()) return a;
      chosen_.reset();
      next_probe_ = now;  // the chosen one failed: look again at once
    }
    if (now < next_probe_) return std::nullopt;
    return probe(now);
  }

  // Forgets the chosen method, so that the next ask sets a method up again.
  void reset() {
    chosen_.reset();
    next_probe_ = 0;
  }

  // What `status` shows: the method in use, or "no method: <why>". A method serving in place of
  // an earlier one that advises says why that one does not ("X11 tools (...) (GNOME extension not
  // enabled: ...)"): that one is the session's own, and the better one.
  std::string describe() const {
    if (chosen_) return methods_[*chosen_].name + (advice_.empty() ? "" : " (" + advice_ + ")");
    return "no method: " + (why_.empty() ? std::string("none is known here") : why_);
  }
  bool chosen() const { return chosen_.has_value(); }

 private:
  std::optional<T> probe(double now) {
    std::string first_why;
    advice_.clear();
    for (size_t i = 0; i < methods_.size(); ++i) {
      std::string why;
      if (methods_[i].set_up(why)) {
        if (std::optional<T> a = methods_[i].answer()) {
          chosen_ = i;
          tell();
          return a;
        }
        if (why.empty()) why = methods_[i].name + " gives no answer";
      }
      if (first_why.empty()) first_why = why;
      if (methods_[i].advise && advice_.empty()) advice_ = why;
    }
    // The first method's reason: the chain's order puts the session's own method first, and its
    // reason is what the user can act on.
    why_ = first_why;
    next_probe_ = now + retry_;
    tell();
    return std::nullopt;
  }

  void tell() {
    const std::string line = label_ + ": " + (chosen_ ? describe() : "unavailable (" + why_ + ")");
    if (line == told_) return;
    told_ = line;
    if (report_) report_(line, !chosen_ || !advice_.empty());
  }

  std::string label_;
  std::vector<SessionMethod<T>> methods_;
  double retry_;
  std::optional<size_t> chosen_;
  double next_probe_ = 0;
  std::string why_;
  std::string advice_;
  std::string told_;
  std::function<void(const std::string&, bool)> report_;
};

}  // namespace orvelle
