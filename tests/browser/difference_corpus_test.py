#!/usr/bin/env python3
"""The labelled corpus of difference_corpus.py, judged by `kestrova diff`.

Each pair is rendered in headless Chromium, compared by `kestrova diff
--json` and judged: noise (a re-render, a compositing layer, a sub-pixel
text shift, a JPEG re-encode) must be no visible change with exit status 0;
each change must have exit status 1 and a region of the right kind over the
changed element. The plain output's first line must be the JSON answer's
sentence, so the words and the numbers agree. A table of every pair is
printed; the difference pictures of the word change and the inserted row
are kept in the output folder."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser  # noqa: E402
import difference_corpus  # noqa: E402

KEPT = {"one word": "difference-word", "inserted row": "difference-inserted-row"}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--kestrova", required=True)
    parser.add_argument("--chromium", default="chromium")
    parser.add_argument("--output", required=True, help="folder for the pictures kept")
    options = parser.parse_args()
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
