#!/usr/bin/env python3
"""Reviewing a case change by change, in a real browser.

An agent's server creates a case of two image rows, each with several
changes far apart (one of them a block moved down), and a row of two real
videos made with ffmpeg. Headless Chromium opens the case. Each row lists
the changes `kestrova diff --json` finds for its pictures, a move once; `n`
goes through every change of the case in order and `p` back, "Change i of
N" counting across rows, each change brought into the window zoomed so that
it fills the view, outlined at the same place on both sides, and said in the
live region; the same in Swipe. `f` flips the focused change between before
and after in place, Esc ends it. The videos step one frame forward with `.`
and back with `,`, both together, and keep the after's offset. On a phone
the buttons do the same. axe-core finds nothing on these states.
Screenshots of the change list, light and dark, laptop and phone, go to the
build folder."""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser  # noqa: E402
from browser_support import end_session, Agent, click, page_errors, open_app, sign_in  # noqa: E402
from compare_test import key, typed  # noqa: E402
from daily_use_test import accessibility_violations, axe_source  # noqa: E402

FRAME_RATE = 25


def write_picture(path, width, height, background, boxes):
    """A screenshot-like picture: a plain background with coloured boxes,
    each (left, top, right, bottom, (r, g, b))."""
    rows = []
    for y in range(height):
        row = bytearray(bytes(background) * width)
        for left, top, right, bottom, colour in boxes:
            if top <= y < bottom:
                row[left * 3:right * 3] = bytes(colour) * (right - left)
        rows.append(b"\x00" + bytes(row))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(b"".join(rows), 6)))
        f.write(chunk(b"IEND", b""))


def lines(width, top, rows, seed):
    """Lines of "text" (dark bars of varying lengths, like words), 24 px
    apart, as boxes."""
    boxes = []
    for row in range(rows):
        x, word = 20, 0
        while x < width - 60:
            length = 12 + (seed * 7 + row * 13 + word * 29) % 40
            boxes.append((x, top + row * 24, x + length, top + row * 24 + 10, (30, 30, 40)))
            x += length + 8
            word += 1
    return boxes


def make_video(ffmpeg, path, source, codec):
    encoder = ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", "baseline"] \
        if codec == "h264" else ["-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p"]
    subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", f"{source}=duration=3:size=320x180:rate={FRAME_RATE}", *encoder,
                    "-g", str(FRAME_RATE), "-movflags", "+faststart", path], check=True)


def engine_regions(kestrova, before, after):
    """The changes `kestrova diff --json` finds: what each row must list."""
    done = subprocess.run([kestrova, "diff", "--json", before, after], capture_output=True,
                          text=True)
    assert done.returncode == 1, (done.returncode, done.stderr)
    return json.loads(done.stdout)["regions"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrova", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--chromium", default="chromium")
    parser.add_argument("--ffmpeg", default="ffmpeg")
    parser.add_argument("--npm", default="npm")
    parser.add_argument("--tools", required=True, help="folder for npm packages")
    parser.add_argument("--screenshots", required=True, help="folder for the screenshots")
    options = parser.parse_args()
    os.makedirs(options.screenshots, exist_ok=True)
    axe = axe_source(options.npm, options.tools)

    def shot(browser, name):
        browser.screenshot_viewport(os.path.join(options.screenshots, f"changes-{name}.png"))

    with tempfile.TemporaryDirectory(prefix="kestrova-changes-") as scratch:
        folder = os.path.join(scratch, "cases")
        os.mkdir(folder)
        page = (244, 246, 250)
        pictures = {}

        def picture(name, width, height, boxes):
            path = os.path.join(scratch, name)
            write_picture(path, width, height, page, boxes)
            pictures[name] = path
            return path

        # Row one: a wide page, a button recoloured at the top left and a
        # badge at the bottom right.
        first = [(80, 60, 280, 100, (40, 90, 200)), (900, 640, 1060, 700, (200, 60, 40))]
        picture("first-before.png", 1200, 800, first)
        picture("first-after.png", 1200, 800,
                [(80, 60, 280, 100, (31, 138, 91)), (900, 640, 1060, 700, (240, 190, 30))])
        # Row two: a tall page, a heading changed, a line of text inserted
        # with the lines below it moved down 24 px, and a footer link
        # changed far below.
        picture("second-before.png", 800, 1400,
                [(60, 80, 180, 110, (30, 30, 30)), *lines(800, 500, 4, 2),
                 (500, 1250, 700, 1300, (90, 90, 200))])
        picture("second-after.png", 800, 1400,
                [(60, 80, 180, 110, (200, 30, 30)), *lines(800, 500, 1, 5),
                 *lines(800, 524, 4, 2), (500, 1250, 700, 1300, (90, 160, 90))])
        expected = [engine_regions(options.kestrova, pictures["first-before.png"],
                                   pictures["first-after.png"]),
                    engine_regions(options.kestrova, pictures["second-before.png"],
                                   pictures["second-after.png"])]
        assert len(expected[0]) == 2 and len(expected[1]) == 4, expected
        assert [r["kind"] for r in expected[1]].count("moved") == 1, expected[1]
        total = len(expected[0]) + len(expected[1])

        agent = Agent(options.server, folder, scratch)
        app = None
        browser = None
        try:
            browser = Browser(options.chromium, os.path.join(scratch, "profile"))
            browser.open_page()
            browser.send("Log.enable")
            codec = "h264" if browser.evaluate(
                "document.createElement('video')"
                ".canPlayType('video/mp4; codecs=\"avc1.42E01E\"')") else "vp9"
            clips = [os.path.join(scratch, f"{side}.mp4") for side in ("before", "after")]
            make_video(options.ffmpeg, clips[0], "testsrc", codec)
            make_video(options.ffmpeg, clips[1], "testsrc2", codec)

            case_id = agent.tool("create_case", {"title": "Checkout page polish"})["case"]["case_id"]
            for slot, path in (("before", pictures["first-before.png"]),
                               ("after", pictures["first-after.png"]),
                               ("before", pictures["second-before.png"]),
                               ("after", pictures["second-after.png"]),
                               ("before", clips[0]), ("after", clips[1])):
                agent.tool("add_evidence", {"case_id": case_id, "slot": slot, "file": path})

            app = open_app(options.kestrova, folder, scratch)
            _, origin = sign_in(browser, app)
            case_url = f"{origin}/cases/{case_id}"
            browser.navigate(case_url)
            browser.wait_until("document.readyState === 'complete'")
            browser.wait_until("document.querySelectorAll('.has-stage').length === 2 && "
                               "!document.querySelector('.difference-pending')", timeout=120)
            image_rows = browser.evaluate(
                "Array.from(document.querySelectorAll('.row')).map((r, i) => [i, "
                "r.querySelectorAll('.sides img').length === 2])")
            image_rows = [i for i, images in image_rows if images]
            assert len(image_rows) == 2, image_rows

            # The shortcut help names the new keys.
            keys = browser.evaluate("document.querySelector('.keys').textContent")
            for words in ("n p next and previous change", "f flip before and after",
                          ", . videos a frame back and forward"):
                assert words in keys, keys

            # Each row lists what the engine found, numbered across the case.
            listed = browser.evaluate(
                "Array.from(document.querySelectorAll('.row')).map(r => "
                "Array.from(r.querySelectorAll('.change-link')).map(b => b.textContent))")
            number = 0
            for row, regions in zip(image_rows, expected):
                assert len(listed[row]) == len(regions), (listed, expected)
                for text, region in zip(listed[row], regions):
                    number += 1
                    assert text.startswith(f"Change {number}: {region['kind']}"), (text, region)
                    assert text.endswith(f"{region['width']} \u00d7 {region['height']} px"), text
            moved = [t for t in listed[image_rows[1]] if "moved" in t]
            assert len(moved) == 1 and "moved down 24 px" in moved[0], listed
            counter = "document.getElementById('change-count').textContent"
            assert browser.evaluate(counter) == f"{total} changes"

            said = "document.getElementById('announce').textContent"
            state = {"phone": False}
            changes = [(row, region) for row, regions in zip(image_rows, expected)
                       for region in regions]

            def check_change(index, side_by_side=True, flipped=False):
                """Change `index` (from 0) is the focused one, counted, said,
                outlined inside its view on both sides at a zoom that makes it
                fill the view, and the view is in the window."""
                row, region = changes[index]
                assert browser.evaluate(counter) == f"Change {index + 1} of {total}"
                if not flipped:  # flipping says the side instead
                    browser.wait_until(f"{said}.startsWith('Change {index + 1} of {total}: "
                                       f"Row {row + 1}, {region['kind']}')")
                current = browser.evaluate("Array.from(document.querySelectorAll("
                                           "'.change-link[aria-current=true]'))"
                                           ".map(b => b.textContent)")
                assert len(current) == 1 and current[0].startswith(f"Change {index + 1}:"), current
                views = ".sides .media" if side_by_side else ".stage-view"
                # Each outline in the window, below the bar that stays at
                # its top.
                marks = browser.evaluate(
                    f"Array.from(document.querySelectorAll('.row')[{row}].querySelectorAll("
                    f"'{views} .change-mark')).map(m => {{ const r = m.getBoundingClientRect();"
                    " return [r.top, r.bottom, innerHeight,"
                    " document.getElementById('compare-bar').getBoundingClientRect().bottom]; })")
                assert len(marks) == (2 if side_by_side else 1), marks
                for top, bottom, window_height, bar_bottom in marks:
                    assert bar_bottom <= top and bottom <= window_height, marks
                # On a laptop the whole view is in the window.
                if not state["phone"]:
                    browser.wait_until(
                    f"Array.from(document.querySelectorAll('.row')[{row}].querySelectorAll("
                        f"'{views}')).every(v => {{ const r = v.getBoundingClientRect();"
                        " return r.top >= 0 && r.bottom <= innerHeight; })")
                placed = browser.evaluate(
                    f"Array.from(document.querySelectorAll('.row')[{row}].querySelectorAll("
                    f"'{views}')).map(v => {{ const r = v.getBoundingClientRect(),"
                    " m = v.querySelector('.change-mark').getBoundingClientRect();"
                    " return [r.x, r.y, r.width, r.height, m.x, m.y, m.width, m.height]; })")
                zoomed = ".sides img" if side_by_side else ".zoom-frame"
                scale = browser.evaluate(
                    f"(() => {{ const r = document.querySelectorAll('.row')[{row}];"
                    f" const i = r.querySelector('{zoomed}');"
                    " return parseFloat(i.style.width) / "
                    "Number(r.querySelector('.comparison').dataset.width); })()")
                assert 0.5 <= scale <= 4.01, scale
                for i, (x, y, width, height, mx, my, mwidth, mheight) in enumerate(placed):
                    # Outlined inside the view, at the change's size.
                    assert x - 1 <= mx and mx + mwidth <= x + width + 1, placed
                    assert y - 1 <= my and my + mheight <= y + height + 1, placed
                    # The one view outlines where the block was and went,
                    # or, flipped, where it is on the side shown.
                    shown = region["height"] + abs(region.get("dy", 0)) \
                        if not side_by_side and not flipped else region["height"]
                    assert abs(mheight - max(2, shown * scale)) < 1.5, (placed, region, scale)
                    # Filling the view, unless that would be more than 4×.
                    assert scale > 3.99 or mwidth >= 0.5 * width or mheight >= 0.5 * height, \
                        (placed, scale)
                if side_by_side:
                    before, after = placed
                    assert before[2:4] == after[2:4], placed
                    # A move is outlined where it went on the after side.
                    dx, dy = region.get("dx", 0) * scale, region.get("dy", 0) * scale
                    assert abs((after[4] - after[0]) - (before[4] - before[0]) - dx) < 1, placed
                    assert abs((after[5] - after[1]) - (before[5] - before[1]) - dy) < 1, placed

            # Side by side: n through every change, across both rows.
            typed(browser, "1")
            for index in range(total):
                typed(browser, "n")
                check_change(index)
                if index == 1:
                    browser.evaluate("document.querySelector('.change-list')"
                                     ".scrollIntoView({block: 'end'})")
                    shot(browser, "laptop")
                    problems = accessibility_violations(browser, axe)
                    assert not problems, problems
            # Past the last one it stays and says so.
            typed(browser, "n")
            assert browser.evaluate(counter) == f"Change {total} of {total}"
            browser.wait_until(f"{said} === 'No next change: change {total} of {total}'")
            typed(browser, "p")
            check_change(total - 2)

            # Swipe: the same changes in the one view.
            typed(browser, "2")
            typed(browser, "p")
            check_change(total - 3, side_by_side=False)
            # The moved block, zoomed, in Swipe.
            moved_index = next(i for i, (_, region) in enumerate(changes)
                               if region["kind"] == "moved")
            browser.evaluate(f"document.querySelectorAll('.change-link')[{moved_index}].click()")
            check_change(moved_index, side_by_side=False)

            # Flipping in place: before, after, then Esc.
            row = changes[moved_index][0]
            the_row = f"document.querySelectorAll('.row')[{row}]"
            after_shown = f"getComputedStyle({the_row}.querySelector('.stage-after')).visibility"
            typed(browser, "f")
            assert browser.evaluate(f"{the_row}.dataset.flip") == "before"
            assert browser.evaluate(after_shown) == "hidden"
            assert browser.evaluate(f"getComputedStyle({the_row}.querySelector('.stage-before'))"
                                    ".visibility") == "visible"
            browser.wait_until(f"{said} === 'Before'")
            assert browser.evaluate("document.querySelector('.change-nav [aria-keyshortcuts=f]')"
                                    ".getAttribute('aria-pressed')") == "true"
            problems = accessibility_violations(browser, axe)
            assert not problems, problems
            typed(browser, "f")
            assert browser.evaluate(f"{the_row}.dataset.flip") == "after"
            assert browser.evaluate(after_shown) == "visible"
            assert browser.evaluate(f"getComputedStyle({the_row}.querySelector('.stage-after'))"
                                    ".clipPath") == "none"
            browser.wait_until(f"{said} === 'After'")
            # Flipping shows the moved block where it went.
            check_change(moved_index, side_by_side=False, flipped=True)
            key(browser, "Escape")
            assert browser.evaluate(f"{the_row}.dataset.flip") is None
            # Flipping also works from Side by side: the sides give way to
            # the one view while it lasts.
            typed(browser, "1")
            typed(browser, "f")
            assert browser.evaluate(f"getComputedStyle({the_row}.querySelector('.stage'))"
                                    ".display") == "block"
            assert browser.evaluate(f"getComputedStyle({the_row}.querySelector('.sides .media'))"
                                    ".display") == "none"
            key(browser, "Escape")
            assert browser.evaluate(f"getComputedStyle({the_row}.querySelector('.stage'))"
                                    ".display") == "none"

            # Videos: . and , step both a frame, the after kept at its offset.
            video_row = next(i for i in range(3) if i not in image_rows)
            videos = f"document.querySelectorAll('.row')[{video_row}].querySelectorAll('video')"
            browser.wait_until(f"Array.from({videos}).every(v => v.readyState >= 1)")
            settled = f"Array.from({videos}).every(v => !v.seeking && v.readyState >= 2)"

            def frames():
                browser.wait_until(settled)
                return browser.evaluate(f"Array.from({videos}).map(v => v.currentTime)")

            browser.evaluate(f"document.querySelectorAll('.row')[{video_row}].focus()")
            for expected_frame in (1, 2, 3):
                typed(browser, ".")
                browser.wait_until(f"{said} === 'Frame {expected_frame + 1}, "
                                   f"{(expected_frame + 0.5) / FRAME_RATE:.2f} seconds'")
                times = frames()
                for time in times:
                    assert abs(time - (expected_frame + 0.5) / FRAME_RATE) < 0.002, times
            typed(browser, ",")
            browser.wait_until(f"{said} === 'Frame 3, {2.5 / FRAME_RATE:.2f} seconds'")
            assert all(abs(t - 2.5 / FRAME_RATE) < 0.002 for t in frames())
            # The after started 0.4 s later: it is kept 0.4 s ahead.
            browser.evaluate(f"(() => {{ const f = document.querySelectorAll('.row')[{video_row}]"
                             ".querySelector('.video-offset + input'); f.value = '0.4';"
                             " f.dispatchEvent(new Event('change')); })()")
            typed(browser, ".")
            browser.wait_until(f"{said}.startsWith('Frame 4,')")
            before, after = frames()
            assert abs(before - 3.5 / FRAME_RATE) < 0.002, (before, after)
            assert abs(after - before - 0.4) < 0.002, (before, after)
            assert browser.evaluate(f"document.querySelectorAll('.row')[{video_row}]"
                                    ".querySelector('.frame-note').textContent") == \
                f"Frame 4 \u00b7 {3.5 / FRAME_RATE:.2f} s"
            problems = accessibility_violations(browser, axe)
            assert not problems, problems

            # Dark, on the laptop.
            browser.prefer_dark()
            browser.navigate(case_url)
            browser.wait_until("document.querySelectorAll('.change-link').length === "
                               f"{total}", timeout=120)
            typed(browser, "1")
            typed(browser, "n")
            typed(browser, "n")
            check_change(1)
            browser.evaluate("document.querySelector('.change-list')"
                             ".scrollIntoView({block: 'end'})")
            shot(browser, "laptop-dark")
            problems = accessibility_violations(browser, axe)
            assert not problems, problems

            # A phone: the buttons go through the changes, in Swipe.
            browser.send("Emulation.setDeviceMetricsOverride",
                         {"width": 390, "height": 844, "deviceScaleFactor": 2, "mobile": True})
            browser.evaluate("localStorage.clear()")
            state["phone"] = True
            for scheme in ("dark", "light"):
                if scheme == "light":
                    browser.send("Emulation.setEmulatedMedia", {"features": [
                        {"name": "prefers-color-scheme", "value": "light"}]})
                browser.navigate(case_url)
                browser.wait_until("document.querySelectorAll('.change-link').length === "
                                   f"{total}", timeout=120)
                next_button = ".change-nav [aria-keyshortcuts=n]"
                click(browser, next_button)
                click(browser, next_button)
                check_change(1, side_by_side=False)
                click(browser, ".change-nav [aria-keyshortcuts=p]")
                check_change(0, side_by_side=False)
                small = browser.evaluate("""Array.from(document.querySelectorAll(
                    '.change-nav button, .change-link, .video-controls button'))
                    .filter(e => e.getClientRects().length)
                    .map(e => [e.textContent.trim(), e.getBoundingClientRect()])
                    .filter(([, r]) => r.width < 44 || r.height < 44)
                    .map(([name, r]) => name + ' ' + Math.round(r.width) + 'x' +
                                        Math.round(r.height))""")
                assert not small, small
                shot(browser, f"phone-change-{scheme}")
                browser.evaluate("document.querySelector('.change-list')"
                                 ".scrollIntoView({block: 'end'})")
                shot(browser, f"phone-{scheme}" if scheme == "dark" else "phone")
                problems = accessibility_violations(browser, axe)
                assert not problems, problems

            problems = page_errors(browser)
            assert not problems, problems
        finally:
            status = end_session(browser, app, agent)
        assert status == 0, f"kestrova open ended with {status}: {app.stderr.read()}"
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
