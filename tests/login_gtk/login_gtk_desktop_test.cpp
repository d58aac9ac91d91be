// The GTK sign-in window on a real desktop: shown by the plugin's show() on a thread of the test,
// driven with real xdotool input and the window manager's close, its widgets read on the GTK
// thread through the plugin's own call(), screenshots kept in build/test-artifacts/login_gtk. The
// agent's side answers each request from a thread of its own as scripted. GTK picks its thread
// once per process: ctest runs every test here alone.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "login_gtk/login_harness.h"
#include "plugin_abi/ui.h"
#include "support/gtk_tray.h"  // after gtest: Xlib's macros

namespace orvelle {
namespace {

using namespace testing;
using namespace std::chrono_literals;

const char kTitle[] = "orvelle — Sign in";
const char kEmpty[] = "Enter your username and password.";
const std::string kArtifacts = std::string(ORVELLE_BINARY_DIR) + "/test-artifacts/login_gtk";

// ---------------------------------------------------------------------------------------------
// The window as GTK holds it, read on the GTK thread.

struct Child {
  std::string type, text, placeholder;
  bool markup = false, visible_chars = true, wraps = false, sensitive = true, focused = false;
  gboolean expand = TRUE, fill = TRUE;
  guint padding = 99;
  int image_width = 0, image_height = 0;
  int x = 0, y = 0, width = 0, height = 0;  // in the window
  int cx() const { return x + width / 2; }
  int cy() const { return y + height / 2; }
};

struct Form {
  bool found = false;
  std::thread::id thread;
  int default_width = 0, default_height = 0;
  bool resizable = true;
  GtkWindowPosition position = GTK_WIN_POS_NONE;
  bool vertical = false;
  int spacing = -1, margin_top = -1, margin_bottom = -1, margin_start = -1, margin_end = -1;
  std::vector<Child> children;

  // The children from the heading on (the logo comes before it when there is one).
  const Child& at(std::size_t i) const { return children[children.size() - 6 + i]; }
  const Child& username() const { return at(2); }
  const Child& password() const { return at(3); }
  const Child& error() const { return at(4); }
  const Child& button() const { return at(5); }
};

void read_child(GtkWidget* window, GtkWidget* box, GtkWidget* widget, Child& c) {
  c.type = G_OBJECT_TYPE_NAME(widget);
  c.sensitive = gtk_widget_get_sensitive(widget);
  c.focused = gtk_window_get_focus(GTK_WINDOW(window)) == widget;
  GtkPackType pack;
  gtk_box_query_child_packing(GTK_BOX(box), widget, &c.expand, &c.fill, &c.padding, &pack);
  gtk_widget_translate_coordinates(widget, window, 0, 0, &c.x, &c.y);
  c.width = gtk_widget_get_allocated_width(widget);
  c.height = gtk_widget_get_allocated_height(widget);
  if (GTK_IS_LABEL(widget)) {
    c.text = gtk_label_get_label(GTK_LABEL(widget));
    c.markup = gtk_label_get_use_markup(GTK_LABEL(widget));
    c.wraps = gtk_label_get_line_wrap(GTK_LABEL(widget));
  } else if (GTK_IS_ENTRY(widget)) {
    c.text = gtk_entry_get_text(GTK_ENTRY(widget));
    const char* placeholder = gtk_entry_get_placeholder_text(GTK_ENTRY(widget));
    c.placeholder = placeholder ? placeholder : "";
    c.visible_chars = gtk_entry_get_visibility(GTK_ENTRY(widget));
  } else if (GTK_IS_BUTTON(widget)) {
    c.text = gtk_button_get_label(GTK_BUTTON(widget));
  } else if (GTK_IS_IMAGE(widget)) {
    if (GdkPixbuf* pixbuf = gtk_image_get_pixbuf(GTK_IMAGE(widget))) {
      c.image_width = gdk_pixbuf_get_width(pixbuf);
      c.image_height = gdk_pixbuf_get_height(pixbuf);
    }
  }
}

void read_form(void* data) {
  Form& f = *static_cast<Form*>(data);
  f.thread = std::this_thread::get_id();
  GtkWidget* window = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l; l = l->next) {
    const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
    if (title && std::string(title) == kTitle && gtk_widget_get_visible(GTK_WIDGET(l->data)))
      window = GTK_WIDGET(l->data);
  }
  g_list_free(toplevels);
  if (!window) return;
  f.found = true;
  gtk_window_get_default_size(GTK_WINDOW(window), &f.default_width, &f.default_height);
  f.resizable = gtk_window_get_resizable(GTK_WINDOW(window));
  g_object_get(window, "window-position", &f.position, nullptr);
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  if (!GTK_IS_BOX(box)) return;
  f.vertical = gtk_orientable_get_orientation(GTK_ORIENTABLE(box)) == GTK_ORIENTATION_VERTICAL;
  f.spacing = gtk_box_get_spacing(GTK_BOX(box));
  f.margin_top = gtk_widget_get_margin_top(box);
  f.margin_bottom = gtk_widget_get_margin_bottom(box);
  f.margin_start = gtk_widget_get_margin_start(box);
  f.margin_end = gtk_widget_get_margin_end(box);
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* l = children; l; l = l->next)
    read_child(window, box, GTK_WIDGET(l->data), f.children.emplace_back());
  g_list_free(children);
}

// ---------------------------------------------------------------------------------------------
// The desktop side: xdotool and the window manager.

std::string run(const std::vector<std::string>& argv) {
  TempDir dir("orvelle-login-out");
  const std::filesystem::path out = dir / "out.txt";
  ChildProcess(argv, out).wait();
  return read_file(out);
}

// The sign-in window's X window, when one is shown.
std::optional<Window> find_window() {
  const std::string ids =
      run({"xdotool", "search", "--onlyvisible", "--name", std::string("^") + kTitle + "$"});
  if (ids.empty() || !std::isdigit(static_cast<unsigned char>(ids[0]))) return std::nullopt;
  return Window(std::stoul(ids));
}

void type(const std::string& text) {
  run({"xdotool", "type", "--delay", "40", text});
}
void key(const std::string& name) {
  run({"xdotool", "key", name});
}
void click(Window w, const Child& c) {
  run({"xdotool", "mousemove", "--window", std::to_string(w), std::to_string(c.cx()),
       std::to_string(c.cy()), "click", "1"});
}

// True when two grabs of one area differ somewhere.
bool differs(const Screen::Pixels& a, const Screen::Pixels& b) {
  if (a.px.size() != b.px.size()) return true;
  for (std::size_t i = 0; i < a.px.size(); ++i)
    if (!a.px[i].near(b.px[i], 0)) return true;
  return false;
}

class GtkLoginDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs scripts/with-desktop";
    plugin_ = load_gtk_login();
    ASSERT_TRUE(plugin_) << plugin_.error();
    ui_plugin_ = Plugin::load("gtk_ui", ORVELLE_UI_PLUGIN_ENTRY, ORVELLE_UI_PLUGIN_ABI,
                              sizeof(OrvelleUiPlugin));
    ASSERT_TRUE(ui_plugin_) << ui_plugin_.error();
    login_ = plugin_.table<OrvelleLoginPlugin>();
    ui_ = ui_plugin_.table<OrvelleUiPlugin>();
  }

  // The window's widgets now; found == false when it is not shown.
  Form form() {
    Form f;
    char error[256] = "";
    EXPECT_EQ(ui_->call(read_form, &f, error, sizeof error), 1) << error;
    return f;
  }
  // Waits until the form holds `ready`; the form last read.
  Form form_when(const std::function<bool(const Form&)>& ready) {
    Form f;
    eventually([&] {
      f = form();
      return f.found && ready(f);
    });
    return f;
  }

  // Waits for the window to be shown, mapped and focused; its X window.
  Window shown() {
    std::optional<Window> w;
    EXPECT_TRUE(eventually([&] { return (w = find_window()).has_value(); })) << "no window";
    if (!w) return None;
    run({"xdotool", "windowactivate", "--sync", std::to_string(*w)});
    EXPECT_TRUE(form_when([](const Form& f) { return f.username().focused; }).found);
    return *w;
  }

  // The window manager's close (the title bar's close button): _NET_CLOSE_WINDOW to the root.
  void close_by_window_manager(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(screen_.display(), "_NET_CLOSE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 2;  // a pager or other tool, as a user's click would be
    XSendEvent(screen_.display(), screen_.root(), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(screen_.display());
  }

  bool window_gone() {
    return eventually([] { return !find_window(); });
  }

  Plugin plugin_, ui_plugin_;
  const OrvelleLoginPlugin* login_ = nullptr;
  const OrvelleUiPlugin* ui_ = nullptr;
  Screen screen_;
};

// ---------------------------------------------------------------------------------------------

enum class Logo { kMark, kUnreadable, kNone };
struct LayoutCase {
  const char* name;
  Logo logo;
};
void PrintTo(const LayoutCase& c, std::ostream* os) {
  *os << c.name;
}
class GtkLoginLayout : public GtkLoginDesktop, public ::testing::WithParamInterface<LayoutCase> {};

// The mark's green, as drawn on screen.
bool mark_green(const Rgb& p) {
  return p.g > 90 && p.g > p.r + 50 && p.g > p.b + 25;
}
bool dark(const Rgb& p) {
  return p.r + p.g + p.b < 3 * 100;
}

TEST_P(GtkLoginLayout, ShowsTheFormCentredOnTheHostsUiThread) {
  const LayoutCase& c = GetParam();
  TempDir dir("orvelle-login-logo");
  std::string logo;
  if (c.logo == Logo::kMark) logo = std::string(ORVELLE_SOURCE_DIR) + "/assets/orv-mark.png";
  if (c.logo == Logo::kUnreadable) {
    logo = dir.file("broken.png");
    std::ofstream(logo) << "not a picture";
  }
  ScriptedAgent agent({}, logo);
  ShowThread show(login_, agent.request());
  const Window w = shown();
  ASSERT_NE(w, None);

  const Form f = form();
  ASSERT_TRUE(f.found);
  EXPECT_NE(f.thread, show.id());  // the caller only waits; GTK runs on the host's thread
  EXPECT_EQ(f.default_width, 400);
  EXPECT_EQ(f.default_height, 480);
  EXPECT_FALSE(f.resizable);
  EXPECT_EQ(f.position, GTK_WIN_POS_CENTER);
  EXPECT_TRUE(f.vertical);
  EXPECT_EQ(f.spacing, 10);
  EXPECT_EQ(std::vector<int>({f.margin_top, f.margin_bottom, f.margin_start, f.margin_end}),
            std::vector<int>(4, 28));
  std::vector<std::string> types;
  for (const Child& child : f.children) {
    types.push_back(child.type);
    EXPECT_FALSE(child.expand) << child.type;
    EXPECT_FALSE(child.fill) << child.type;
    EXPECT_EQ(child.padding, 0u) << child.type;
  }
  std::vector<std::string> expected = {"GtkLabel", "GtkLabel", "GtkEntry",
                                       "GtkEntry", "GtkLabel", "GtkButton"};
  if (c.logo == Logo::kMark) expected.insert(expected.begin(), "GtkImage");
  ASSERT_EQ(types, expected);
  if (c.logo == Logo::kMark) {
    EXPECT_EQ(f.children[0].image_width, 64);  // the 256x256 mark, scaled to fit
    EXPECT_EQ(f.children[0].image_height, 64);
  }
  EXPECT_EQ(f.at(0).text, "<span size=\"xx-large\" weight=\"bold\">orvelle</span>");
  EXPECT_TRUE(f.at(0).markup);
  EXPECT_EQ(f.at(1).text, "Sign in with your work account");
  EXPECT_EQ(f.username().placeholder, "Username");
  EXPECT_TRUE(f.username().visible_chars);
  EXPECT_TRUE(f.username().focused);
  EXPECT_EQ(f.password().placeholder, "Password");
  EXPECT_FALSE(f.password().visible_chars);
  EXPECT_EQ(f.error().text, "");
  EXPECT_TRUE(f.error().wraps);
  EXPECT_EQ(f.button().text, "Sign in & start tracking");
  EXPECT_TRUE(f.button().sensitive);

  // On screen: 400x480 inside the window manager's frame, in the middle of the screen (the
  // frame's title bar shifts it down a little).
  const Screen::Box box = screen_.box(w);
  EXPECT_EQ(box.width, 400);
  EXPECT_EQ(box.height, 480);
  const int screen_width = DisplayWidth(screen_.display(), 0);
  const int screen_height = DisplayHeight(screen_.display(), 0);
  EXPECT_LE(std::abs(box.cx() - screen_width / 2), 8) << box.x;
  EXPECT_LE(std::abs(box.cy() - screen_height / 2), 30) << box.y;

  // The heading has been drawn: dark text where GTK put it.
  const Child heading = f.at(0);
  ASSERT_TRUE(eventually([&] {
    const Screen::Pixels p =
        screen_.grab({box.x + heading.x, box.y + heading.y, heading.width, heading.height});
    return std::count_if(p.px.begin(), p.px.end(), dark) > 50;
  }));
  screenshot(kArtifacts, std::string("form_") + c.name);
  // The logo shows as the mark's green ring, centred above the heading; without one, no green.
  const Screen::Pixels p = screen_.grab(box);
  int x0 = box.width, x1 = -1, y0 = box.height, y1 = -1;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      if (mark_green(p.at(x, y))) {
        x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
      }
  if (c.logo == Logo::kMark) {
    ASSERT_GE(x1, 0) << "no logo on screen";
    EXPECT_LE(x1 - x0 + 1, 64);
    EXPECT_GE(x1 - x0 + 1, 32);
    EXPECT_LE(std::abs((x0 + x1) / 2 - box.width / 2), 2);
    EXPECT_GE(y0, 28);
    EXPECT_LT(y1, heading.y);
  } else {
    EXPECT_EQ(x1, -1) << "green at " << x0 << "," << y0;
  }

  close_by_window_manager(w);
  ASSERT_TRUE(show.returned());
  EXPECT_EQ(show.result().code, ORVELLE_LOGIN_CLOSED);
  EXPECT_EQ(show.result().error, "");
  EXPECT_TRUE(window_gone());
  EXPECT_TRUE(agent.calls().empty());
}

INSTANTIATE_TEST_SUITE_P(Logos, GtkLoginLayout,
                         ::testing::Values(LayoutCase{"mark", Logo::kMark},
                                           LayoutCase{"unreadable", Logo::kUnreadable},
                                           LayoutCase{"none", Logo::kNone}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GtkLoginDesktop, RefusedSignInShowsTheServersReasonAndASecondTrySignsIn) {
  ScriptedAgent agent({{false, "Invalid credentials"}, {true, ""}});
  ShowThread show(login_, agent.request());
  const Window w = shown();
  ASSERT_NE(w, None);

  // Enter in the username entry moves on to the password; Enter there submits.
  type("  Łucja  ");
  key("Return");
  type(" tajne hasło 1 ");
  key("Return");
  ASSERT_TRUE(agent.wait_calls(1));
  const auto first = agent.calls()[0];
  EXPECT_EQ(first.username, "Łucja");
  EXPECT_EQ(first.password, " tajne hasło 1 ");
  EXPECT_NE(first.thread, show.id());

  // The refusal shows the server's reason; the window stays for another try.
  Form f = form_when([](const Form& f) { return f.error().text == "Invalid credentials"; });
  EXPECT_EQ(f.error().text, "Invalid credentials");
  EXPECT_TRUE(f.button().sensitive);
  // Drawn so too: the button's label is dark again, no longer the insensitive grey.
  const Screen::Box box = screen_.box(w);
  const Child button = f.button();
  EXPECT_TRUE(eventually([&] {
    const Screen::Pixels p =
        screen_.grab({box.x + button.x, box.y + button.y, button.width, button.height});
    return std::count_if(p.px.begin(), p.px.end(), dark) > 30;
  }));
  screenshot(kArtifacts, "invalid_credentials");
  EXPECT_FALSE(show.returned(0ms));
  EXPECT_TRUE(find_window());

  // The button sends the same again; this time the agent signs in and the window goes.
  click(w, f.button());
  ASSERT_TRUE(agent.wait_calls(2));
  ASSERT_TRUE(show.returned());
  EXPECT_EQ(show.result().code, ORVELLE_LOGIN_SIGNED_IN);
  EXPECT_EQ(show.result().error, "");
  EXPECT_TRUE(window_gone());
  const auto second = agent.calls()[1];
  EXPECT_EQ(second.username, "Łucja");
  EXPECT_EQ(second.password, " tajne hasło 1 ");
  EXPECT_EQ(agent.calls().size(), 2u);

  // A GTK tray that comes after the sign-in holds the loop from its own thread and is served by
  // the UI thread the window ran on.
  GtkTray holder;
  ASSERT_TRUE(holder.trayer.running());
  ASSERT_NE(holder.api, nullptr);
  struct Running {
    std::thread::id thread;
    std::promise<void> ran;
  } running;
  std::thread tray([&] {
    std::string error;
    ASSERT_TRUE(holder.create(&error)) << error;
    holder.api->post(
        [](void* p) {
          auto* r = static_cast<Running*>(p);
          r->thread = std::this_thread::get_id();
          r->ran.set_value();
        },
        &running);
    const auto [ok, message] = holder.run();
    EXPECT_EQ(ok, 1) << message;
  });
  const bool ran = running.ran.get_future().wait_for(10s) == std::future_status::ready;
  holder.api->stop();
  tray.join();
  ASSERT_TRUE(ran);
  EXPECT_EQ(running.thread, f.thread);
}

TEST_F(GtkLoginDesktop, EmptyFieldsAskForBothAndAnAnswerWithoutReasonSaysSignInFailed) {
  const struct {
    const char* username;
    const char* password;
    bool by_button;
    const char* shown;
    std::size_t requests;
  } cases[] = {
      {"", "", true, kEmpty, 0},
      {"   ", "secret", false, kEmpty, 0},  // white space only is no username
      {"ann", "", false, kEmpty, 0},
      {"ann", "secret", true, "Sign-in failed", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.username + "' / '" + c.password + "'");
    ScriptedAgent agent({{false, ""}});
    ShowThread show(login_, agent.request());
    const Window w = shown();
    ASSERT_NE(w, None);
    type(c.username);
    key("Return");
    type(c.password);
    // Whatever is typed has arrived before the submit.
    const std::string typed_password = c.password;
    ASSERT_TRUE(
        form_when([&](const Form& f) { return f.password().text == typed_password; }).found);
    if (c.by_button)
      click(w, form().button());
    else
      key("Return");
    const std::string expected = c.shown;
    const Form f = form_when([&](const Form& f) { return f.error().text == expected; });
    EXPECT_EQ(f.error().text, expected);
    EXPECT_TRUE(f.button().sensitive);
    EXPECT_EQ(agent.calls().size(), c.requests);
    if (c.requests == 0) screenshot(kArtifacts, "empty_fields");
    close_by_window_manager(w);
    ASSERT_TRUE(show.returned());
    EXPECT_EQ(show.result().code, ORVELLE_LOGIN_CLOSED);
    EXPECT_TRUE(window_gone());
  }
}

TEST_F(GtkLoginDesktop, WhileARequestRunsTheWindowLivesTakesNoSecondAndClosesAtOnce) {
  ScriptedAgent agent({{.signed_in = true, .error = "", .held = true}});
  ShowThread show(login_, agent.request());
  const Window w = shown();
  ASSERT_NE(w, None);
  type("ann");
  key("Return");
  type("secret");
  key("Return");
  ASSERT_TRUE(agent.wait_calls(1));
  Form f = form_when([](const Form& f) { return !f.button().sensitive; });
  EXPECT_FALSE(f.button().sensitive);

  // Submits while it runs start nothing: Enter again, and a click on the insensitive button.
  key("Return");
  click(w, f.button());
  // The window still takes input and draws it: the username grows on screen. (Input is handled
  // in order, so the submits above have been dealt with once it shows.)
  const Screen::Box box = screen_.box(w);
  const Child user = f.username();
  const Screen::Box field{box.x + user.x, box.y + user.y, user.width, user.height};
  click(w, user);
  ASSERT_TRUE(form_when([](const Form& f) { return f.username().focused; }).found);
  const Screen::Pixels before = screen_.grab(field);
  key("End");
  type("ette");
  f = form_when([](const Form& f) { return f.username().text == "annette"; });
  EXPECT_EQ(f.username().text, "annette");
  EXPECT_TRUE(eventually([&] { return differs(screen_.grab(field), before); }));
  screenshot(kArtifacts, "busy");
  EXPECT_EQ(agent.calls().size(), 1u);
  EXPECT_FALSE(f.button().sensitive);

  // Closing does not wait for the answer.
  close_by_window_manager(w);
  ASSERT_TRUE(show.returned());
  EXPECT_EQ(show.result().code, ORVELLE_LOGIN_CLOSED);
  EXPECT_TRUE(window_gone());

  // The answer comes late (a sign-in, even): it finds the window gone and changes nothing.
  agent.release();
  ASSERT_TRUE(agent.wait_answered(1));
  EXPECT_FALSE(form().found);  // the answer's hand-over ran before this read (same queue)
  EXPECT_FALSE(find_window());

  // The host still serves a new window, which knows nothing of the old request.
  ScriptedAgent next({});
  ShowThread again(login_, next.request());
  const Window w2 = shown();
  ASSERT_NE(w2, None);
  EXPECT_EQ(form().error().text, "");
  close_by_window_manager(w2);
  ASSERT_TRUE(again.returned());
  EXPECT_EQ(again.result().code, ORVELLE_LOGIN_CLOSED);
}

TEST_F(GtkLoginDesktop, AWindowOnALoopThatEndsTellsItsCallerTheLoopFailed) {
  // A GTK tray (on the main thread, in the agent) runs the loop on its own thread.
  GtkTray tray;
  ASSERT_TRUE(tray.trayer.running());
  ASSERT_NE(tray.api, nullptr);
  std::promise<void> running;
  std::thread holder([&] {
    std::string error;
    ASSERT_TRUE(tray.create(&error)) << error;
    tray.api->post([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &running);
    const auto [ok, message] = tray.run();
    EXPECT_EQ(ok, 1) << message;
  });
  ASSERT_EQ(running.get_future().wait_for(10s), std::future_status::ready);
  ScriptedAgent agent({});
  {
    ShowThread show(login_, agent.request());
    ASSERT_NE(shown(), None);
    tray.api->stop();
    ASSERT_TRUE(show.returned());
    EXPECT_EQ(show.result().code, ORVELLE_LOGIN_FAILED);
    EXPECT_EQ(show.result().error, "the UI loop has stopped");
  }
  holder.join();
  // GTK is finished for this process: no window any more, and show() says so at once.
  ShowThread late(login_, agent.request());
  ASSERT_TRUE(late.returned());
  EXPECT_EQ(late.result().code, ORVELLE_LOGIN_UNAVAILABLE);
  EXPECT_EQ(late.result().error, "GtkError: the UI loop has stopped");
}

}  // namespace
}  // namespace orvelle
