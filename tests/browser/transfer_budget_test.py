#!/usr/bin/env python3
"""What a case of six full-size screenshots costs to look at.

An agent adds three before/after pairs of 2880x1800 screenshots, each about
2.4 MB as PNG. Headless Chromium opens the case, scrolls through every row
until all pictures are drawn, and the bytes received are counted with the
DevTools Network domain: at most 2 MB on the first visit, at most 100 KB on
a second visit to the same case. The pictures it shows must be renditions
no wider than the page needs, and the enlarged view must not fetch an
original."""
import argparse
import os
import struct
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser  # noqa: E402
from browser_support import end_session, Agent, open_app, sign_in, stop_app  # noqa: E402

WIDTH, HEIGHT = 2880, 1800
FIRST_VISIT_BUDGET = 2_000_000
REPEAT_VISIT_BUDGET = 100_000


def write_screenshot(path, seed):
    """A screenshot-sized PNG: a plain window with a band of detail (noise)
    that keeps the file as large as a real screenshot."""
    background = bytes((236 - seed * 9, 240, 245)) * WIDTH
    random = bytearray(os.urandom(WIDTH * 3 * 280))
    rows = []
    for y in range(HEIGHT):
        rows.append(b"\x00")
        if 700 <= y < 980:
            start = (y - 700) * WIDTH * 3
            rows.append(bytes(random[start:start + WIDTH * 3]))
        else:
            rows.append(background)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(b"".join(rows), 6)))
        f.write(chunk(b"IEND", b""))


def visit(browser, url):
    """Opens `url`, scrolls to the end so every lazy picture loads, waits
    until all are drawn, and answers the bytes received meanwhile."""
    browser.events = []
    browser.navigate(url, timeout=120)
    browser.evaluate("window.scrollTo(0, document.body.scrollHeight)")
    try:
        browser.wait_until("(() => { const images = Array.from(document.querySelectorAll("
                           "'.media img')); return images.length === 6 && images.every(i => "
                           "i.complete && i.naturalWidth > 0); })()", timeout=120)
    except TimeoutError:
        # Say which pictures never arrived and what the app answered for them.
        states = browser.evaluate("Array.from(document.querySelectorAll('.media img')).map(i => "
                                  "[i.currentSrc || i.src, i.loading, i.complete, i.naturalWidth, "
                                  "Math.round(i.getBoundingClientRect().top)])")
        problems = browser.evaluate("Array.from(document.querySelectorAll('.media-problem, "
                                    ".media-empty')).map(p => p.textContent)")
        print("page:", browser.evaluate("document.title"), "pictures:", states,
              "problems:", problems,
              "scrollY:", browser.evaluate("window.scrollY"),
              "height:", browser.evaluate("document.body.scrollHeight"), file=sys.stderr)
        for event in browser.events:
            if event.get("method") == "Network.responseReceived":
                response = event["params"]["response"]
                print("answer:", response["status"], response["url"], file=sys.stderr)
            elif event.get("method") == "Network.loadingFailed":
                print("failed:", event["params"], file=sys.stderr)
        raise
    # A last command so that every event sent before it has been read.
    browser.evaluate("1")
    received = 0
    for event in browser.events:
        if event.get("method") == "Network.loadingFinished":
            received += event["params"]["encodedDataLength"]
        elif event.get("method") == "Network.loadingFailed":
            raise AssertionError(f"a request failed: {event['params']}")
    return received


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrova", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--chromium", default="chromium")
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kestrova-budget-") as scratch:
        folder = os.path.join(scratch, "cases")
        os.mkdir(folder)
        agent = Agent(options.server, folder, scratch)
        created = agent.tool("create_case", {"title": "Six screenshots"})
        case_id = created["case"]["case_id"]
        original_bytes = 0
        for pair in range(3):
            for slot in ("before", "after"):
                path = os.path.join(scratch, f"{slot}-{pair}.png")
                write_screenshot(path, pair * 2 + (slot == "after"))
                original_bytes += os.path.getsize(path)
                agent.tool("add_evidence", {"case_id": case_id, "slot": slot, "file": path})
        # As large as real screenshots, or the budget would prove nothing.
        assert original_bytes > 12_000_000, original_bytes

        app = open_app(options.kestrova, folder, scratch)
        browser = None
        try:
            browser = Browser(options.chromium, os.path.join(scratch, "profile"),
                              width=1440, height=900)
            browser.open_page()
            _, origin = sign_in(browser, app)
            case_url = f"{origin}/cases/{case_id}"

            first = visit(browser, case_url)
            widths = browser.evaluate("Array.from(document.querySelectorAll('.media img'))"
                                      ".map(i => [i.currentSrc, i.clientWidth])")
            for source, shown in widths:
                assert "/renditions/" in source and 0 < shown <= 800, (source, shown)
            print(f"first visit: {first} bytes (the originals are {original_bytes})")
            assert first <= FIRST_VISIT_BUDGET, f"first visit received {first} bytes"

            browser.navigate(f"{origin}/cases")
            second = visit(browser, case_url)
            print(f"repeat visit: {second} bytes")
            assert second <= REPEAT_VISIT_BUDGET, f"repeat visit received {second} bytes"

            # The enlarged view shows a large rendition, not the original.
            view = browser.evaluate("document.querySelector('a.enlarge').dataset.view")
            assert "/renditions/" in view and "/2400/" in view, view
        except BaseException:
            end_session(browser, app, agent)
            print("the app said:", app.stderr.read(), file=sys.stderr)
            raise
        status = end_session(browser, app, agent)
        assert status == 0, f"kestrova open ended with {status}: {app.stderr.read()}"
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
