#!/usr/bin/python3
"""scripts/demo as a user runs it: the real script, dev server and agent, over a build made before.

    demo_test.py SOURCE_DIR BUILD_DIR

Each demo runs with --no-build (the build is the one under test) and --data in a temporary folder,
headless (no DISPLAY), in a session of its own, and is stopped as Ctrl+C stops it: SIGINT to its
process group.
"""

import os
import re
import shlex
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

SOURCE = BUILD = None


class Demo:
    """One scripts/demo process; its output is collected as it comes."""

    def __init__(self, data, *args):
        env = dict(os.environ, ORVELLE_BUILD_DIR=BUILD)
        env.pop("DISPLAY", None)
        self.proc = subprocess.Popen(
            [os.path.join(SOURCE, "scripts/demo"), "--no-build", "--data", data, *args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True, start_new_session=True, env=env)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        with self.proc.stdout:
            for line in self.proc.stdout:
                self.lines.append(line.rstrip("\n"))

    @property
    def output(self):
        return "\n".join(self.lines)

    def wait_for(self, pattern, timeout=30):
        """The first match of `pattern` in the output, waiting for it."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            m = re.search(pattern, self.output, re.M)
            if m:
                return m
            if self.proc.poll() is not None and not self.reader.is_alive():
                break
            time.sleep(0.1)
        raise AssertionError(f"no {pattern!r} in the demo's output:\n{self.output}")

    def info(self):
        """What the demo printed about itself, once it has."""
        m = self.wait_for(r"^  the agent by hand, while the server runs:\n    (.+)$")
        field = lambda name: self.wait_for(rf"^  {name} +(\S+)").group(1)  # noqa: E731
        url = field("server")
        return {"url": url, "port": int(url.rsplit(":", 1)[1]), "password": field("sign in as  demo /"),
                "agent": field("agent"), "settings": field("settings"), "data": field("data"),
                "log": self.wait_for(r"^  server .*\(log: (\S+)\)").group(1),
                "command": shlex.split(m.group(1))}

    def interrupt(self):
        """Ctrl+C: SIGINT to the demo's process group; its exit status."""
        os.killpg(self.proc.pid, signal.SIGINT)
        return self.wait()

    def wait(self, timeout=60):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            raise AssertionError(f"the demo did not end:\n{self.output}")
        self.reader.join(10)
        return status

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def read_text(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def activity_count(data):
    with sqlite3.connect(os.path.join(data, "server", "dev-server.sqlite3")) as db:
        return db.execute("SELECT count(*) FROM activities").fetchone()[0]


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def eventually(check, timeout=60):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(0.2)
    return False


class DemoTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="orvelle-demo-test-")
        self.data = os.path.join(self.dir, "demo")
        self.demos = []

    def tearDown(self):
        for demo in self.demos:
            demo.kill()
        shutil.rmtree(self.dir, ignore_errors=True)

    def demo(self, *args):
        demo = Demo(self.data, *args)
        self.demos.append(demo)
        return demo

    def test_the_day_survives_a_restart_and_fresh_starts_afresh(self):
        first = self.demo()
        info = first.info()
        self.assertEqual(info["agent"], os.path.join(BUILD, "bin", "orvelle-agent"))
        self.assertEqual(info["settings"], os.path.join(self.data, "agent.toml"))
        self.assertEqual(info["data"], self.data)
        self.assertEqual(info["log"], os.path.join(self.data, "server.log"))
        # Headless, as over SSH: the command is the one the demo runs.
        self.assertEqual(info["command"][-4:], ["-c", info["settings"], "run", "--no-tray"])
        self.assertIn(info["agent"], info["command"])
        self.assertTrue(eventually(lambda: "POST /api/v1/activities 200" in read_text(info["log"])),
                        first.output)

        # The printed command reaches the demo's server as the demo user, by hand.
        by_hand = info["command"][:-2] + ["ping"]
        ping = subprocess.run(by_hand, capture_output=True, text=True, timeout=60)
        self.assertEqual(ping.returncode, 0, ping.stdout + ping.stderr)
        self.assertIn("ok: user=demo", ping.stdout)

        self.assertEqual(first.interrupt(), 130)
        self.assertIn(f"demo: stopped; the day stays in {self.data} for the next scripts/demo",
                      first.lines)
        self.assertFalse(listening(info["port"]))
        kept = activity_count(self.data)
        self.assertGreater(kept, 0)

        again = self.demo("--server-only")
        info_again = again.info()
        self.assertEqual(info_again["password"], info["password"])
        self.assertEqual(activity_count(self.data), kept)
        with urllib.request.urlopen(info_again["url"] + "/login", timeout=10) as page:
            self.assertEqual(page.status, 200)
        self.assertEqual(again.interrupt(), 130)

        fresh = self.demo("--server-only", "--fresh")
        info_fresh = fresh.info()
        self.assertNotEqual(info_fresh["password"], info["password"])
        self.assertEqual(activity_count(self.data), 0)
        self.assertEqual(fresh.interrupt(), 130)

    def test_a_second_demo_takes_another_port_and_says_which(self):
        first = self.demo("--server-only")
        one = first.info()
        second = self.demo("--server-only")
        two = second.info()
        self.assertNotEqual(two["port"], one["port"])
        if one["port"] == 8765:
            self.assertIn("demo: port 8765 on 127.0.0.1 is already in use; taking a free port",
                          second.lines)
        # Each demo's command names its own server; the second keeps a log of its own.
        self.assertIn(f"ORVELLE_SERVER_URL={two['url']}", two["command"])
        self.assertNotEqual(two["log"], one["log"])
        for url in (one["url"], two["url"]):
            with urllib.request.urlopen(url + "/login", timeout=10) as page:
                self.assertEqual(page.status, 200)

        # A port asked for that is taken is refused, in one line that names it.
        third = self.demo("--server-only", "--port", str(one["port"]))
        self.assertEqual(third.wait(), 1)
        self.assertEqual(third.lines[-1], "demo: the dev server did not start: orvelle-dev-server: "
                         f"port {one['port']} on 127.0.0.1 is already in use")

        self.assertEqual(second.interrupt(), 130)
        self.assertFalse(os.path.exists(two["log"]))
        self.assertTrue(read_text(one["log"]).startswith(
            f"orvelle-dev-server listening on {one['url']}\n"))
        self.assertTrue(listening(one["port"]))
        self.assertEqual(first.interrupt(), 130)

    def test_fresh_deletes_nothing_but_a_demo_folder(self):
        os.makedirs(self.data)
        with open(os.path.join(self.data, "precious.txt"), "w", encoding="utf-8") as f:
            f.write("not the demo's\n")
        refused = self.demo("--server-only", "--fresh")
        self.assertEqual(refused.wait(), 1)
        self.assertEqual(refused.lines, [f"demo: {self.data} is not a demo folder (no "
                                         "server/users.toml); --fresh leaves it alone"])
        self.assertEqual(os.listdir(self.data), ["precious.txt"])


if __name__ == "__main__":
    SOURCE, BUILD = (os.path.abspath(p) for p in sys.argv[1:3])
    unittest.main(argv=sys.argv[:1], verbosity=2)
