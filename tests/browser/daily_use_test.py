#!/usr/bin/env python3
"""The review app in daily use, in headless Chromium.

Fifty active cases and one archived: the Cases page left alone for ten
seconds neither navigates nor closes the opened archive, and a case the agent
adds meanwhile appears in place; Search cases narrows the fifty to the one
typed; a case page is reached by the beginning of its id; a caption typed
while the case changed in the terminal survives the refused save, with the
refusal beside it, and leaving the page then asks first; axe-core finds
nothing on the Cases page, a case and Settings, in light and in dark mode."""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser  # noqa: E402
from browser_support import (end_session, Agent, click, open_app, page_errors, sign_in,  # noqa: E402
                             stop_app, write_png)

AXE_VERSION = "4.10.3"
# How many active cases the Cases page lists.
ACTIVE = ("document.querySelectorAll('#case-results ol[aria-label=\"Active cases\"] "
          "a.case-link').length")


def axe_source(npm, folder):
    """axe-core from the npm registry, installed once into the build tree."""
    script = os.path.join(folder, "node_modules", "axe-core", "axe.min.js")
    if not os.path.exists(script):
        os.makedirs(folder, exist_ok=True)
        subprocess.run([npm, "install", "--prefix", folder, "--no-save", "--no-package-lock",
                        "--no-audit", "--no-fund", f"axe-core@{AXE_VERSION}"],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)
    with open(script, encoding="utf-8") as f:
        return f.read()


def accessibility_violations(browser, axe):
    """What axe-core finds on the page as it stands, one line per rule."""
    if not browser.evaluate("typeof window.axe === 'object'"):
        browser.evaluate(axe + "\n;true")
    return browser.evaluate(
        "axe.run(document).then(r => r.violations.map(v => v.id + ': ' + "
        "v.nodes.map(n => n.target.join(' ')).join(', ')))", timeout=60)


class DailyBrowser(Browser):
    def click_without_waiting(self, selector):
        """A real mouse click whose answer is not awaited: while the click has
        a dialog open, the browser answers it only once the dialog is closed."""
        box = self.evaluate(
            f"(() => {{ const r = document.querySelector({json.dumps(selector)})"
            ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        for kind in ("mousePressed", "mouseReleased"):
            self._next_id += 1
            command = {"id": self._next_id, "method": "Input.dispatchMouseEvent",
                       "sessionId": self.session,
                       "params": {"type": kind, "x": box[0], "y": box[1], "button": "left",
                                  "clickCount": 1}}
            os.write(self._to_browser, json.dumps(command).encode() + b"\0")


def navigations(browser):
    """Main-frame navigations seen so far."""
    browser.evaluate("1")  # reads whatever the browser has sent meanwhile
    return [e for e in browser.events if e.get("method") == "Page.frameNavigated"
            and "parentId" not in e["params"]["frame"]]


def case_links(browser, within="#case-results"):
    return browser.evaluate(f"Array.from(document.querySelectorAll('{within} a.case-link'))"
                            ".map(a => a.querySelector('.case-title').textContent)")


def type_text(browser, selector, text):
    browser.evaluate(f"document.querySelector({json.dumps(selector)}).focus()")
    browser.send("Input.insertText", {"text": text})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrova", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--chromium", default="chromium")
    parser.add_argument("--npm", default="npm")
    parser.add_argument("--tools", required=True, help="folder for npm packages")
    options = parser.parse_args()
    axe = axe_source(options.npm, options.tools)

    with tempfile.TemporaryDirectory(prefix="kestrova-daily-") as scratch:
        folder = os.path.join(scratch, "cases")
        os.mkdir(folder)
        before = os.path.join(scratch, "before.png")
        after = os.path.join(scratch, "after.png")
        write_png(before, 320, 200, (236, 240, 245), (100, 80, 220, 120), (45, 108, 223))
        write_png(after, 320, 200, (236, 240, 245), (90, 70, 230, 130), (31, 138, 91))

        agent = Agent(options.server, folder, scratch)
        environment = dict(os.environ, XDG_CONFIG_HOME=os.path.join(scratch, "config"),
                           XDG_CACHE_HOME=os.path.join(scratch, "cache"), TMPDIR=scratch)

        def kestrova(*arguments):
            done = subprocess.run([options.kestrova, "--cases-directory", folder, *arguments],
                                  capture_output=True, text=True, env=environment, timeout=60)
            assert done.returncode == 0, done.stderr
            return done.stdout

        def new_case(title, branch):
            return agent.tool("create_case", {"title": title, "repository": "acme/shop",
                                              "branch": branch})["case"]["case_id"]

        archived = new_case("Retired footer links", "feature/footer")
        kestrova("archive", archived)
        for number in range(49):
            new_case(f"Settings panel spacing {number:02}", f"feature/spacing-{number:02}")
        target = new_case("Lighthouse banner contrast", "feature/banner")
        agent.tool("add_evidence", {"case_id": target, "slot": "before", "file": before,
                                    "caption": "Pale text on the banner"})
        agent.tool("add_evidence", {"case_id": target, "slot": "after", "file": after})
        items = [item["id"] for item in agent.tool("get_case", {"case_id": target})["evidence"]]
        # Requests for changes, listed on the case page that axe-core checks.
        kestrova("request-changes", target, "The banner text is still pale", "--item", items[1])
        kestrova("request-changes", target, "Check the other banners too")

        app = open_app(options.kestrova, folder, scratch)
        browser = None
        try:
            browser = DailyBrowser(options.chromium, os.path.join(scratch, "profile"))
            browser.open_page()
            browser.send("Log.enable")
            _, origin = sign_in(browser, app)
            browser.wait_until(f"{ACTIVE} === 50")
            # The after picture of the one case that has one is on the list.
            assert browser.evaluate(
                f"document.querySelector('a[href=\"/cases/{target}\"] img.case-thumb') "
                "!== null")
            assert browser.evaluate("document.querySelector('.lead a').getAttribute('href')") \
                == "/cases?status=waiting-for-review"

            # Left alone, the page stays: no navigation, the archive stays open.
            click(browser, "#archive summary")
            browser.wait_until("document.getElementById('archive').open")
            browser.evaluate("window.stayed = true")
            seen = len(navigations(browser))
            time.sleep(10)
            assert len(navigations(browser)) == seen, "the idle Cases page navigated"
            assert browser.evaluate("window.stayed === true && "
                                    "document.getElementById('archive').open")

            # Search cases narrows the fifty to the one typed, as you type.
            type_text(browser, "#search", "lighthouse")
            browser.wait_until("document.querySelectorAll('#case-results a.case-link').length "
                               "=== 1")
            assert case_links(browser) == ["Lighthouse banner contrast"], case_links(browser)
            assert browser.evaluate("new URL(location.href).searchParams.get('q')") == \
                "lighthouse"
            browser.evaluate("(() => { const s = document.getElementById('search'); "
                             "s.value = ''; s.dispatchEvent(new Event('input')); })()")
            browser.wait_until(f"{ACTIVE} === 50")
            assert browser.evaluate("document.getElementById('archive').open")

            # A case the agent adds meanwhile appears in place.
            new_case("Arrived while the page was open", "feature/arrived")
            browser.wait_until(f"{ACTIVE} === 51", timeout=30)
            assert browser.evaluate("window.stayed === true && "
                                    "document.getElementById('archive').open")
            assert len(navigations(browser)) == seen
            problems = accessibility_violations(browser, axe)
            assert not problems, f"Cases page: {problems}"

            # A case by the beginning of its id.
            browser.navigate(f"{origin}/cases/{target[:8]}")
            assert browser.evaluate("location.pathname") == f"/cases/{target}"
            browser.wait_until("document.readyState === 'complete'")
            assert browser.evaluate("document.querySelectorAll('.request-list .request').length"
                                    ) == 2
            problems = accessibility_violations(browser, axe)
            assert not problems, f"case page: {problems}"

            # A caption typed while the case changes in the terminal.
            area = f"#caption-{items[0]}"
            typed = "Typed while the terminal changed the case"
            browser.evaluate(f"document.querySelector('{area}').value = ''")
            type_text(browser, area, typed)
            kestrova("caption", target, items[1], "Changed in the terminal")
            browser.wait_until("!document.getElementById('changed').hidden", timeout=30)
            overlap = browser.evaluate(
                f"(() => {{ const a = document.getElementById('changed').getBoundingClientRect();"
                f" const b = document.querySelector('{area}').getBoundingClientRect();"
                " return a.left < b.right && b.left < a.right && a.top < b.bottom && "
                "b.top < a.bottom; })()")
            assert not overlap, "the changed-elsewhere bar covers the caption being typed"
            click(browser, f"#item-{items[0]} .caption-form button")
            browser.wait_until(f"document.querySelector('#item-{items[0]} .notice-refused') "
                               "!== null && document.readyState === 'complete'")
            assert browser.evaluate(f"document.querySelector('{area}').value") == typed
            assert browser.evaluate(
                f"document.querySelector('#item-{items[1]} textarea').value") == \
                "Changed in the terminal"
            assert browser.evaluate(
                f"document.querySelector('#item-{items[0]}').contains(document.activeElement)"), \
                browser.evaluate("document.activeElement.outerHTML.slice(0, 200) + ' ' + "
                                 "JSON.stringify(sessionStorage)")

            # Leaving with that text unsaved asks first; staying keeps it.
            browser.events = [e for e in browser.events
                              if e.get("method") != "Page.javascriptDialogOpening"]
            browser.evaluate("document.querySelector('.crumbs a').scrollIntoView()")
            browser.click_without_waiting(".crumbs a")
            dialog = browser.wait_for_event("Page.javascriptDialogOpening", timeout=15)
            assert dialog["params"]["type"] == "beforeunload", dialog
            browser.send("Page.handleJavaScriptDialog", {"accept": False})
            assert browser.evaluate("location.pathname") == f"/cases/{target}"
            assert browser.evaluate(f"document.querySelector('{area}').value") == typed

            browser.evaluate(f"document.querySelector('{area}').value = "
                             f"document.querySelector('{area}').defaultValue")
            browser.navigate(f"{origin}/settings/coding-agents")
            problems = accessibility_violations(browser, axe)
            assert not problems, f"Settings page: {problems}"

            # The same pages in dark mode: every colour pair still readable.
            browser.prefer_dark()
            for name, address in (("Settings page", f"{origin}/settings/coding-agents"),
                                  ("Cases page", f"{origin}/cases"),
                                  ("case page", f"{origin}/cases/{target}")):
                browser.navigate(address)
                assert browser.evaluate("matchMedia('(prefers-color-scheme: dark)').matches")
                problems = accessibility_violations(browser, axe)
                assert not problems, f"{name}, dark: {problems}"

            problems = page_errors(browser)
            assert not problems, problems
        finally:
            status = end_session(browser, app, agent)
        assert status == 0, f"kestrova open ended with {status}: {app.stderr.read()}"
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
