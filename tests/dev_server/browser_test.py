#!/usr/bin/python3
"""The dev server's pages in a real headless Chromium (Selenium and chromedriver).

curl-like clients send no Origin, Sec-Fetch-Site or SameSite handling, so only a browser shows
whether a person can sign in, find their day and sign out, and whether a form on another site
is refused. Usage: browser_test.py DEV_SERVER_BINARY
"""

import contextlib
import functools
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

SERVER_BIN = None
USER, PASSWORD = "demo", "demo-pw"
# Another loopback address is another site to the browser (sites of IP hosts are the address).
ELSEWHERE = "127.0.0.2"


class DevServer:
    """The server binary on a free port with one user, in a temp dir of its own."""

    def __init__(self, extra_args=()):
        self.dir = tempfile.mkdtemp(prefix="orvelle-browser-test-")
        data = os.path.join(self.dir, "data")
        subprocess.run([SERVER_BIN, "--data", data, "--add-user", USER, "--name", "Demo <User>",
                        "--password-stdin", "--kdf-iterations", "1000"],
                       input=PASSWORD + "\n", text=True, check=True, capture_output=True)
        self.log = open(os.path.join(self.dir, "server.log"), "w+")
        self.proc = subprocess.Popen([SERVER_BIN, "--data", data, "--port", "0", *extra_args],
                                     stdout=subprocess.PIPE, stderr=self.log, text=True)
        first = self.proc.stdout.readline()
        match = re.search(r"listening on (http://127\.0\.0\.1:\d+)", first)
        if not match:
            self.stop()
            raise RuntimeError("dev server did not start: " + first)
        self.url = match.group(1)
        # Request lines keep coming on stdout; drain them so the server never blocks on a pipe.
        threading.Thread(target=self.proc.stdout.read, daemon=True).start()

    def api(self, path, body=None, token=None):
        req = urllib.request.Request(self.url + path, method="POST" if body is not None else "GET",
                                     data=json.dumps(body).encode() if body is not None else None,
                                     headers={"Content-Type": "application/json"})
        if token:
            req.add_header("Authorization", "Bearer " + token)
        with urllib.request.urlopen(req, timeout=10) as res:
            return json.loads(res.read())

    def token(self):
        return self.api("/api/v1/agent/login", {"username": USER, "password": PASSWORD})["api_token"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


@contextlib.contextmanager
def site_elsewhere(html):
    """Serves `html` at / from another origin, as a page of another site would."""

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = html.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((ELSEWHERE, 0), Page)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield "http://%s:%d/" % (ELSEWHERE, server.server_address[1])
    finally:
        server.shutdown()
        server.server_close()


def browser(profile_dir):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--user-data-dir=" + profile_dir, "--window-size=1280,1000"):
        options.add_argument(arg)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


class BrowserCase(unittest.TestCase):
    """A fresh server and a fresh browser profile for each test."""

    server_args = ()

    def setUp(self):
        self.server = DevServer(self.server_args)
        self.addCleanup(self.server.stop)
        profile = tempfile.mkdtemp(prefix="orvelle-browser-profile-")
        self.addCleanup(shutil.rmtree, profile, True)
        self.driver = browser(profile)
        self.addCleanup(self.driver.quit)
        self.wait = WebDriverWait(self.driver, 20)

    def until(self, condition):
        """Waits for `condition(driver)`; a time-out names the page the browser is on instead."""
        try:
            return self.wait.until(condition)
        except Exception:
            body = self.driver.find_element(By.TAG_NAME, "body").text
            self.fail("gave up waiting at %s showing: %s" % (self.driver.current_url, body[:300]))

    def open(self, path):
        self.driver.get(self.server.url + path)

    def path(self):
        return self.driver.current_url[len(self.server.url):]

    def sign_in(self, password=PASSWORD):
        self.open("/login")
        self.driver.find_element(By.NAME, "username").send_keys(USER)
        self.driver.find_element(By.NAME, "password").send_keys(password)
        self.driver.find_element(By.CSS_SELECTOR, "form.login button").click()

    def heading(self):
        return self.driver.find_element(By.CSS_SELECTOR, "nav.day strong").text


class Pages(BrowserCase):
    def test_sign_in_move_between_days_and_sign_out(self):
        self.sign_in("wrong")
        self.until(lambda d: d.find_elements(By.CLASS_NAME, "error"))
        self.assertIn("Invalid username or password", self.driver.find_element(By.CLASS_NAME, "error").text)
        self.sign_in()
        self.until(lambda d: self.path().startswith("/me"))
        self.assertIn("Demo <User> (demo)", self.driver.find_element(By.CLASS_NAME, "who").text)
        today = self.heading()
        self.assertRegex(today, r"^\d{4}-\d\d-\d\d$")

        self.driver.find_element(By.PARTIAL_LINK_TEXT, "previous day").click()
        self.until(lambda d: self.heading() != today)
        yesterday = self.heading()
        self.assertLess(yesterday, today)
        self.driver.find_element(By.PARTIAL_LINK_TEXT, "previous day").click()
        self.until(lambda d: self.heading() < yesterday)
        self.driver.find_element(By.PARTIAL_LINK_TEXT, "next day").click()
        self.until(lambda d: self.heading() == yesterday)
        self.driver.find_element(By.LINK_TEXT, "today").click()
        self.until(lambda d: self.heading() == today)

        self.driver.find_element(By.XPATH, "//button[text()='Sign out']").click()
        self.until(lambda d: self.path() == "/login")
        self.open("/me")
        self.until(lambda d: self.path() == "/login")

    def test_forms_posted_from_another_site_are_refused(self):
        # The browser holds the sign-in form's cookie already, as after any visit to /login; only
        # the cross-site protections stand between the other site's form and a session.
        self.open("/login")
        guessed = "0" * 64
        sign_in_there = (
            '<!doctype html><form id="f" method="post" action="%s/login">'
            '<input name="username" value="%s"><input name="password" value="%s">'
            '<input name="csrf" value="%s"><button>go</button></form>'
            % (self.server.url, USER, PASSWORD, guessed))
        with site_elsewhere(sign_in_there) as there:
            self.driver.get(there)
            self.driver.find_element(By.TAG_NAME, "button").click()
            self.until(lambda d: d.current_url.startswith(self.server.url))
            self.assertIn("refused", self.driver.find_element(By.TAG_NAME, "body").text)
        self.open("/me")
        self.until(lambda d: self.path() == "/login")

        # Signed in, a sign-out form on another site leaves the session alone.
        self.sign_in()
        self.until(lambda d: self.path().startswith("/me"))
        sign_out_there = ('<!doctype html><form method="post" action="%s/logout">'
                          '<button>go</button></form>' % self.server.url)
        with site_elsewhere(sign_out_there) as there:
            self.driver.get(there)
            self.driver.find_element(By.TAG_NAME, "button").click()
            self.until(lambda d: d.current_url.startswith(self.server.url))
        self.open("/me")
        self.until(lambda d: d.find_elements(By.CSS_SELECTOR, "nav.day"))
        self.assertTrue(self.path().startswith("/me"))


class TodaysPage(BrowserCase):
    server_args = ("--refresh", "1")

    def test_refreshes_itself_joins_cut_spans_and_shows_titles_as_text(self):
        self.sign_in()
        self.until(lambda d: d.find_elements(By.CSS_SELECTOR, "main[data-refresh]"))
        self.driver.execute_script("window.notReloaded = true")
        # What an agent sends while the page is open: one stretch in one window, cut in two by
        # two uploads, under a title a web page might set.
        title = "<script>window.pwned = 1</script><b>release notes</b>"
        now = time.time()
        token = self.server.token()
        for start, end in ((now - 120, now - 60), (now - 60, now)):
            span = {"app": "firefox", "title": title, "url": "", "category": "productive",
                    "idle": False, "start_ts": start, "end_ts": end, "duration": end - start}
            self.server.api("/api/v1/activities", {"activities": [span]}, token)
        self.until(lambda d: title in d.find_element(By.CSS_SELECTOR, ".windows").text)
        self.assertTrue(self.driver.execute_script("return window.notReloaded === true"),
                        "the page was reloaded instead of redrawn")
        self.assertIsNone(self.driver.execute_script("return window.pwned"))
        self.assertEqual(self.driver.find_elements(By.CSS_SELECTOR, ".windows b"), [])
        blocks = [e for e in self.driver.find_elements(By.CSS_SELECTOR, ".timeline .seg")
                  if e.get_attribute("title").endswith("firefox: " + title)]
        self.assertEqual(len(blocks), 1, "two uploads of one stretch are drawn as one block")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: browser_test.py DEV_SERVER_BINARY [unittest arguments]")
    SERVER_BIN = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
