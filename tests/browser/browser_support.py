"""What the browser tests share: pictures to add, the agent's server over
stdio, the review app started and signed in to, and a real mouse click."""
import json
import os
import signal
import struct
import subprocess
import time
import zlib


def write_png(path, width, height, background, box, box_color):
    """A screenshot-like picture: a plain background with one coloured box."""
    rows = []
    for y in range(height):
        row = bytearray(b"\x00")
        for x in range(width):
            inside = box[0] <= x < box[2] and box[1] <= y < box[3]
            row += bytes(box_color if inside else background)
        rows.append(bytes(row))
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(b"".join(rows), 9)))
        f.write(chunk(b"IEND", b""))


class Agent:
    """kestrova-mcp driven over stdio, one request and answer at a time."""

    def __init__(self, server, folder, scratch):
        self.process = subprocess.Popen(
            [server, "--cases-directory", folder], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, TMPDIR=scratch))
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "browser-test", "version": "1"}})

    def request(self, method, params):
        self.next_id += 1
        self.process.stdin.write(json.dumps({"jsonrpc": "2.0", "id": self.next_id,
                                             "method": method, "params": params}) + "\n")
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline())
        assert answer.get("id") == self.next_id, answer
        return answer["result"]

    def tool(self, name, arguments):
        result = self.request("tools/call", {"name": name, "arguments": arguments})
        text = result["content"][0]["text"]
        assert not result.get("isError"), text
        return json.loads(text)

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def open_app(kestrova, folder, scratch):
    """`kestrova open --no-browser` on the folder, with settings of its own;
    its first line of output is the address."""
    return subprocess.Popen(
        [kestrova, "open", "--no-browser", "--cases-directory", folder],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=dict(os.environ, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                 XDG_CACHE_HOME=os.path.join(scratch, "cache"), TMPDIR=scratch))


def sign_in(browser, app):
    """Opens in `browser` the address `kestrova open` printed first, which the
    app carries over to a host name of its own, and answers that address and
    the app's origin, under which all its pages are."""
    address = app.stdout.readline().strip()
    assert address.startswith("http://127.0.0.1:") and "?token=" in address, address
    browser.navigate(address)
    return address, browser.evaluate("location.origin")


def end_session(browser, app, agent):
    """Closes the browser (when it was started), stops the app and the agent,
    and answers the app's exit status."""
    if browser:
        browser.close()
    status = stop_app(app)
    agent.close()
    return status


def stop_app(app):
    """Stops the app as Ctrl+C would and answers its exit status. Its way out
    (the leak check of a sanitizer build among it) may take long on a loaded
    machine, so only a hang is cut short."""
    app.send_signal(signal.SIGTERM)
    try:
        return app.wait(timeout=150)
    except subprocess.TimeoutExpired:
        app.kill()
        return app.wait()


def click(browser, selector):
    """A real mouse click in the middle of the element."""
    browser.evaluate(f"document.querySelector({json.dumps(selector)})"
                     ".scrollIntoView({block: 'center'})")
    box = browser.evaluate(
        f"(() => {{ const r = document.querySelector({json.dumps(selector)})"
        ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()")
    for kind in ("mousePressed", "mouseReleased"):
        browser.send("Input.dispatchMouseEvent", {"type": kind, "x": box[0], "y": box[1],
                                                  "button": "left", "clickCount": 1})


def page_errors(browser):
    """Errors the pages logged or threw so far."""
    problems = [e["params"]["entry"]["text"] for e in browser.events
                if e.get("method") == "Log.entryAdded" and e["params"]["entry"]["level"] == "error"]
    problems += [e["params"]["exceptionDetails"]["text"] for e in browser.events
                 if e.get("method") == "Runtime.exceptionThrown"]
    return problems
