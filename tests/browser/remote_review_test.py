#!/usr/bin/env python3
"""The review app through a forwarded port, as from another machine.

A TCP relay on another port of 127.0.0.1 stands in for `ssh -L`, an editor's
port forwarding or a container's published port. Headless Chromium opens the
address `kestrova open` printed with only its port changed to the relay's,
and once more with `localhost` for its name; each time it signs in, lands on
the app's own name on the port it came to, and uses the Cases page and a
case page, a change included."""
import argparse
import os
import socket
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser  # noqa: E402
from browser_support import Agent, click, open_app, stop_app, write_png  # noqa: E402


class Relay:
    """Passes bytes both ways between a port of its own and `target`."""

    def __init__(self, target):
        self.target = target
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                near, _ = self.listener.accept()
            except OSError:
                return
            try:
                far = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                near.close()
                continue
            for source, sink in ((near, far), (far, near)):
                threading.Thread(target=self._pump, args=(source, sink), daemon=True).start()

    @staticmethod
    def _pump(source, sink):
        try:
            while data := source.recv(65536):
                sink.sendall(data)
        except OSError:
            pass
        finally:
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass

    def close(self):
        self.listener.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrova", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--chromium", default="chromium")
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kestrova-browser-remote-") as scratch:
        folder = os.path.join(scratch, "cases")
        os.mkdir(folder)
        before = os.path.join(scratch, "before.png")
        write_png(before, 320, 200, (236, 240, 245), (100, 80, 220, 120), (45, 108, 223))
        agent = Agent(options.server, folder, scratch)
        case_id = agent.tool("create_case", {"title": "From the laptop"})["case"]["case_id"]
        agent.tool("add_evidence", {"case_id": case_id, "slot": "before", "file": before})

        browser = Browser(options.chromium, os.path.join(scratch, "profile"))
        browser.open_page()
        passed = 0
        try:
            for name in ("127.0.0.1", "localhost"):
                app = open_app(options.kestrova, folder, scratch)
                relay = None
                try:
                    printed = app.stdout.readline().strip()
                    assert printed.startswith("http://127.0.0.1:") and "?token=" in printed, \
                        printed
                    authority = printed.split("/")[2]
                    relay = Relay(int(authority.split(":")[1]))
                    # The printed address with its port (and name) changed.
                    browser.navigate(printed.replace(authority, f"{name}:{relay.port}", 1))
                    origin = browser.evaluate("location.origin")
                    host = browser.evaluate("location.hostname")
                    assert host.endswith(".localhost") and len(host) == 32 + 10, host
                    assert origin == f"http://{host}:{relay.port}", origin
                    assert browser.evaluate("location.pathname") == "/cases"
                    browser.wait_until("document.body !== null && "
                                       "document.body.innerText.includes('From the laptop')")
                    for action, archived in (("archive", True), ("restore", False)):
                        button = f"form[action$='/{action}'] button"
                        browser.navigate(f"{origin}/cases/{case_id}")
                        browser.wait_until(f"document.querySelector({button!r}) !== null")
                        click(browser, button)
                        # The notice, not the address: the page's script
                        # takes the outcome out of the address at once.
                        browser.wait_until("document.querySelector('.notice-done') !== null")
                        case = agent.tool("get_case", {"case_id": case_id})
                        assert case["archived"] == archived, (name, action, case)
                    passed += 1
                finally:
                    if relay:
                        relay.close()
                    status = stop_app(app)
                assert status == 0, f"kestrova open ended with {status}: {app.stderr.read()}"
        finally:
            browser.close()
            agent.close()
    print(f"{passed} passed, 0 failed")


if __name__ == "__main__":
    main()
