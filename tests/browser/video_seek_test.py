#!/usr/bin/env python3
"""A stored video plays from byte ranges in a real browser.

The test makes a short real video with ffmpeg (H.264 when the browser plays
it, else VP9, both in MP4), an agent's server adds it to a case, and headless
Chromium opens the case page. The browser reads the video in ranges: the app
answers them with 206 Partial Content, and the video seeks to a point near
its end and shows a picture there."""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser  # noqa: E402
from browser_support import open_app, page_errors, sign_in, stop_app, Agent  # noqa: E402


def make_video(ffmpeg, path, codec):
    """Six seconds of ffmpeg's test pattern at 640x360, one key frame a
    second, its index first; large enough that the browser does not take it
    in one read."""
    encoder = ["-c:v", "libx264", "-pix_fmt", "yuv420p", "-profile:v", "baseline"] \
        if codec == "h264" else ["-c:v", "libvpx-vp9", "-pix_fmt", "yuv420p"]
    subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", "testsrc=duration=6:size=640x360:rate=25", *encoder,
                    "-b:v", "3M", "-g", "25", "-movflags", "+faststart", path], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrova", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--chromium", default="chromium")
    parser.add_argument("--ffmpeg", default="ffmpeg")
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kestrova-browser-") as scratch:
        folder = os.path.join(scratch, "cases")
        os.mkdir(folder)
        app = None
        agent = None
        browser = None
        try:
            browser = Browser(options.chromium, os.path.join(scratch, "profile"))
            browser.open_page()
            browser.send("Log.enable")
            codec = "h264" if browser.evaluate(
                "document.createElement('video')"
                ".canPlayType('video/mp4; codecs=\"avc1.42E01E\"')") else "vp9"
            clip = os.path.join(scratch, "clip.mp4")
            make_video(options.ffmpeg, clip, codec)
            size = os.path.getsize(clip)

            agent = Agent(options.server, folder, scratch)
            case_id = agent.tool("create_case", {"title": "Checkout animation"})["case"]["case_id"]
            agent.tool("add_evidence", {"case_id": case_id, "slot": "after", "file": clip,
                                        "caption": "The new animation"})
            app = open_app(options.kestrova, folder, scratch)
            _, origin = sign_in(browser, app)
            browser.navigate(f"{origin}/cases/{case_id}")

            video = "document.querySelector('.media video')"
            browser.wait_until(f"{video} !== null && {video}.readyState >= 1 && "
                               f"{video}.duration > 5")
            # Seeking near the end needs bytes the first read did not ask for.
            seeked = browser.evaluate(
                f"new Promise(resolve => {{ const v = {video};"
                " v.addEventListener('seeked', () => resolve(v.currentTime), {once: true});"
                " v.currentTime = 5.2; })", timeout=120)
            assert abs(seeked - 5.2) < 0.5, seeked
            browser.wait_until(f"{video}.readyState >= 2 && !{video}.seeking")
            assert browser.evaluate(f"{video}.seekable.length === 1 && "
                                    f"{video}.seekable.end(0) > 5"), "the video cannot seek"

            answers = [e["params"]["response"] for e in browser.events
                       if e.get("method") == "Network.responseReceived"
                       and "/media/" in e["params"]["response"]["url"]]
            assert answers, "the video was never fetched"
            statuses = sorted({answer["status"] for answer in answers})
            assert statuses == [206], statuses
            for answer in answers:
                headers = {k.lower(): v for k, v in answer["headers"].items()}
                assert headers.get("content-range", "").endswith(f"/{size}"), headers
            problems = page_errors(browser)
            assert not problems, problems
            print(f"{codec} video of {size} bytes: {len(answers)} range answers "
                  f"({json.dumps([a['headers'].get('Content-Range') for a in answers])}), "
                  f"seeked to {seeked:.2f} s")
        finally:
            status = None
            if browser:
                browser.close()
            if app:
                status = stop_app(app)
            if agent:
                agent.close()
        assert status == 0, f"kestrova open ended with {status}: {app.stderr.read()}"
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
