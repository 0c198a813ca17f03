#!/usr/bin/env python3
"""The review app in a real browser, as a person uses it.

An agent's server creates a case with a before and an after screenshot over
MCP; `kestrova open --no-browser` serves the folder; headless Chromium opens
the printed address, goes from the Cases page to the case with a mouse
click, sees both images decoded, clicks Approve Comparison, and the agent's
get_case then reports the case approved. A screenshot of the case page is
kept for a person to look at."""
import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser  # noqa: E402
from browser_support import (Agent, click, end_session, open_app, page_errors,  # noqa: E402
                             sign_in, stop_app, write_png)



def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrova", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--chromium", default="chromium")
    parser.add_argument("--screenshot", required=True)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="kestrova-browser-") as scratch:
        folder = os.path.join(scratch, "cases")
        os.mkdir(folder)
        before = os.path.join(scratch, "before.png")
        after = os.path.join(scratch, "after.png")
        write_png(before, 960, 600, (236, 240, 245), (330, 260, 630, 330), (45, 108, 223))
        write_png(after, 960, 600, (236, 240, 245), (310, 250, 650, 340), (31, 138, 91))

        agent = Agent(options.server, folder, scratch)
        created = agent.tool("create_case", {"title": "Checkout button <b>colour</b>",
                                             "repository": "acme/shop",
                                             "branch": "feature/checkout"})
        case_id = created["case"]["case_id"]
        agent.tool("add_evidence", {"case_id": case_id, "slot": "before", "file": before,
                                    "caption": "The old blue button"})
        added = agent.tool("add_evidence", {"case_id": case_id, "slot": "after", "file": after,
                                            "caption": "Green and a little larger"})
        assert "click Approve Comparison" in added["next_step"], added["next_step"]

        app = open_app(options.kestrova, folder, scratch)
        browser = None
        try:
            browser = Browser(options.chromium, os.path.join(scratch, "profile"))
            browser.open_page()
            browser.send("Log.enable")
            sign_in(browser, app)
            assert browser.evaluate("location.pathname") == "/cases"
            assert "?token" not in browser.evaluate("location.href")
            browser.wait_until("document.querySelector('a.case-link') !== null")
            # The title is shown as the text the agent gave, markup and all.
            assert browser.evaluate("document.querySelector('.case-title').textContent") == \
                "Checkout button <b>colour</b>"

            click(browser, "a.case-link")
            browser.wait_until(f"location.pathname === '/cases/{case_id}' && "
                               "document.readyState === 'complete'")
            browser.wait_until("(() => { const images = Array.from("
                               "document.querySelectorAll('.media img')); return images.length "
                               "=== 2 && images.every(i => i.complete && i.naturalWidth > 0 && "
                               "i.currentSrc.includes('/renditions/')); "
                               "})()")
            browser.evaluate("window.scrollTo(0, 0)")
            browser.screenshot(options.screenshot)

            click(browser, "form[action$='/approve'] button")
            try:
                browser.wait_until("document.querySelector('.notice-done') !== null")
            except TimeoutError:
                print(browser.evaluate("location.href + ' ' + document.body.innerText.slice(0, 400)"))
                raise
            notice = browser.evaluate("document.querySelector('.notice-done').textContent")
            assert notice.startswith("Comparison approved."), notice
            assert browser.evaluate("document.querySelector('.pill').textContent") == "Approved"

            problems = page_errors(browser)
            assert not problems, problems

            case = agent.tool("get_case", {"case_id": case_id})
            assert case["status"] == "approved", case
            assert case["next_step"].startswith("Approved."), case["next_step"]
        finally:
            status = end_session(browser, app, agent)
        assert status == 0, f"kestrova open ended with {status}: {app.stderr.read()}"
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
