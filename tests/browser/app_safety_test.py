#!/usr/bin/env python3
"""The review app's credential and confirmations in a real browser.

Headless Chromium opens the address `kestrova open` printed. Then:
- the session cookie belongs to the app's own host name, holds a value the
  address never showed, and another server on 127.0.0.1 (an agent's
  development server, say) that the browser visits sees no credential;
- the printed address works once;
- a case page reached by a path written otherwise ("//cases/<id>") is the
  canonical page, and Remove asks before it removes, even when a script
  error strikes first."""
import argparse
import http.server
import json
import os
import signal
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser  # noqa: E402
from browser_support import (end_session, Agent, click, sign_in, stop_app,  # noqa: E402
                             write_png)


class RecordingServer:
    """A plain HTTP server on another port of 127.0.0.1 that keeps the
    headers of every request it gets."""

    def __init__(self):
        self.requests = []
        recorded = self.requests

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                recorded.append({"path": self.path, "headers": dict(self.headers)})
                body = b"<!doctype html><title>dev server</title><p>dev server</p>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *arguments):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrova", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--chromium", default="chromium")
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kestrova-browser-safety-") as scratch:
        folder = os.path.join(scratch, "cases")
        os.mkdir(folder)
        before = os.path.join(scratch, "before.png")
        write_png(before, 320, 200, (236, 240, 245), (100, 80, 220, 120), (45, 108, 223))
        agent = Agent(options.server, folder, scratch)
        case_id = agent.tool("create_case", {"title": "Safety"})["case"]["case_id"]
        agent.tool("add_evidence", {"case_id": case_id, "slot": "before", "file": before})

        app = subprocess.Popen(
            [options.kestrova, "open", "--no-browser", "--cases-directory", folder],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                     XDG_CACHE_HOME=os.path.join(scratch, "cache"), TMPDIR=scratch))
        other = RecordingServer()
        browser = None
        try:
            browser = Browser(options.chromium, os.path.join(scratch, "profile"))
            browser.open_page()
            address, app_origin = sign_in(browser, app)
            token = address.split("?token=")[1]
            assert browser.evaluate("location.pathname") == "/cases"
            app_host = browser.evaluate("location.hostname")
            assert app_host.endswith(".localhost") and len(app_host) == 32 + 10, app_host
            assert "?token" not in browser.evaluate("location.href")

            cookies = browser.send("Network.getAllCookies")["cookies"]
            kept = [c for c in cookies if c["name"].startswith("kestrova-")]
            assert len(kept) == 1, cookies
            assert kept[0]["domain"] == app_host, kept
            assert kept[0]["httpOnly"] and kept[0]["sameSite"] == "Strict", kept
            assert kept[0]["value"] != token, kept

            # Another local server, by address and by name, gets no credential.
            for page in (f"http://127.0.0.1:{other.port}/", f"http://localhost:{other.port}/"):
                browser.navigate(page)
                assert browser.evaluate("document.title") == "dev server"
            assert len(other.requests) >= 2, other.requests
            for request in other.requests:
                headers = {k.lower(): v for k, v in request["headers"].items()}
                assert "cookie" not in headers, request
                assert token not in json.dumps(request), request
                assert kept[0]["value"] not in json.dumps(request), request

            # The printed address is spent.
            browser.navigate(address)
            assert "used already or is out of date" in browser.evaluate("document.body.innerText")

            # A path written otherwise lands on the canonical page, whose
            # script runs and asks before removing.
            browser.send("Page.addScriptToEvaluateOnNewDocument", {"source": (
                "window.__asked = [];"
                "window.confirm = (q) => { window.__asked.push(q); return false; };")})
            case_page = f"/cases/{case_id}"
            remove = "form[action$='/remove'] button"
            for path, note in ((f"//cases/{case_id}?done=caption", "doubled slash"),
                               (f"{case_page}?done=caption", "failing history")):
                if note == "failing history":
                    browser.send("Page.addScriptToEvaluateOnNewDocument", {"source": (
                        "history.replaceState = () => {"
                        " throw new DOMException('blocked', 'SecurityError'); };")})
                browser.navigate(app_origin + path)
                assert browser.evaluate("location.pathname") == case_page, note
                browser.wait_until(f"document.querySelector({json.dumps(remove)}) !== null")
                click(browser, remove)
                browser.wait_until("window.__asked.length === 1")
                assert browser.evaluate("window.__asked[0]").startswith("Remove"), note
                assert browser.evaluate("location.pathname") == case_page, note
                case = agent.tool("get_case", {"case_id": case_id})
                assert len(case["evidence"]) == 1, (note, case)
        finally:
            other.close()
            status = end_session(browser, app, agent)
        assert status == 0, f"kestrova open ended with {status}: {app.stderr.read()}"
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
