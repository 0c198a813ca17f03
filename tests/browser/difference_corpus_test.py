#!/usr/bin/env python3
"""The labelled corpus of difference_corpus.py, judged by `kestrova diff`.

Each pair is rendered in headless Chromium, compared by `kestrova diff
--json` and judged: noise (a re-render, a compositing layer, a sub-pixel
text shift, a JPEG re-encode) must be no visible change with exit status 0;
each change must have exit status 1 and a region of the right kind over the
changed element. The plain output's first line must be the JSON answer's
sentence, so the words and the numbers agree. A table of every pair is
printed; the difference pictures of the word change and the inserted row
are kept in the output folder, and those two pairs are opened in the review
app: each row's sentence and its `/difference-summary` answer must be the
command's, and the Difference view of each is kept, light and dark."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser  # noqa: E402
import difference_corpus  # noqa: E402
from browser_support import end_session, Agent, click, open_app, sign_in  # noqa: E402

KEPT = {"one word": "difference-word", "inserted row": "difference-inserted-row"}


def in_the_app(options, scratch, sentences):
    """The word change and the inserted row as rows of a case in the review
    app: the sentences the page and /difference-summary give, against the
    command's; the Difference view kept in light and dark."""
    failures = []
    folder = os.path.join(scratch, "cases")
    os.mkdir(folder)
    agent = Agent(options.server, folder, scratch)
    # A case each: the two pairs share their before picture, which a case
    # keeps once.
    cases = {}
    for name in KEPT:
        before, after, _ = sentences[name]
        created = agent.tool("create_case", {"title": f"Deployment page: {name}"})
        cases[name] = created["case"]["case_id"]
        agent.tool("add_evidence", {"case_id": cases[name], "slot": "before", "file": before})
        agent.tool("add_evidence", {"case_id": cases[name], "slot": "after", "file": after})
    app = open_app(options.kestrova, folder, scratch)
    browser = None
    try:
        browser = Browser(options.chromium, os.path.join(scratch, "app-profile"))
        browser.open_page()
        _, origin = sign_in(browser, app)
        for name, kept in KEPT.items():
            case_url = f"{origin}/cases/{cases[name]}"
            browser.navigate(case_url)
            browser.wait_until("document.readyState === 'complete'")
            browser.wait_until("document.querySelectorAll('.has-stage').length === 1 && "
                               "!document.querySelector('.difference-pending')", timeout=400)
            shown = browser.evaluate("document.querySelector('.row .difference').textContent")
            summary = browser.evaluate("""fetch(document.querySelector(
                '.comparison[data-difference]').dataset.difference.replace('/difference/',
                '/difference-summary/')).then(r => r.json()).then(a => a.sentence)""")
            expected = sentences[name][2]
            if shown != expected:
                failures.append(f"{name}: the page says {shown!r}, the command {expected!r}")
            if summary != expected:
                failures.append(f"{name}: /difference-summary says {summary!r}, "
                                f"the command {expected!r}")
            for scheme in ("light", "dark"):
                browser.send("Emulation.setEmulatedMedia", {"features": [
                    {"name": "prefers-color-scheme", "value": scheme}]})
                browser.navigate(case_url)
                browser.wait_until("document.readyState === 'complete'")
                click(browser, "#compare-bar [data-mode=difference]")
                picture = "document.querySelector('.stage-difference')"
                browser.wait_until(f"{picture}.complete && {picture}.naturalWidth === 2880",
                                   timeout=300)
                browser.evaluate(f"{picture}.closest('.row').scrollIntoView({{block: 'start'}})")
                browser.evaluate(f"{picture}.decode().then(() => new Promise(r => "
                                 "requestAnimationFrame(() => requestAnimationFrame(r))))")
                time.sleep(0.5)
                browser.screenshot_viewport(os.path.join(options.output,
                                                         f"{kept}-app-{scheme}.png"))
    finally:
        status = end_session(browser, app, agent)
    if status != 0:
        failures.append(f"kestrova open ended with {status}")
    return failures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrova", required=True)
    parser.add_argument("--server", required=True)
    parser.add_argument("--chromium", default="chromium")
    parser.add_argument("--output", required=True, help="folder for the pictures kept")
    options = parser.parse_args()
    os.makedirs(options.output, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix="kestrova-corpus-") as scratch:
        browser = Browser(options.chromium, os.path.join(scratch, "profile"))
        try:
            browser.open_page()
            rendered = difference_corpus.render_corpus(browser, scratch)
        finally:
            browser.close()
        failures = []
        print(f"{'pair':26} {'status':6} verdict  sentence")
        for pair, before, after, box in rendered:
            picture = os.path.join(scratch, "difference.png")
            answer = subprocess.run([options.kestrova, "diff", "--json", before, after],
                                    capture_output=True, text=True)
            plain = subprocess.run([options.kestrova, "diff", "--output", picture, before, after],
                                   capture_output=True, text=True)
            result = json.loads(answer.stdout)
            verdict = difference_corpus.judged(pair, box, result)
            expected_status = 0 if pair["change"] is None else 1
            if answer.returncode != expected_status or plain.returncode != expected_status:
                verdict = (verdict or "") + f" exit status {answer.returncode}/{plain.returncode}"
            if plain.stdout.splitlines()[0] != result["sentence"]:
                verdict = (verdict or "") + f" sentences differ: {plain.stdout.splitlines()[0]}"
            print(f"{pair['name']:26} {answer.returncode:<6} {'right' if not verdict else 'WRONG'}"
                  f"    {result['sentence']}")
            if verdict:
                failures.append(f"{pair['name']}: {verdict}")
            if pair["name"] in KEPT:
                shutil.copy(picture, os.path.join(options.output, KEPT[pair["name"]] + ".png"))
        sentences = {}
        for pair, before, after, _ in rendered:
            if pair["name"] in KEPT:
                answer = subprocess.run([options.kestrova, "diff", "--json", before, after],
                                        capture_output=True, text=True)
                sentences[pair["name"]] = (before, after, json.loads(answer.stdout)["sentence"])
        failures += in_the_app(options, scratch, sentences)
        # An error is status 2 with one sentence.
        broken = os.path.join(scratch, "broken.png")
        with open(broken, "w") as f:
            f.write("not a picture")
        error = subprocess.run([options.kestrova, "diff", broken, rendered[0][1]],
                               capture_output=True, text=True)
        if error.returncode != 2 or len(error.stderr.strip().splitlines()) != 1:
            failures.append(f"not a picture: status {error.returncode}, {error.stderr!r}")
        missing = subprocess.run([options.kestrova, "diff", os.path.join(scratch, "gone.png"),
                                  rendered[0][1]], capture_output=True, text=True)
        if missing.returncode != 2 or "cannot be read" not in missing.stderr:
            failures.append(f"missing file: status {missing.returncode}, {missing.stderr!r}")
    if failures:
        print("\n".join(failures), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
