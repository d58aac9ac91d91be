/* A native Wayland window for the desktop tests: one xdg_toplevel with a given app id and title,
 * filled with one solid colour at whatever size the compositor asks for.
 *
 *   orvelle-test-wl-client --app-id ID --title TITLE --color RRGGBB
 *
 * An empty ID or TITLE sets none: a window without an app id or title, as some programs make.
 * Prints "ready" once its first buffer is committed, then takes commands on stdin, one a line:
 *   title <new title>   sets the title and prints "ok" once the compositor has seen it
 *   quit                exits (as does the end of stdin, or the compositor closing the window)
 * Wayland events keep being dispatched while it waits for a command: a compositor that pings
 * or reconfigures an idle client must get its answer. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

struct buffer {
  struct wl_buffer* wl;
  void* data;
  size_t size;
  int busy;     /* held by the compositor until it releases it */
  int obsolete; /* replaced by a buffer of another size: destroyed once released */
};

struct client {
  struct wl_display* display;
  struct wl_compositor* compositor;
  struct wl_shm* shm;
  struct xdg_wm_base* wm_base;
  struct wl_surface* surface;
  struct xdg_surface* xdg_surface;
  struct xdg_toplevel* toplevel;
  struct buffer* current;
  uint32_t color; /* XRGB8888 */
  int32_t pending_width, pending_height;
  int32_t width, height;
  int ready;
  int running;
};

static void fail(const char* what) {
  fprintf(stderr, "orvelle-test-wl-client: %s\n", what);
  exit(1);
}

static void destroy_buffer(struct buffer* b) {
  wl_buffer_destroy(b->wl);
  munmap(b->data, b->size);
  free(b);
}

static void buffer_release(void* data, struct wl_buffer* wl_buffer) {
  struct buffer* b = data;
  b->busy = 0;
  if (b->obsolete) destroy_buffer(b);
}

static const struct wl_buffer_listener buffer_listener = {.release = buffer_release};

/* A buffer of the given size in one colour, its memory a memfd shared with the compositor. */
static struct buffer* create_buffer(struct client* c, int32_t width, int32_t height) {
  const int32_t stride = width * 4;
  const size_t size = (size_t)stride * (size_t)height;
  int fd = memfd_create("orvelle-test-wl-client", MFD_CLOEXEC);
  if (fd < 0) fail("memfd_create failed");
  if (ftruncate(fd, (off_t)size) != 0) fail("ftruncate failed");
  void* data = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) fail("mmap failed");
  uint32_t* px = data;
  for (size_t i = 0; i < size / 4; ++i) px[i] = c->color;
  struct wl_shm_pool* pool = wl_shm_create_pool(c->shm, fd, (int32_t)size);
  struct buffer* b = calloc(1, sizeof *b);
  if (!b) fail("out of memory");
  b->wl = wl_shm_pool_create_buffer(pool, 0, width, height, stride, WL_SHM_FORMAT_XRGB8888);
  b->data = data;
  b->size = size;
  wl_buffer_add_listener(b->wl, &buffer_listener, b);
  /* The buffer keeps the pool's memory alive on both sides. */
  wl_shm_pool_destroy(pool);
  close(fd);
  return b;
}

static void wm_base_ping(void* data, struct xdg_wm_base* wm_base, uint32_t serial) {
  xdg_wm_base_pong(wm_base, serial);
}

static const struct xdg_wm_base_listener wm_base_listener = {.ping = wm_base_ping};

static void toplevel_configure(void* data, struct xdg_toplevel* toplevel, int32_t width,
                               int32_t height, struct wl_array* states) {
  struct client* c = data;
  c->pending_width = width;
  c->pending_height = height;
}

static void toplevel_close(void* data, struct xdg_toplevel* toplevel) {
  struct client* c = data;
  c->running = 0;
}

/* Newer protocol versions add events; the registry binds version 1 of xdg_wm_base, so only the
 * two above arrive. */
static const struct xdg_toplevel_listener toplevel_listener = {
    .configure = toplevel_configure,
    .close = toplevel_close,
};

/* The configure sequence ends here: the surface gets a buffer of the size asked for (or our own
 * when the compositor leaves it to us) before the acknowledgement is committed. */
static void surface_configure(void* data, struct xdg_surface* xdg_surface, uint32_t serial) {
  struct client* c = data;
  const int32_t width = c->pending_width > 0 ? c->pending_width : 400;
  const int32_t height = c->pending_height > 0 ? c->pending_height : 300;
  xdg_surface_ack_configure(xdg_surface, serial);
  if (!c->current || width != c->width || height != c->height) {
    struct buffer* old = c->current;
    c->current = create_buffer(c, width, height);
    c->width = width;
    c->height = height;
    if (old) {
      if (old->busy)
        old->obsolete = 1;
      else
        destroy_buffer(old);
    }
  }
  wl_surface_attach(c->surface, c->current->wl, 0, 0);
  c->current->busy = 1;
  wl_surface_damage(c->surface, 0, 0, width, height);
  wl_surface_commit(c->surface);
  if (!c->ready) {
    c->ready = 1;
    wl_display_flush(c->display);
    printf("ready\n");
    fflush(stdout);
  }
}

static const struct xdg_surface_listener surface_listener = {.configure = surface_configure};

static void registry_global(void* data, struct wl_registry* registry, uint32_t name,
                            const char* interface, uint32_t version) {
  struct client* c = data;
  if (strcmp(interface, wl_compositor_interface.name) == 0)
    c->compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 1);
  else if (strcmp(interface, wl_shm_interface.name) == 0)
    c->shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
  else if (strcmp(interface, xdg_wm_base_interface.name) == 0)
    c->wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
}

static void registry_global_remove(void* data, struct wl_registry* registry, uint32_t name) {}

static const struct wl_registry_listener registry_listener = {
    .global = registry_global,
    .global_remove = registry_global_remove,
};

static int parse_color(const char* text, uint32_t* out) {
  char* end = NULL;
  if (strlen(text) != 6) return 0;
  const unsigned long v = strtoul(text, &end, 16);
  if (*end != '\0') return 0;
  *out = 0xff000000u | (uint32_t)v;
  return 1;
}

/* One command line from stdin (without its newline). */
static void handle_command(struct client* c, const char* line) {
  if (strncmp(line, "title ", 6) == 0) {
    xdg_toplevel_set_title(c->toplevel, line + 6);
    /* "ok" promises the compositor has handled the request, not merely that it was sent. */
    if (wl_display_roundtrip(c->display) < 0) fail("connection lost");
    printf("ok\n");
    fflush(stdout);
  } else if (strcmp(line, "quit") == 0) {
    c->running = 0;
  } else {
    fprintf(stderr, "orvelle-test-wl-client: unknown command: %s\n", line);
  }
}

int main(int argc, char** argv) {
  const char* app_id = "orvelle-test";
  const char* title = "orvelle test";
  struct client c = {.color = 0xff808080u, .running = 1};
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--app-id") == 0)
      app_id = argv[i + 1];
    else if (strcmp(argv[i], "--title") == 0)
      title = argv[i + 1];
    else if (strcmp(argv[i], "--color") == 0) {
      if (!parse_color(argv[i + 1], &c.color)) fail("--color takes RRGGBB");
    } else
      fail("usage: orvelle-test-wl-client --app-id ID --title TITLE --color RRGGBB");
  }

  c.display = wl_display_connect(NULL);
  if (!c.display) fail("cannot connect to the Wayland display");
  struct wl_registry* registry = wl_display_get_registry(c.display);
  wl_registry_add_listener(registry, &registry_listener, &c);
  if (wl_display_roundtrip(c.display) < 0) fail("connection lost");
  if (!c.compositor || !c.shm || !c.wm_base) fail("the compositor lacks wl_shm or xdg_wm_base");
  xdg_wm_base_add_listener(c.wm_base, &wm_base_listener, &c);

  c.surface = wl_compositor_create_surface(c.compositor);
  c.xdg_surface = xdg_wm_base_get_xdg_surface(c.wm_base, c.surface);
  xdg_surface_add_listener(c.xdg_surface, &surface_listener, &c);
  c.toplevel = xdg_surface_get_toplevel(c.xdg_surface);
  xdg_toplevel_add_listener(c.toplevel, &toplevel_listener, &c);
  if (*app_id) xdg_toplevel_set_app_id(c.toplevel, app_id);
  if (*title) xdg_toplevel_set_title(c.toplevel, title);
  /* The first commit carries no buffer: it asks for the first configure. */
  wl_surface_commit(c.surface);

  char line[4096];
  size_t used = 0;
  int stdin_open = 1;
  while (c.running && stdin_open) {
    /* The usual reading sequence: queued events first, then wait on both descriptors. */
    while (wl_display_prepare_read(c.display) != 0) {
      if (wl_display_dispatch_pending(c.display) < 0) fail("connection lost");
    }
    if (wl_display_flush(c.display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(c.display);
      fail("connection lost");
    }
    struct pollfd fds[2] = {
        {.fd = wl_display_get_fd(c.display), .events = POLLIN},
        /* Commands are taken only once the window is up, so that "ok" never precedes "ready". */
        {.fd = c.ready ? STDIN_FILENO : -1, .events = POLLIN},
    };
    if (poll(fds, 2, -1) < 0) {
      wl_display_cancel_read(c.display);
      if (errno == EINTR) continue;
      fail("poll failed");
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      if (wl_display_read_events(c.display) < 0) fail("connection lost");
    } else {
      wl_display_cancel_read(c.display);
    }
    if (wl_display_dispatch_pending(c.display) < 0) fail("connection lost");

    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = read(STDIN_FILENO, line + used, sizeof line - 1 - used);
      if (n <= 0) {
        stdin_open = 0;
        continue;
      }
      used += (size_t)n;
      char* start = line;
      char* nl;
      while (c.running && (nl = memchr(start, '\n', used - (size_t)(start - line)))) {
        *nl = '\0';
        handle_command(&c, start);
        start = nl + 1;
      }
      used -= (size_t)(start - line);
      memmove(line, start, used);
      if (used == sizeof line - 1) used = 0; /* a line too long for us: dropped */
    }
  }

  xdg_toplevel_destroy(c.toplevel);
  xdg_surface_destroy(c.xdg_surface);
  wl_surface_destroy(c.surface);
  if (c.current) destroy_buffer(c.current);
  xdg_wm_base_destroy(c.wm_base);
  wl_shm_destroy(c.shm);
  wl_compositor_destroy(c.compositor);
  wl_registry_destroy(registry);
  wl_display_roundtrip(c.display);
  wl_display_disconnect(c.display);
  return 0;
}
