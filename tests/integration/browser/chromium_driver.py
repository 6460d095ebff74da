#!/usr/bin/python3
"""Loads one page in headless Chromium and waits for the page to put its outcome in the title.

usage: chromium_driver.py CHROMIUM PROFILE_DIR PROXY_PORT URL TIMEOUT_SECONDS LOG_FILE

Talks to the browser over its DevTools pipe (fds 3 and 4, NUL-separated JSON), so no
port is opened. Prints "browser pid N" (the browser leads process group N, which is gone
when the driver ends) and then the last title seen; exit 0 when it begins with "ended".
"""

import ctypes
import fcntl
import json
import os
import select
import signal
import subprocess
import sys
import time


class Pipe:
    def __init__(self, to_browser, from_browser):
        self.to_browser = to_browser
        self.from_browser = from_browser
        self.pending = b""
        self.next_id = 0

    def send(self, method, params=None, session=None):
        self.next_id += 1
        message = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = session
        os.write(self.to_browser, json.dumps(message).encode() + b"\0")
        return self.next_id

    def call(self, method, params=None, session=None, deadline=None):
        wanted = self.send(method, params, session)
        while True:
            message = self.read(deadline)
            if message is None:
                return None
            if message.get("id") == wanted:
                return message

    def read(self, deadline):
        while b"\0" not in self.pending:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.from_browser], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.from_browser, 65536)
            if not chunk:
                return None
            self.pending += chunk
        message, self.pending = self.pending.split(b"\0", 1)
        return json.loads(message)


browser_group = None


def stop(signum, frame):
    # Asked to end early: the browser first, then through the finally below.
    if browser_group:
        os.killpg(browser_group, signal.SIGKILL)
    raise SystemExit(1)


def main():
    global browser_group
    signal.signal(signal.SIGTERM, stop)
    # Browser helpers that outlive their parent come to us, so that we can reap them all.
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    chromium, profile, proxy_port, url, timeout, log_file = sys.argv[1:7]
    deadline = time.monotonic() + float(timeout)
    commands_read, commands_write = os.pipe()
    answers_read, answers_write = os.pipe()
    # Out of the way of 3 and 4 before they are set up in the child.
    high_read = fcntl.fcntl(commands_read, fcntl.F_DUPFD, 10)
    high_write = fcntl.fcntl(answers_write, fcntl.F_DUPFD, 10)

    def pipe_fds():
        os.dup2(high_read, 3)
        os.dup2(high_write, 4)

    flags = [
        "--headless=new", "--no-sandbox", "--autoplay-policy=no-user-gesture-required",
        "--no-first-run", "--user-data-dir=" + profile, "--remote-debugging-pipe",
        "--disable-background-networking", "--disable-component-update",
        "--disable-dev-shm-usage", "--proxy-server=http://127.0.0.1:" + proxy_port,
        "--proxy-bypass-list=<-loopback>",
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1",
    ]
    with open(log_file, "wb") as log:
        browser = subprocess.Popen([chromium] + flags + ["about:blank"], stdin=subprocess.DEVNULL,
                                   stdout=log, stderr=log, preexec_fn=pipe_fds,
                                   pass_fds=(3, 4), start_new_session=True)
    for fd in (commands_read, answers_write, high_read, high_write):
        os.close(fd)
    browser_group = browser.pid
    print("browser pid %d" % browser.pid, flush=True)
    pipe = Pipe(commands_write, answers_read)
    title = "(no title)"
    try:
        targets = pipe.call("Target.getTargets", deadline=deadline)
        pages = [t for t in (targets or {}).get("result", {}).get("targetInfos", [])
                 if t.get("type") == "page"]
        if pages:
            target = pages[0]["targetId"]
        else:
            created = pipe.call("Target.createTarget", {"url": "about:blank"}, deadline=deadline)
            target = created["result"]["targetId"]
        attached = pipe.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                             deadline=deadline)
        session = attached["result"]["sessionId"]
        pipe.call("Page.navigate", {"url": url}, session=session, deadline=deadline)
        while time.monotonic() < deadline:
            answer = pipe.call("Runtime.evaluate", {"expression": "document.title"},
                               session=session, deadline=deadline)
            if answer is None:
                break
            title = answer.get("result", {}).get("result", {}).get("value", title)
            if title.startswith("ended") or title.startswith("error"):
                break
            time.sleep(0.1)
        pipe.call("Browser.close", deadline=time.monotonic() + 5)
    finally:
        try:
            browser.wait(timeout=10)
        except (subprocess.TimeoutExpired, SystemExit):
            os.killpg(browser.pid, signal.SIGKILL)
            browser.wait()
        # Helpers of the browser that outlived it are still in its group; end and reap them.
        try:
            os.killpg(browser.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            while True:
                os.waitpid(-browser.pid, 0)
        except ChildProcessError:
            pass
    print(title)
    return 0 if title.startswith("ended") else 1


if __name__ == "__main__":
    sys.exit(main())
