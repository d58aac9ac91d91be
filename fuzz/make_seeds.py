#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/.

The targets read their input through libFuzzer's FuzzedDataProvider: strings and the remaining
bytes from the front (a string ends at a backslash followed by another character, and two
backslashes stand for one), integers and booleans from the back, last byte first. Seed() lays
out an input in that order so that each seed means what its name says.
"""
import os
import struct
import sys


class Seed:
    def __init__(self):
        self.front = b""
        self.back = []  # in the order the target consumes them

    def string(self, s):
        b = s.encode() if isinstance(s, str) else s
        self.front += b.replace(b"\\", b"\\\\") + b"\\\n"
        return self

    def rest(self, s):
        self.front += s.encode() if isinstance(s, str) else s
        return self

    def byte(self, v):
        self.back.append(v & 0xFF)
        return self

    def u64(self, v):
        # Integral types take their bytes from the back, most significant last.
        for i in range(8):
            self.back.append((v >> (8 * (7 - i))) & 0xFF)
        return self

    def bytes(self):
        return self.front + bytes(reversed(self.back))


def classify():
    server = '{"productive": ["Blender", "  ÉDITEUR  "], "sites_unproductive": "news.example"}'
    toml = '[agent]\nserver_url = "https://t.example"\n[rules]\nproductive = ["inkscape", 42]\n'
    return {
        "builtin-browser-title": Seed().byte(0).string("firefox")
        .string("Pull requests · github.com - Mozilla Firefox").string("").rest(""),
        "builtin-url-in-title": Seed().byte(0).string("kitty")
        .string("curl https://www.YouTube.com/watch?v=1).").string("").rest(""),
        "builtin-given-url": Seed().byte(0).string("chromium")
        .string("Inbox").string("https://user@[::1]:8080/x").rest(""),
        "builtin-unicode": Seed().byte(0).string("Grüße")
        .string("Ｒeddit — \u212Aelvin ".encode() + b"\xff\xfe | news.ycombinator.com")
        .string("").rest(""),
        "server-rules": Seed().byte(1).string("blender").string("scene.blend - Blender")
        .string("").rest(server),
        "settings-rules": Seed().byte(2).string("Inkscape").string("drawing.svg")
        .string("").rest(toml),
    }


def settings():
    full = (
        "# Auto-saved by orvelle\n[agent]\nserver_url = \"https://track.example\"\n"
        "api_token = \"tok\\u0001\"\npoll_interval = 5.0\nidle_threshold = \"180\"\n"
        "screenshots_enabled = 0\nscreenshot_interval = nan\nscreenshot_max_width = 1280.9\n"
        "flush_interval = 1e+16\nbatch_size = true\nbuffer_path = \"~/buf.db\"\n"
        "shots_dir = \"$HOME/shots\"\n[rules]\nproductive = [\"blender\"]\n"
    )
    def seed(user, defaults, env=()):
        s = Seed().string(user).string(defaults)
        names = ["ORVELLE_SERVER_URL", "QUILLMOOR_SERVER_URL", "ORVELLE_API_TOKEN",
                 "QUILLMOOR_API_TOKEN"]
        env = dict(env)
        for n in names:
            s.byte(1 if n in env else 0)
            if n in env:
                s.string(env[n])
        return s
    return {
        "full-file": seed(full, ""),
        "defaults-only": seed("", '[agent]\nserver_url = "https://org.example"\n'),
        "top-level-keys": seed('server_url = 7\napi_token = 2024-01-02T03:04:05Z\n', "x = ["),
        "env-wins": seed('server_url = "https://file.example"\n', "",
                         {"ORVELLE_SERVER_URL": "https://env.example",
                          "QUILLMOOR_API_TOKEN": b"t\xff"}),
        "bad-type": seed("[agent]\npoll_interval = [1]\n", ""),
        "agent-not-table": seed("agent = 1\n", ""),
    }


def policy():
    def seed(body, local_shots=1):
        s = Seed().byte(local_shots).byte(1).byte(1).byte(0)
        s.byte(1).u64(0x7000000000000000).byte(0).u64(0x0100000000000000)  # two doubles
        return s.byte(1).rest(body)
    return {
        "full-reply": seed(
            '{"user": "ada", "name": "Ada L", "role": "dev", "company": "Tarnwick",'
            ' "private_active": false, "private_allowed": 0, "server_time": 1700000000.5,'
            ' "screenshots": {"enabled": true, "blur": 1, "random": "", "interval": "600"},'
            ' "idle_threshold": 240, "rules": {"productive": ["blender"], "neutral": "x"}}'),
        "shots-on-against-local": seed('{"screenshots": {"enabled": true}}', local_shots=0),
        "bad-interval": seed('{"screenshots": {"interval": "soon"}, "rules": {"productive": 1}}'),
        "screenshots-not-object": seed('{"screenshots": [1], "user": {"a": [1, 2.5e300]}}'),
        "empty-object": seed("{}"),
        "not-json": seed("not json"),
    }


def xprop():
    return {
        "root": Seed().string("").rest("_NET_ACTIVE_WINDOW(WINDOW): window id # 0x1e00007, 0x0\n"),
        "root-not-found": Seed().string("").rest("_NET_ACTIVE_WINDOW:  not found.\n"),
        "window": Seed().string("").rest(
            '_NET_WM_NAME(UTF8_STRING) = "Grüße \\"x\\" – Editor"\n_NET_WM_PID(CARDINAL) = 4242\n'
            'WM_CLASS(STRING) = "xterm", "XTerm"\n'),
        "wm-name-latin1": Seed().string("").rest('WM_NAME(STRING) = "caf\xe9"\n'.encode("latin-1")),
        "stat-cut-name": Seed().string("/usr/lib/firefox-esr/firefox-esr-beta\0--new")
        .rest("1234 (firefox-esr-bet) S 1 1234 1234 0 -1 4194560"),
        "compound-text": Seed().string("").rest(b"caf\xe9 \x1b%Gd\xc3\xa9j\xc3\xa0\x1b%@ \x1b$)B\xb0\xa1"),
        "idle": Seed().string("").rest(" 123456789\n"),
    }


def ioreg():
    line = '    | |   "HIDIdleTime" = '
    return {
        "ioreg": Seed().string("").rest(
            "+-o Root  <class IORegistryEntry, id 0x100000100, retain 26>\n"
            "  +-o IOHIDSystem  <class IOHIDSystem, id 0x100000123, registered, matched>\n"
            "    | {\n" + line + "1234567890\n    | }\n"),
        "not-digits-first": Seed().string("").rest(line + "<00 01>\n" + line + "\n" + line + "2500000000\n"),
        "osascript": Seed().string("tail").rest("  Google Chrome  \n"),
        "crlf": Seed().string("").rest('"HIDIdleTime" = 42\r\n'),
    }


def json_writer():
    # Kinds: 0 null, 1 bool, 2 int64, 3 uint64, 4 double bits, 5 string, 6 binary, 7 array, 8 object.
    def value(s, v):
        if v is None:
            s.byte(0)
        elif isinstance(v, bool):
            s.byte(1).byte(1 if v else 0)
        elif isinstance(v, tuple) and v[0] == "u64":
            s.byte(3).u64(v[1])
        elif isinstance(v, tuple) and v[0] == "f64":
            s.byte(4).u64(struct.unpack("<Q", struct.pack("<d", v[1]))[0])
        elif isinstance(v, tuple) and v[0] == "bits":
            s.byte(4).u64(v[1])
        elif isinstance(v, int):
            s.byte(2).u64((v + 2 ** 63) & 0xFFFFFFFFFFFFFFFF)  # offset from the smallest int64
        elif isinstance(v, (str, bytes)):
            s.byte(5).string(v)
        elif isinstance(v, list):
            s.byte(7).byte(len(v))
            for e in v:
                value(s, e)
        elif isinstance(v, dict):
            s.byte(8).byte(len(v))
            for k, e in v.items():
                s.string(k)
                value(s, e)
        return s
    return {
        "activities": value(Seed(), [{"app": "Caf\u00e9", "title": "\U0001F600 \"q\"\n\t\\",
                                      "duration": ("f64", 5.0), "ts": ("f64", 1700000000.25),
                                      "idle": False, "url": None, "n": -3}]).rest("lone \x7f"),
        "invalid-utf8": value(Seed(), {b"\xff": b"a\xc3(\xed\xa0\x80\xf4\x90\x80\x80",
                                       b"\xfe": 1}).rest(b"\xc0\xaf"),
        "floats": value(Seed(), [("f64", -0.0), ("f64", 5e-324), ("f64", 1e16), ("f64", 1.5e-7),
                                 ("f64", 0.1), ("f64", float("inf")),
                                 ("bits", 0xFFF8000000000001)]).rest(""),
        "integers": value(Seed(), [-(2 ** 63), 2 ** 63 - 1, ("u64", 2 ** 64 - 1), 0]).rest(""),
    }


def multipart():
    def seed(own, values, image, boundary=None):
        s = Seed().byte(1 if own else 0)
        if not own:
            chars = b"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz'()+_,-./:=?"
            s.byte(len(boundary) - 1)
            for c in boundary.encode():
                s.byte(chars.index(c))
        for v in values:
            s.string(v)
        return s.rest(image)
    meta = ["1700000000.5", "Caf\u00e9", 'a "b"\r\n\U0001F600', "1920", "1080", "0"]
    jpeg = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00\r\n--\r\n\x00\xff\xd9"
    return {
        "client-boundary": seed(True, meta, jpeg),
        "short-boundary": seed(False, meta, jpeg, "b"),
        "dashes-in-value": seed(False, ["\r\n-", "--", "\r\n--x", "", "\r\n\r\n", "--\r\n"],
                                b"\r\n--y--\r\n", "x-"),
        "empty": seed(True, [""] * 6, b""),
    }


def main():
    root = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    for target, seeds in [("fuzz_classify", classify()), ("fuzz_settings", settings()),
                          ("fuzz_policy", policy()), ("fuzz_xprop", xprop()), ("fuzz_ioreg", ioreg()),
                          ("fuzz_json_writer", json_writer()), ("fuzz_multipart", multipart())]:
        d = os.path.join(root, target)
        os.makedirs(d, exist_ok=True)
        for name, seed in seeds.items():
            with open(os.path.join(d, name), "wb") as f:
                f.write(seed.bytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
