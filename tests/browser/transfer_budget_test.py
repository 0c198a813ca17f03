#!/usr/bin/env python3
"""What the Cases page and a case of six full-size screenshots cost to look at.

An agent adds three before/after pairs of 2880x1800 screenshots, each about
2.4 MB as PNG, and three more cases with one of them each. Headless Chromium
opens the Cases page, then the case, scrolling through every row until all
pictures are drawn, and the bytes received are counted with the DevTools
Network domain: each Cases page thumbnail at most 20 KB; at most 2 MB on the
first visit to the case, at most 100 KB on a second visit to either page,
which fetches no style sheet, script or picture again. The pictures it shows must be renditions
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
# Cases page thumbnails: drawn at 72x45, made twice as wide for dense screens.
THUMBNAIL_WIDTH = 144
THUMBNAIL_BUDGET = 20_000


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


def visit(browser, url, pictures=".media img", count=6):
    """Opens `url`, scrolls to the end so every lazy picture loads, waits
    until all `count` `pictures` are drawn, and answers the bytes received
    meanwhile, and those of each answer by address."""
    browser.events = []
    browser.navigate(url, timeout=120)
    browser.evaluate("window.scrollTo(0, document.body.scrollHeight)")
    try:
        browser.wait_until("(() => { const images = Array.from(document.querySelectorAll("
                           f"'{pictures}')); return images.length === {count} && "
                           "images.every(i => i.complete && i.naturalWidth > 0); })()",
                           timeout=120)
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
    addresses = {}
    answers = {}
    for event in browser.events:
        if event.get("method") == "Network.responseReceived":
            addresses[event["params"]["requestId"]] = event["params"]["response"]["url"]
        elif event.get("method") == "Network.loadingFinished":
            received += event["params"]["encodedDataLength"]
            address = addresses.get(event["params"]["requestId"], "?")
            answers[address] = answers.get(address, 0) + event["params"]["encodedDataLength"]
        elif event.get("method") == "Network.loadingFailed":
            raise AssertionError(f"a request failed: {event['params']}")
    return received, answers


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
        # More cases with one of the same screenshots each, for the Cases page.
        listed = [case_id]
        for number in range(3):
            other = agent.tool("create_case", {"title": f"Another screen {number + 1}"})
            listed.append(other["case"]["case_id"])
            agent.tool("add_evidence", {"case_id": listed[-1], "slot": "after",
                                        "file": os.path.join(scratch, f"after-{number}.png")})

        app = open_app(options.kestrova, folder, scratch)
        browser = None
        try:
            browser = Browser(options.chromium, os.path.join(scratch, "profile"),
                              width=1440, height=900)
            browser.open_page()
            _, origin = sign_in(browser, app)
            case_url = f"{origin}/cases/{case_id}"
            cases_url = f"{origin}/cases"

            # The Cases page: a small picture of each case, a thumbnail
            # rendition of a few KB, not a column-wide one.
            browser.send("Network.clearBrowserCache")
            cases_first, answers = visit(browser, cases_url, "img.case-thumb", len(listed))
            thumbnails = {a: n for a, n in answers.items() if "/renditions/" in a}
            assert len(thumbnails) == len(listed), answers
            for address, size in thumbnails.items():
                assert f"/{THUMBNAIL_WIDTH}/" in address, address
                assert size <= THUMBNAIL_BUDGET, f"{address}: {size} bytes"
            print(f"Cases page, first visit: {cases_first} bytes "
                  f"({len(listed)} thumbnails, largest {max(thumbnails.values())} bytes)")
            cases_repeat, answers = visit(browser, cases_url, "img.case-thumb", len(listed))
            print(f"Cases page, repeat visit: {cases_repeat} bytes")
            # Only the page itself is fetched again: style sheets, scripts,
            # the icon and the thumbnails are kept.
            fetched = [a for a, n in answers.items()
                       if n > 0 and ("/assets/" in a or "/renditions/" in a)]
            assert not fetched, fetched
            assert cases_repeat <= REPEAT_VISIT_BUDGET, f"repeat visit received {cases_repeat}"

            browser.send("Network.clearBrowserCache")
            first, _ = visit(browser, case_url)
            widths = browser.evaluate("Array.from(document.querySelectorAll('.media img'))"
                                      ".map(i => [i.currentSrc, i.clientWidth])")
            for source, shown in widths:
                assert "/renditions/" in source and 0 < shown <= 800, (source, shown)
            print(f"case page, first visit: {first} bytes (the originals are {original_bytes})")
            assert first <= FIRST_VISIT_BUDGET, f"first visit received {first} bytes"

            # Back from the Cases page, as a reviewer comes back to a case.
            visit(browser, cases_url, "img.case-thumb", len(listed))
            second, answers = visit(browser, case_url)
            print(f"case page, repeat visit: {second} bytes")
            fetched = [a for a, n in answers.items()
                       if n > 0 and ("/assets/" in a or "/renditions/" in a)]
            assert not fetched, fetched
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
