#!/usr/bin/env python3
"""Comparing before and after on the case page, in a real browser.

An agent's server creates a case whose before and after pictures differ only
in one known rectangle, a second image row, and a video row; headless
Chromium opens the case through `kestrova open --no-browser` and checks the
four ways to compare by name, the share of changed pixels, that in
Difference mode the highlight on screen is where the rectangle is, that the
Swipe and Overlay sliders move with the arrow keys, that Actual size shows
one image pixel per CSS pixel with both sides at the same offset after a
pan, that the choice is remembered, the enlarged view's keys, and on a
phone-sized screen that Swipe is the default and every control is at least
44 × 44 px. A screenshot of each mode is kept in the build folder, and two
in dark mode."""
import argparse
import base64
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser  # noqa: E402
from browser_support import (end_session, Agent, click, page_errors, open_app, sign_in, stop_app,  # noqa: E402
                             write_png)

WIDTH, HEIGHT = 960, 600
# The one rectangle that differs: x, y, width, height in image pixels.
CHANGED = (640, 360, 200, 60)
BACKGROUND = (236, 240, 245)
PANEL = (330, 120, 300, 200)


def key(browser, name, code=None, text=None):
    """A real key press, as the keyboard sends it."""
    down = {"type": "keyDown", "key": name, "code": code or name,
            "windowsVirtualKeyCode": {"ArrowLeft": 37, "ArrowUp": 38, "ArrowRight": 39,
                                      "ArrowDown": 40, "Enter": 13, "Escape": 27, "End": 35,
                                      "Home": 36}
            .get(name, ord(name.upper()) if len(name) == 1 else 0)}
    if text:
        down["text"] = text
    browser.send("Input.dispatchKeyEvent", down)
    browser.send("Input.dispatchKeyEvent", {"type": "keyUp", "key": name, "code": down["code"],
                                            "windowsVirtualKeyCode": down["windowsVirtualKeyCode"]})


def typed(browser, character):
    key(browser, character, code=("Digit" + character) if character.isdigit()
        else "Key" + character.upper(), text=character)


def drag(browser, start, end, steps=6):
    browser.send("Input.dispatchMouseEvent", {"type": "mousePressed", "x": start[0], "y": start[1],
                                              "button": "left", "clickCount": 1})
    for i in range(1, steps + 1):
        x = start[0] + (end[0] - start[0]) * i / steps
        y = start[1] + (end[1] - start[1]) * i / steps
        browser.send("Input.dispatchMouseEvent", {"type": "mouseMoved", "x": x, "y": y,
                                                  "button": "left", "buttons": 1})
    browser.send("Input.dispatchMouseEvent", {"type": "mouseReleased", "x": end[0], "y": end[1],
                                              "button": "left", "clickCount": 1})


def pressed(browser, group):
    return browser.evaluate(
        f"Array.from(document.querySelectorAll('#compare-bar [data-{group}]'))"
        ".filter(b => b.getAttribute('aria-pressed') === 'true').map(b => b.textContent)")


def highlighted_box(browser, clip):
    """The bounding box, in page coordinates, of the highlight colour in a
    screenshot of `clip`, decoded by the browser itself (a Blob is no
    address, so the page's Content-Security-Policy does not apply)."""
    shot = browser.send("Page.captureScreenshot",
                        {"format": "png", "clip": dict(clip, scale=1)})["data"]
    return browser.evaluate(f"""(async () => {{
        const bytes = Uint8Array.from(atob({json.dumps(shot)}), c => c.charCodeAt(0));
        const bitmap = await createImageBitmap(new Blob([bytes], {{type: 'image/png'}}));
        const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
        const context = canvas.getContext('2d');
        context.drawImage(bitmap, 0, 0);
        const pixels = context.getImageData(0, 0, bitmap.width, bitmap.height).data;
        let left = Infinity, top = Infinity, right = -1, bottom = -1, count = 0;
        for (let y = 0; y < bitmap.height; ++y)
          for (let x = 0; x < bitmap.width; ++x) {{
            const i = (y * bitmap.width + x) * 4;
            const [r, g, b] = [pixels[i], pixels[i + 1], pixels[i + 2]];
            // Added pixels (blue) and the outline of a change (magenta).
            if ((r < 40 && g > 60 && g < 120 && b > 190) ||
                (r > 160 && r < 200 && g < 30 && b > 90 && b < 130)) {{
              left = Math.min(left, x); right = Math.max(right, x);
              top = Math.min(top, y); bottom = Math.max(bottom, y); ++count;
            }}
          }}
        return count ? [left + {clip['x']}, top + {clip['y']}, right + 1 + {clip['x']},
                        bottom + 1 + {clip['y']}, count] : null;
    }})()""")


def rect(browser, selector, index=0):
    return browser.evaluate(
        f"(() => {{ const r = document.querySelectorAll({json.dumps(selector)})[{index}]"
        ".getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })()")


def held_requests(browser, count):
    """Waits until requests for `count` addresses are held by the Fetch
    domain, and answers the ids of all held so far."""
    addresses = {}
    while len(addresses) < count:
        event = browser.wait_for_event("Fetch.requestPaused")
        addresses.setdefault(event["params"]["request"]["url"], []).append(
            event["params"]["requestId"])
    return [request for requests in addresses.values() for request in requests]


def release(browser, held):
    """Lets the held requests go on, those held since too, and holds no
    more."""
    held = held + [e["params"]["requestId"] for e in browser.events
                   if e.get("method") == "Fetch.requestPaused"]
    browser.events = [e for e in browser.events if e.get("method") != "Fetch.requestPaused"]
    for request in held:
        browser.send("Fetch.continueRequest", {"requestId": request})
    browser.send("Fetch.disable")


# Records, whenever the enlarged view's label changes, the label, what is
# drawn, and whether that is what the label names: a file of that row's
# side, loaded, or its video.
VIEWER_RECORDER = """(() => {
  window.viewerRecords = [];
  const label = document.getElementById('viewer-label');
  const image = document.getElementById('viewer-image');
  const video = document.getElementById('viewer-video');
  const note = () => {
    const text = label.textContent;
    const match = /Row (\\d+) \u00b7 (Before|After)/.exec(text);
    let drawn = false;
    if (match) {
      const row = document.querySelectorAll('.row')[Number(match[1]) - 1];
      const side = Array.from(row.querySelectorAll('.side'))
        .find(s => s.querySelector('.side-label').textContent === match[2]);
      const link = side && side.querySelector('a.enlarge');
      if (!image.hidden && link) {
        const file = new URL(link.href).pathname.split('/').pop();
        drawn = image.complete && image.naturalWidth > 0 &&
          new URL(image.src).pathname.endsWith('/' + file);
      } else if (side && !video.hidden) {
        drawn = video.src === side.querySelector('video').src;
      }
    }
    window.viewerRecords.push([text, image.hidden ? video.getAttribute('src') : image.src, drawn]);
  };
  new MutationObserver(note).observe(label, {childList: true, characterData: true, subtree: true});
})()"""


LONG_TITLE = "Checkout button keeps its place when the basket grows beyond the window"

# The words of the elements' text that are drawn on more than one line.
BROKEN_WORDS = """(selector) => Array.from(document.querySelectorAll(selector)).flatMap(e => {
  const text = e.firstChild, broken = [], word = /\\S+/g;
  for (let m; (m = word.exec(text.textContent));) {
    const range = document.createRange();
    range.setStart(text, m.index);
    range.setEnd(text, m.index + m[0].length);
    const lines = new Set(Array.from(range.getClientRects()).map(r => Math.round(r.top)));
    if (lines.size > 1) broken.push(m[0]);
  }
  return broken;
})"""

# How many lines each of the elements' text takes.
LINES = """(selector) => Array.from(document.querySelectorAll(selector)).map(e => {
  const range = document.createRange();
  range.selectNodeContents(e);
  return new Set(Array.from(range.getClientRects()).map(r => Math.round(r.top))).size;
})"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrova", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--chromium", default="chromium")
    parser.add_argument("--screenshots", required=True, help="folder for the screenshots")
    options = parser.parse_args()
    os.makedirs(options.screenshots, exist_ok=True)

    def shot(browser, name):
        browser.screenshot(os.path.join(options.screenshots, f"compare-{name}.png"))

    with tempfile.TemporaryDirectory(prefix="kestrova-compare-") as scratch:
        folder = os.path.join(scratch, "cases")
        os.mkdir(folder)
        # The same settings page twice, but for one rectangle.
        before = os.path.join(scratch, "before.png")
        after = os.path.join(scratch, "after.png")
        box = (CHANGED[0], CHANGED[1], CHANGED[0] + CHANGED[2], CHANGED[1] + CHANGED[3])
        write_png(before, WIDTH, HEIGHT, BACKGROUND, box, BACKGROUND)
        write_png(after, WIDTH, HEIGHT, BACKGROUND, box, (31, 138, 91))
        panel_box = (PANEL[0], PANEL[1], PANEL[0] + PANEL[2], PANEL[1] + PANEL[3])
        second = os.path.join(scratch, "second.png")
        write_png(second, 480, 300, (250, 250, 250), panel_box, (90, 90, 90))
        movie = os.path.join(scratch, "clip.mp4")
        with open(movie, "wb") as f:  # boxes only: enough to be a video row
            def box_bytes(kind, body):
                return (8 + len(body)).to_bytes(4, "big") + kind + body
            f.write(box_bytes(b"ftyp", b"isom\0\0\2\0isomiso2mp41") +
                    box_bytes(b"moov", box_bytes(b"mvhd", bytes(100))) +
                    box_bytes(b"mdat", bytes(16)))

        agent = Agent(options.server, folder, scratch)
        created = agent.tool("create_case", {"title": "Save button colour"})
        case_id = created["case"]["case_id"]
        for slot, path in (("before", before), ("after", after), ("before", second),
                           ("after", second), ("before", movie), ("after", movie)):
            agent.tool("add_evidence", {"case_id": case_id, "slot": slot, "file": path})

        # A title as long as an agent writes them, which wraps on a phone.
        long_id = agent.tool("create_case", {"title": LONG_TITLE})["case"]["case_id"]

        app = open_app(options.kestrova, folder, scratch)
        browser = None
        try:
            browser = Browser(options.chromium, os.path.join(scratch, "profile"))
            browser.open_page()
            browser.send("Log.enable")
            _, origin = sign_in(browser, app)
            case_url = f"{origin}/cases/{case_id}"
            browser.navigate(case_url)
            browser.wait_until("document.readyState === 'complete'")
            image_row = "document.querySelectorAll('.row')[1]"
            # Videos come first on the page, then the two image rows.
            assert browser.evaluate("document.querySelectorAll('.row').length") == 3

            # The four ways and the zoom, by name, as pressed buttons.
            names = browser.evaluate("Array.from(document.querySelectorAll("
                                     "'#compare-bar [data-mode]')).map(b => b.textContent)")
            assert names == ["Side by side", "Swipe", "Overlay", "Difference"], names
            assert browser.evaluate("Array.from(document.querySelectorAll("
                                    "'#compare-bar [data-zoom]')).map(b => b.textContent)") == \
                ["Fit", "Actual size"]
            assert browser.evaluate("!document.getElementById('compare-bar').hidden")
            assert pressed(browser, "mode") == ["Side by side"]
            assert pressed(browser, "zoom") == ["Fit"]

            # The app compares the pictures once the page asked; the page
            # shows what it found when it is done.
            browser.wait_until("document.querySelectorAll('.has-stage').length === 2 && "
                               "!document.querySelector('.difference-pending')", timeout=120)
            # The count: 200 × 60 pixels, exactly.
            share = browser.evaluate(f"{image_row}.querySelector('.difference').textContent")
            assert share == "1 change: 12,000 pixels changed", share
            assert browser.evaluate("document.querySelectorAll('.row')[2]"
                                    ".querySelector('.difference').textContent") == \
                "No visible change"
            browser.wait_until(f"Array.from({image_row}.querySelectorAll('.sides img'))"
                               ".every(i => i.complete && i.naturalWidth > 0)")
            browser.evaluate(f"{image_row}.scrollIntoView({{block: 'start'}})")
            shot(browser, "side-by-side")

            # Swipe: key 2, then the divider moves with the arrow keys.
            typed(browser, "2")
            assert pressed(browser, "mode") == ["Swipe"]
            divider = f"{image_row}.querySelector('[role=slider][aria-label=\"Swipe position\"]')"
            assert browser.evaluate(f"{divider}.getAttribute('aria-valuenow')") == "50"
            browser.evaluate(f"{divider}.focus()")
            for _ in range(3):
                key(browser, "ArrowRight")
            key(browser, "ArrowLeft")
            assert browser.evaluate(f"{divider}.getAttribute('aria-valuenow')") == "52"
            key(browser, "End")
            assert browser.evaluate(f"{divider}.getAttribute('aria-valuenow')") == "100"
            key(browser, "Home")
            for _ in range(40):
                key(browser, "ArrowUp")
            # The focus stayed on the divider: arrows did not move between rows.
            assert browser.evaluate(f"document.activeElement === {divider}")
            assert browser.evaluate(f"{divider}.getAttribute('aria-valuenow')") == "40"
            left = browser.evaluate(f"{divider}.getBoundingClientRect().x + 22 - "
                                    f"{image_row}.querySelector('.stage-view')"
                                    ".getBoundingClientRect().x")
            view_width = rect(browser, ".stage-view")[2]
            assert abs(left - 0.4 * view_width) < 1, (left, view_width)
            shot(browser, "swipe")

            # Overlay: key 3, then the opacity moves with the arrow keys.
            typed(browser, "3")
            assert pressed(browser, "mode") == ["Overlay"]
            opacity = f"{image_row}.querySelector('[role=slider][aria-label=\"Overlay opacity\"]')"
            browser.evaluate(f"{opacity}.focus()")
            for _ in range(5):
                key(browser, "ArrowLeft")
            assert browser.evaluate(f"{opacity}.getAttribute('aria-valuenow')") == "45"
            assert browser.evaluate(f"getComputedStyle({image_row}.querySelector('.stage-after'))"
                                    ".opacity") == "0.45"
            shot(browser, "overlay")

            # Difference, chosen with the mouse: the highlight on screen is
            # where the rectangle is.
            click(browser, "#compare-bar [data-mode=difference]")
            assert pressed(browser, "mode") == ["Difference"]
            difference = f"{image_row}.querySelector('.stage-difference')"
            browser.wait_until(f"{difference}.complete && {difference}.naturalWidth === 960")
            browser.evaluate(f"{image_row}.querySelector('.stage-view')"
                             ".scrollIntoView({block: 'center'})")
            view = rect(browser, ".stage-view")
            frame = rect(browser, ".zoom-frame")
            scale = frame[2] / WIDTH
            expected = [frame[0] + CHANGED[0] * scale, frame[1] + CHANGED[1] * scale,
                        frame[0] + (CHANGED[0] + CHANGED[2]) * scale,
                        frame[1] + (CHANGED[1] + CHANGED[3]) * scale]
            # A screenshot's clip is in page coordinates, a box in the window's.
            scroll = browser.evaluate("[scrollX, scrollY]")
            # Decoded and painted: two frames after the picture decoded.
            browser.evaluate(f"{difference}.decode().then(() => new Promise(r => "
                             "requestAnimationFrame(() => requestAnimationFrame(r))))")
            clip = {"x": view[0] + scroll[0], "y": view[1] + scroll[1],
                    "width": view[2], "height": view[3]}
            found = None
            for _ in range(50):
                found = highlighted_box(browser, clip)
                if found:
                    break
                time.sleep(0.2)
            assert found, "no highlight on screen"
            found = [found[0] - scroll[0], found[1] - scroll[1], found[2] - scroll[0],
                     found[3] - scroll[1], found[4]]
            # The rectangle itself, plus its outline a few image pixels out.
            reach = 5 * scale + 2
            for i, (edge, outward) in enumerate(zip(expected, (-1, -1, 1, 1))):
                assert 0 <= (found[i] - edge) * outward <= reach, (found, expected)
            assert found[4] >= CHANGED[2] * CHANGED[3] * scale * scale * 0.9, found
            shot(browser, "difference")

            # Actual size: one image pixel per CSS pixel, centred on the change.
            # Until the originals arrive (held back here), the renditions
            # already loaded stand in for them at that size.
            browser.events = []
            browser.send("Fetch.enable", {"patterns": [{"urlPattern": "*/media/*.png?*"}]})
            typed(browser, "z")
            assert pressed(browser, "zoom") == ["Actual size"]
            drawn = (f"Array.from({image_row}.querySelectorAll('.sides img')).map(i => "
                     "[i.getAttribute('src'), i.complete && i.naturalWidth > 0])")
            # The four originals of the two image rows, asked for and held.
            held = held_requests(browser, 4)
            standing_in = browser.evaluate(drawn)
            assert all(loaded and "/renditions/" in source for source, loaded in standing_in), \
                standing_in
            release(browser, held)
            assert abs(rect(browser, ".zoom-frame")[2] - WIDTH) < 0.5
            shot(browser, "difference-actual-size")

            # Side by side at Actual size: both pictures at 960 CSS pixels,
            # at the same offset in views of the same size, also after a pan.
            typed(browser, "1")
            assert pressed(browser, "mode") == ["Side by side"]

            def placements():
                return browser.evaluate(
                    f"Array.from({image_row}.querySelectorAll('.sides .media')).map(m => {{"
                    " const v = m.getBoundingClientRect(), i = m.querySelector('img')"
                    ".getBoundingClientRect(); return [i.width, i.height, i.x - v.x, i.y - v.y,"
                    " v.width, v.height]; })")
            # Zoomed in, the pictures are the stored files, not renditions.
            browser.wait_until(f"Array.from({image_row}.querySelectorAll('.sides img'))"
                               f".every(i => i.complete && i.naturalWidth === {WIDTH})")
            sides = placements()
            assert sides[0] == sides[1], sides
            assert abs(sides[0][0] - WIDTH) < 0.5 and abs(sides[0][1] - HEIGHT) < 0.5, sides
            assert sides[0][4] < WIDTH, "the view is narrower than the picture"
            browser.evaluate(f"{image_row}.querySelector('.sides').scrollIntoView({{block: 'center'}})")
            media = rect(browser, ".has-stage .sides .media", 0)
            start = (media[0] + media[2] / 2, media[1] + media[3] / 2)
            drag(browser, start, (start[0] + 150, start[1]))
            panned = placements()
            assert panned[0] == panned[1], panned
            assert abs(panned[0][2] - sides[0][2] - 150) < 1, (sides, panned)
            # The drag was a pan, not a click that enlarges.
            assert not browser.evaluate("document.getElementById('viewer').open")
            shot(browser, "side-by-side-actual-size")
            typed(browser, "z")
            assert pressed(browser, "zoom") == ["Fit"]
            assert browser.evaluate(f"{image_row}.querySelector('.sides img').style.width") == ""

            # The enlarged view: Enter on the video row, ↓ to the image row
            # below, → to its after side, Esc. Its large renditions are held
            # back meanwhile: each label must come with the picture it names
            # drawn, never ahead of it.
            browser.events = []
            browser.send("Fetch.enable", {"patterns": [{"urlPattern": "*/renditions/*/2400/*"}]})
            browser.evaluate(VIEWER_RECORDER)
            label = "document.getElementById('viewer-label').textContent"
            browser.evaluate("document.querySelectorAll('.row')[0].focus()")
            key(browser, "Enter")
            assert browser.evaluate("document.getElementById('viewer').open")
            assert not browser.evaluate("document.getElementById('viewer-video').hidden")
            key(browser, "ArrowDown")
            browser.wait_until(f"{label} === 'Row 2 \u00b7 Before'")
            assert browser.evaluate("document.getElementById('viewer-video').hidden")
            key(browser, "ArrowRight")
            browser.wait_until(f"{label} === 'Row 2 \u00b7 After'")
            key(browser, "ArrowDown")
            browser.wait_until(f"{label} === 'Row 3 \u00b7 After'")
            # The large renditions of the three pictures shown.
            held = held_requests(browser, 3)
            viewed = "document.getElementById('viewer-image')"
            assert "/2400/" not in browser.evaluate(f"{viewed}.getAttribute('src')")
            release(browser, held)
            browser.wait_until(f"{viewed}.getAttribute('src').includes('/2400/') && "
                               f"{viewed}.complete")
            assert browser.evaluate(label) == "Row 3 \u00b7 After"
            key(browser, "ArrowUp")
            key(browser, "ArrowUp")
            browser.wait_until(f"{label} === 'Row 1 \u00b7 After'")
            key(browser, "Escape")
            browser.wait_until("!document.getElementById('viewer').open")
            records = browser.evaluate("window.viewerRecords")
            assert records, "the viewer's label never changed"
            wrong = [r for r in records if not r[2]]
            assert not wrong, f"a label named a picture not drawn: {wrong}"

            # The choice is remembered for the next page.
            typed(browser, "4")
            browser.navigate(case_url)
            browser.wait_until("document.readyState === 'complete'")
            assert pressed(browser, "mode") == ["Difference"]

            # A phone: Swipe when nothing was chosen, and every control at
            # least 44 × 44 px.
            browser.evaluate("localStorage.clear()")
            browser.send("Emulation.setDeviceMetricsOverride",
                         {"width": 390, "height": 844, "deviceScaleFactor": 1, "mobile": True})
            browser.navigate(case_url)
            browser.wait_until("document.readyState === 'complete'")
            assert pressed(browser, "mode") == ["Swipe"]
            small = browser.evaluate("""Array.from(document.querySelectorAll(
                'a, button, summary, textarea, label.file-button, [role=slider]'))
                .filter(e => e.getClientRects().length && !e.closest('p'))
                .map(e => [e.textContent.trim().slice(0, 30) || e.getAttribute('aria-label')
                           || e.tagName, e.getBoundingClientRect()])
                .filter(([, r]) => r.width < 44 || r.height < 44)
                .map(([name, r]) => name + ' ' + Math.round(r.width) + 'x' + Math.round(r.height))""")
            assert not small, small
            # The compare bar stays at the top while the rows scroll: one
            # line of buttons.
            height = browser.evaluate("document.getElementById('compare-bar')"
                                      ".getBoundingClientRect().height")
            assert height <= 64, f"the compare bar takes {height} of 844 px"
            shot(browser, "phone")
            # Titles break between words, on the Cases page and a case's own.
            for url in (f"{origin}/cases", f"{origin}/cases/{long_id}"):
                browser.navigate(url)
                browser.wait_until("document.readyState === 'complete'")
                lines = browser.evaluate(f"({LINES})('.case-title, .case-heading h1')")
                assert lines and max(lines) > 1, f"the title was meant to wrap: {lines}"
                broken = browser.evaluate(f"({BROKEN_WORDS})('.case-title, .case-heading h1')")
                assert not broken, f"words broken across lines at {url}: {broken}"
            browser.navigate(case_url)

            # Dark, on the phone and in Difference on the laptop, kept for a
            # reviewer's eye (the daily-use test checks its contrast).
            browser.prefer_dark()
            browser.navigate(case_url)
            browser.wait_until("document.readyState === 'complete'")
            assert browser.evaluate("matchMedia('(prefers-color-scheme: dark)').matches")
            shot(browser, "phone-dark")
            browser.send("Emulation.clearDeviceMetricsOverride")
            browser.navigate(case_url)
            browser.wait_until("document.readyState === 'complete'")
            click(browser, "#compare-bar [data-mode=difference]")
            browser.wait_until(f"{difference}.complete && {difference}.naturalWidth === 960")
            shot(browser, "difference-dark")

            # The stand-in movie cannot be played; nothing else may fail.
            problems = [p for p in page_errors(browser)
                        if "clip" not in p and ".mp4" not in p]
            assert not problems, problems
        finally:
            status = end_session(browser, app, agent)
        assert status == 0, f"kestrova open ended with {status}: {app.stderr.read()}"
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
