"""A labelled corpus of before/after screenshot pairs, rendered in headless
Chromium: one realistic page (navigation, a heading, an article, a card, a
table, buttons), 1440 × 900 CSS pixels at a device pixel ratio of 2, so
2880 × 1800 pictures, and for each pair what a reviewer should learn from
it: nothing (noise) or a change of a given kind at a given element."""
import base64
import json
import os

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><style>
  * { box-sizing: border-box; }
  body { margin: 0; font: 15px/1.55 "DejaVu Sans", sans-serif; color: #1f2937;
         background: #f8fafc; }
  nav { display: flex; gap: 28px; align-items: center; padding: 14px 40px;
        background: #111827; color: #e5e7eb; font-size: 14px; }
  nav b { color: #fff; font-size: 17px; margin-right: 24px; }
  main { display: grid; grid-template-columns: 1fr 360px; gap: 32px; padding: 28px 40px; }
  h1 { font-size: 30px; margin: 0 0 6px; font-weight: 700; letter-spacing: -0.01em; }
  .lead { color: #4b5563; margin: 0 0 18px; }
  article p { margin: 0 0 12px; max-width: 760px; }
  .card { background: #ffffff; border: 1px solid #e5e7eb; border-radius: 10px; padding: 18px 20px;
          margin-bottom: 18px; }
  .card h2 { font-size: 17px; margin: 0 0 10px; }
  .divided { border-top: 1px solid transparent; padding-top: 10px; margin-top: 10px; }
  table { border-collapse: collapse; width: 100%; font-size: 14px; }
  th, td { text-align: left; padding: 7px 10px; border-bottom: 1px solid #e5e7eb; }
  th { color: #6b7280; font-weight: 600; }
  .button { display: inline-block; padding: 9px 16px; border-radius: 7px; color: #fff;
            background: #2563eb; font-weight: 600; font-size: 14px; margin-right: 10px; }
  .button.secondary { background: #e5e7eb; color: #111827; }
  .icon { display: inline-block; width: 20px; height: 20px; vertical-align: -4px; }
  .stat { display: flex; align-items: center; gap: 8px; margin: 6px 0; }
  footer { padding: 18px 40px; color: #6b7280; font-size: 13px; }
</style><style id="variant">%VARIANT%</style></head><body>
<nav><b>Acme Console</b><span>Dashboard</span><span>Deployments</span><span>Billing</span>
<span>Settings</span></nav>
<main><div>
<section id="intro"><h1 id="heading">Deployment overview</h1>
<p class="lead">Everything that shipped to production this week, with its owner and state.</p></section>
<article id="article">
<p id="first">The release train left on Tuesday with <span id="word">forty</span> merged pull requests.
Two of them changed the billing pages, one replaced the session store and the rest were small
fixes to the dashboard, the command line and the documentation.</p>
<p>Rollouts are staged: five per cent of traffic for an hour, then half, then everything. A
rollback restores the previous image within two minutes and keeps the database migrations that
already ran, so every migration must work with the code before it.</p>
<p>Questions about a deployment go to its owner first; the on-call engineer decides when an
owner cannot be reached within fifteen minutes.</p>
</article>
<div class="card" id="table-card"><h2>Recent deployments</h2>
<table id="table"><thead><tr><th>Service</th><th>Version</th><th>Owner</th><th>State</th></tr></thead>
<tbody id="rows">
<tr><td>billing-api</td><td>4.12.0</td><td>Priya N.</td><td>Live</td></tr>
<tr><td>session-store</td><td>2.0.3</td><td>Marc D.</td><td>Live</td></tr>
<tr id="row-after"><td>dashboard</td><td>8.4.1</td><td>Ana L.</td><td>Rolling out</td></tr>
<tr><td>docs-site</td><td>1.9.0</td><td>Tom B.</td><td>Live</td></tr>
<tr><td>cli</td><td>3.3.2</td><td>Sara K.</td><td>Paused</td></tr>
</tbody></table></div>
<div id="moved-block"><p><span class="button" id="primary">Deploy now</span>
<span class="button secondary">Schedule</span></p>
<p class="lead" style="margin-top:14px">Deployments are frozen on Fridays after 15:00 UTC.</p></div>
</div>
<aside>
<div class="card" id="summary-card"><h2>This week</h2>
<div class="stat"><svg class="icon" id="icon" viewBox="0 0 20 20"><circle cx="10" cy="10" r="8"
fill="#16a34a"/><path d="M6 10l3 3 5-6" stroke="#fff" stroke-width="2" fill="none"/></svg>
<span>38 deployments succeeded</span></div>
<div class="stat"><svg class="icon" viewBox="0 0 20 20"><circle cx="10" cy="10" r="8"
fill="#dc2626"/><path d="M7 7l6 6M13 7l-6 6" stroke="#fff" stroke-width="2"/></svg>
<span>2 rolled back</span></div>
<div class="divided" id="divider">Median time to production: 41 minutes.</div>
</div>
<div class="card"><h2>On call</h2><p style="margin:0">Marc D. until Sunday, then Ana L.</p></div>
</aside></main>
<footer>Acme Console · internal · generated for review</footer>
</body></html>"""

INSERTED_ROW = ("document.getElementById('row-after').insertAdjacentHTML('beforebegin',"
                "'<tr><td>search-index</td><td>0.7.0</td><td>Lee W.</td><td>Live</td></tr>')")

# name, what the after page adds (CSS, then a script), what changes (None for
# noise), the element it is at, and the kinds a region over it may have.
PAIRS = [
    {"name": "re-render", "change": None},
    {"name": "compositing layer", "css": "#article, #heading { will-change: transform; }",
     "change": None},
    {"name": "sub-pixel text shift", "css": "#article { transform: translate(0.15px, 0.15px); }",
     "change": None},
    {"name": "JPEG re-encode", "jpeg": (85, 92), "change": None},
    {"name": "one word", "script": "document.getElementById('word').textContent = 'fifty'",
     "change": "#word", "kinds": ["changed"], "elsewhere": ["moved"]},
    {"name": "button colour", "css": "#primary { background: #16a34a; }", "change": "#primary",
     "kinds": ["changed"]},
    {"name": "subtle large background", "css": "#summary-card { background: #f3f4f6; }",
     "change": "#summary-card", "kinds": ["changed"]},
    {"name": "1-px divider", "css": "#divider { border-top-color: #e5e7eb; }",
     "change": "#divider", "kinds": ["changed"], "edge": "top"},
    {"name": "icon moved", "css": "#icon { transform: translateX(2px); }", "change": "#icon",
     "kinds": ["moved"], "moves": [(4, 0)]},
    {"name": "font weight", "css": "#heading { font-weight: 400; }", "change": "#heading",
     "kinds": ["changed"]},
    {"name": "inserted row", "script": INSERTED_ROW, "change": "#row-after",
     "kinds": ["added", "moved"]},
    {"name": "block moved 1 px", "css": "#moved-block { transform: translateY(0.5px); }",
     "change": "#moved-block", "kinds": ["moved"], "moves": [(0, 1)]},
]

SCALE = 2


def render(browser, folder, pair, side):
    """Renders one side of a pair; the file and the changed element's box in
    image pixels (x, y, width, height), or None."""
    css = pair.get("css", "") if side == "after" else ""
    page = os.path.join(folder, f"page-{side}.html")
    with open(page, "w") as f:
        f.write(PAGE.replace("%VARIANT%", css))
    browser.navigate("file://" + page)
    browser.evaluate("document.fonts.ready.then(() => true)")
    if side == "after" and pair.get("script"):
        browser.evaluate(pair["script"])
    box = None
    if pair.get("change"):
        element = json.dumps(pair["change"])
        box = browser.evaluate(f"(() => {{ const r = document.querySelector({element})"
                               ".getBoundingClientRect(); return [r.x, r.y, r.width, r.height]; })()")
        box = [round(v * SCALE) for v in box]
    quality = pair.get("jpeg")
    params = {"format": "png"}
    if quality:
        params = {"format": "jpeg", "quality": quality[0 if side == "before" else 1]}
    shot = browser.send("Page.captureScreenshot", params)
    slug = pair["name"].replace(" ", "-").replace("/", "-")
    path = os.path.join(folder, f"{slug}-{side}.{'jpg' if quality else 'png'}")
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))
    return path, box


def render_corpus(browser, folder):
    """Every pair: a list of (pair, before file, after file, box)."""
    browser.send("Emulation.setDeviceMetricsOverride",
                 {"width": 1440, "height": 900, "deviceScaleFactor": SCALE, "mobile": False})
    rendered = []
    for pair in PAIRS:
        before, _ = render(browser, folder, pair, "before")
        after, box = render(browser, folder, pair, "after")
        rendered.append((pair, before, after, box))
    return rendered


def judged(pair, box, answer):
    """Why the answer of `kestrova diff --json` is wrong for the pair, or
    None when it is right: no change for noise; for a change, a region of an
    expected kind over the changed element, and no region of another kind."""
    if pair["change"] is None:
        return None if not answer["changed"] else f"noise reported as {answer['regions']}"
    if not answer["changed"]:
        return "the change was not found"
    x, y, w, h = box
    if pair.get("edge") == "top":
        y, h = y - 1, 3

    def over(region):
        return (region["x"] < x + w and x < region["x"] + region["width"] and
                region["y"] < y + h and y < region["y"] + region["height"])
    kinds = set(pair["kinds"])
    covering = [r for r in answer["regions"] if over(r) and r["kind"] in kinds]
    if not covering:
        return f"no {'/'.join(sorted(kinds))} region over {box}: {answer['regions']}"
    # A shorter word moves the rest of its line along.
    allowed = kinds | set(pair.get("elsewhere", []))
    others = [r for r in answer["regions"] if r["kind"] not in allowed]
    if others:
        return f"regions of other kinds: {others}"
    if pair.get("moves"):
        moves = {(r["dx"], r["dy"]) for r in answer["regions"] if r["kind"] == "moved"}
        if moves != set(pair["moves"]):
            return f"moved by {sorted(moves)}, not {pair['moves']}"
    return None
