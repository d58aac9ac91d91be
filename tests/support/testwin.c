/* A tiny X11 window for desktop tests: it sets the properties that the agent reads (_NET_WM_NAME
 * as UTF-8, _NET_WM_PID, WM_CLASS), maps itself, prints its window id ("0x..." and a newline) on
 * standard output once mapped, and lives until its standard input reaches end of file or it is
 * killed.
 * Usage: testwin [TITLE [INSTANCE [CLASS]]]
 * An empty TITLE sets no _NET_WM_NAME, and an empty INSTANCE and CLASS no WM_CLASS: a window
 * without them, as some X programs make. */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* title = argc > 1 ? argv[1] : "orvelle test window";
  char* instance = argc > 2 ? argv[2] : "testwin";
  char* klass = argc > 3 ? argv[3] : "OrvelleTest";

  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "testwin: cannot open display\n");
    return 1;
  }
  int screen = DefaultScreen(dpy);
  Window win = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), 10, 10, 320, 200, 0,
                                   BlackPixel(dpy, screen), WhitePixel(dpy, screen));
  XSelectInput(dpy, win, StructureNotifyMask);

  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  if (*title)
    XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    (const unsigned char*)title, (int)strlen(title));
  long pid = (long)getpid();
  XChangeProperty(dpy, win, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32,
                  PropModeReplace, (const unsigned char*)&pid, 1);
  XClassHint hint = {instance, klass};
  if (*instance || *klass) XSetClassHint(dpy, win, &hint);

  XMapWindow(dpy, win);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify) break;
  }
  printf("0x%lx\n", (unsigned long)win);
  fflush(stdout);

  struct pollfd fds[2] = {{0, POLLIN, 0}, {ConnectionNumber(dpy), POLLIN, 0}};
  for (;;) {
    while (XPending(dpy)) {
      XEvent ev;
      XNextEvent(dpy, &ev);
    }
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[0].revents) {
      char buf[64];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
    if (fds[1].revents & (POLLHUP | POLLERR)) break;
  }
  XDestroyWindow(dpy, win);
  XCloseDisplay(dpy);
  return 0;
}
