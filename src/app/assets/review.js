// Kestrova's pages in daily use. Changes made elsewhere are shown without
// losing anything: the Cases page updates in place, a case page reloads
// keeping scroll position, focus, open sections and typed text, and neither
// moves while nothing changed. The Cases page is searched and filtered as
// you type. The outcome of an action is said beside the control that asked,
// with focus back on it, and typed text survives a refused save. Times stay
// current, and [ and ] go to the neighbouring cases.
"use strict";

const announcer = () => document.getElementById("announce");

/// Says `sentence` to assistive technology through the page's live region.
function announce(sentence) {
  const region = announcer();
  if (!region) return;
  region.textContent = "";
  // A change after a pause is what screen readers announce.
  setTimeout(() => (region.textContent = sentence), 50);
}

// What a reload keeps: one record per page address, taken just before the
// page goes away and used once when it comes back.

const keptPrefix = "kestrova.kept:";
const keptForMilliseconds = 5 * 60 * 1000;

function typedFields() {
  return Array.from(
    document.querySelectorAll("textarea[id], input[type=text][id], input[id]:not([type])")
  );
}

function unsavedTexts() {
  const texts = {};
  for (const field of typedFields()) {
    if (field.value !== field.defaultValue) texts[field.id] = field.value;
  }
  return texts;
}

function hasUnsavedCaption() {
  return Array.from(document.querySelectorAll(".caption-form textarea")).some(
    (area) => area.value !== area.defaultValue
  );
}

/// Names an element so that the same control can be found on the next page.
function describe(element) {
  if (!element || element === document.body || element === document.documentElement) return null;
  if (element.id) return { id: element.id };
  const form = element.form || (element.closest && element.closest("form"));
  if (form && form.getAttribute("action")) {
    const controls = Array.from(form.elements);
    return { form: form.getAttribute("action"), index: controls.indexOf(element) };
  }
  if (element.matches && element.matches("a[href]")) return { href: element.getAttribute("href") };
  return null;
}

function find(description) {
  if (!description) return null;
  if (description.id) return document.getElementById(description.id);
  if (description.form) {
    for (const form of document.forms) {
      if (form.getAttribute("action") === description.form) {
        return form.elements[description.index] || null;
      }
    }
    return null;
  }
  if (description.href) {
    return Array.from(document.querySelectorAll("a[href]")).find(
      (link) => link.getAttribute("href") === description.href
    ) || null;
  }
  return null;
}

function keepPage(extra) {
  const record = Object.assign(
    {
      at: Date.now(),
      scroll: window.scrollY,
      focus: describe(document.activeElement),
      open: Array.from(document.querySelectorAll("details[id][open]")).map((d) => d.id),
      texts: unsavedTexts(),
    },
    extra || {}
  );
  try {
    sessionStorage.setItem(keptPrefix + location.pathname, JSON.stringify(record));
  } catch (error) {
    // Storage is full or refused: the page works, it only forgets more.
  }
}

function takeKeptPage() {
  const key = keptPrefix + location.pathname;
  let record = null;
  try {
    record = JSON.parse(sessionStorage.getItem(key) || "null");
    sessionStorage.removeItem(key);
  } catch (error) {
    return null;
  }
  if (!record || Date.now() - record.at > keptForMilliseconds) return null;
  return record;
}

// Set while this page leaves on purpose with its typed text kept, so that
// leaving does not ask about unsaved text.
let leavingKept = false;

function reloadKeepingPage() {
  keepPage();
  leavingKept = true;
  window.location.reload();
}

(function restorePage() {
  const record = takeKeptPage();
  const notice = document.getElementById("notice");
  if (record) {
    for (const id of record.open || []) {
      const section = document.getElementById(id);
      if (section && section.tagName === "DETAILS") section.open = true;
    }
    // The text of a save that went through is now the stored one; a refused
    // save keeps what was typed.
    const refused = notice && notice.classList.contains("notice-refused");
    for (const [id, text] of Object.entries(record.texts || {})) {
      const field = document.getElementById(id);
      if (field && (refused || id !== record.submitted)) field.value = text;
    }
    const scroll = () => window.scrollTo(0, record.scroll || 0);
    if (!record.submitted) {
      scroll();
      window.addEventListener("load", scroll, { once: true });
    }
  }
  const control = record ? find(record.focus) : null;
  let target = null;
  if (control && !control.disabled) target = control;
  else if (notice && record && record.submitted !== undefined) target = notice;
  if (target) {
    const focusTarget = () => {
      if (document.activeElement === target) return;
      target.focus({ preventScroll: true });
      target.scrollIntoView({ block: "nearest" });
    };
    focusTarget();
    // Going to the address's #item- anchor at load takes focus away from
    // an element that is not the anchor; it is put back after.
    window.addEventListener("load", () => setTimeout(focusTarget, 0), { once: true });
  }
  if (notice) announce(notice.textContent);
})();

// A form that is sent keeps the page, so the next one can put back what
// else was typed and the focus on the control that asked.
window.addEventListener("submit", (event) => {
  if (event.defaultPrevented) return;
  const form = event.target;
  if (form.method && form.method.toLowerCase() !== "post") return;
  const submitted = form.querySelector("textarea[id]");
  keepPage({
    focus: describe(event.submitter || document.activeElement),
    submitted: submitted ? submitted.id : null,
  });
  leavingKept = true;
});

// A page shown again from the back-forward cache is in use again.
window.addEventListener("pageshow", () => (leavingKept = false));

window.addEventListener("beforeunload", (event) => {
  if (leavingKept || !hasUnsavedCaption()) return;
  event.preventDefault();
  event.returnValue = "";
});

function isEditing() {
  if (typedFields().some((field) => field.value !== field.defaultValue)) return true;
  for (const input of document.querySelectorAll("input[type=file]")) {
    if (input.files && input.files.length) return true;
  }
  const viewer = document.getElementById("viewer");
  return Boolean(viewer && viewer.open);
}

// The "changed elsewhere" bar sits at the bottom, or at the top when the
// control in use is down there.
function placeChangedBar() {
  const bar = document.getElementById("changed");
  if (!bar || bar.hidden) return;
  bar.classList.remove("changed-top");
  const active = document.activeElement;
  if (!active || active === document.body) return;
  const a = bar.getBoundingClientRect();
  const b = active.getBoundingClientRect();
  const overlaps = a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  if (overlaps) bar.classList.add("changed-top");
}

// The Cases page: the parts marked data-refreshed are replaced by those of
// a fresh copy of the page, leaving the search field, open sections and
// focus as they are.

let refreshSequence = 0;

// Sections the person opened stay open, even while a search leaves them out
// for a moment.
const openedSections = new Set(
  Array.from(document.querySelectorAll("details[id][open]")).map((d) => d.id)
);
document.addEventListener(
  "toggle",
  (event) => {
    const section = event.target;
    if (!section.id || section.tagName !== "DETAILS") return;
    if (section.open) openedSections.add(section.id);
    else openedSections.delete(section.id);
  },
  true
);

async function refreshInPlace(address) {
  const sequence = ++refreshSequence;
  const response = await fetch(address, { cache: "no-store", credentials: "same-origin" });
  if (!response.ok || sequence !== refreshSequence) return false;
  const fresh = new DOMParser().parseFromString(await response.text(), "text/html");
  if (sequence !== refreshSequence) return false;
  const focused = describe(document.activeElement);
  const focusWasInside = Boolean(document.activeElement && document.activeElement.closest("[data-refreshed]"));
  for (const part of document.querySelectorAll("[data-refreshed][id]")) {
    const replacement = fresh.getElementById(part.id);
    if (replacement) part.replaceChildren(...Array.from(replacement.childNodes).map((n) => document.importNode(n, true)));
  }
  for (const id of openedSections) {
    const section = document.getElementById(id);
    if (section && section.tagName === "DETAILS") section.open = true;
  }
  if (fresh.body.dataset.version) document.body.dataset.version = fresh.body.dataset.version;
  if (focusWasInside) {
    const control = find(focused);
    if (control) control.focus({ preventScroll: true });
  }
  updateTimes();
  return true;
}

(function watchForChanges() {
  const body = document.body;
  const url = body.dataset.poll;
  if (!url) return;
  const banner = document.getElementById("changed");
  document.getElementById("reload").addEventListener("click", reloadKeepingPage);
  const updatesInPlace = Boolean(document.getElementById("case-results"));
  let busy = false;
  async function check() {
    if (busy || document.hidden || !banner.hidden) return;
    busy = true;
    try {
      const response = await fetch(url, { cache: "no-store", credentials: "same-origin" });
      if (response.ok) {
        const state = await response.json();
        if (state.version !== body.dataset.version) {
          if (updatesInPlace) await refreshInPlace(location.pathname + location.search);
          else if (isEditing()) {
            banner.hidden = false;
            placeChangedBar();
          } else reloadKeepingPage();
        }
      }
    } catch (error) {
      // The app was stopped or is restarting; try again on the next tick.
    } finally {
      busy = false;
    }
  }
  setInterval(check, 2000);
  document.addEventListener("visibilitychange", check);
  document.addEventListener("focusin", placeChangedBar);
  window.addEventListener("scroll", placeChangedBar, { passive: true });
  window.addEventListener("resize", placeChangedBar);
})();

(function findCases() {
  const finder = document.getElementById("finder");
  if (!finder) return;
  const field = document.getElementById("search");
  let timer = 0;

  function said() {
    const current = document.querySelector(".filters [aria-current] .count");
    const count = current ? Number(current.textContent) : 0;
    const words = count === 1 ? "1 case" : count + " cases";
    return field.value.trim() ? words + " match the search." : words + ".";
  }

  async function show(address, focusAfter) {
    if (await refreshInPlace(address)) {
      history.replaceState(null, "", address);
      if (focusAfter) focusAfter();
      announce(said());
    }
  }

  function searched() {
    const url = new URL(location.href);
    if (field.value.trim()) url.searchParams.set("q", field.value);
    else url.searchParams.delete("q");
    url.searchParams.delete("shown");
    return url.pathname + url.search;
  }

  field.addEventListener("input", () => {
    clearTimeout(timer);
    timer = setTimeout(() => show(searched()), 120);
  });
  finder.addEventListener("submit", (event) => {
    event.preventDefault();
    clearTimeout(timer);
    show(searched());
  });

  document.addEventListener("click", (event) => {
    const link = event.target.closest(".filters a, #case-summary a, a[data-more]");
    if (!link || event.ctrlKey || event.metaKey || event.shiftKey || event.button !== 0) return;
    event.preventDefault();
    const address = link.getAttribute("href");
    if (link.hasAttribute("data-more")) {
      const list = link.closest(".more").previousElementSibling;
      const name = list ? list.getAttribute("aria-label") : "";
      const before = list ? list.children.length : 0;
      show(address, () => {
        const grown = Array.from(document.querySelectorAll("ol.cases")).find(
          (l) => l.getAttribute("aria-label") === name
        );
        const first = grown && grown.children[before] && grown.children[before].querySelector("a");
        if (first) first.focus();
      });
      return;
    }
    const status = new URL(address, location.href).searchParams.get("status") || "all";
    show(address, () => {
      const chosen = document.querySelector(`.filters a[data-status="${status}"]`);
      if (chosen) chosen.focus();
    });
  });
})();

// A thumbnail whose file is missing leaves its empty frame, not a broken
// picture, whether it failed before this script ran or after.
function emptyFrame(picture) {
  const frame = document.createElement("span");
  frame.className = "case-thumb";
  picture.replaceWith(frame);
}
document.addEventListener(
  "error",
  (event) => {
    const picture = event.target;
    if (picture instanceof HTMLImageElement && picture.classList.contains("case-thumb")) {
      emptyFrame(picture);
    }
  },
  true
);
for (const picture of document.querySelectorAll("img.case-thumb")) {
  if (picture.complete && picture.naturalWidth === 0 && picture.getAttribute("src")) {
    emptyFrame(picture);
  }
}

// "3 minutes ago", said as the server says it, kept current.
function relativeTime(then, now) {
  const counted = (count, unit) => `${count} ${unit}${count === 1 ? "" : "s"} ago`;
  const seconds = (now - then) / 1000;
  if (seconds < 60) return "just now";
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return counted(minutes, "minute");
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return counted(hours, "hour");
  const days = Math.floor(hours / 24);
  if (days < 28) return counted(days, "day");
  const date = new Date(then);
  const two = (n) => String(n).padStart(2, "0");
  return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}`;
}

function updateTimes() {
  const now = Date.now();
  for (const time of document.querySelectorAll("time[datetime][title]")) {
    const then = Date.parse(time.getAttribute("datetime"));
    if (!Number.isNaN(then)) {
      const words = relativeTime(then, now);
      if (time.textContent !== words) time.textContent = words;
    }
  }
}
setInterval(updateTimes, 30000);

// [ and ] go to the previous and the next case.
document.addEventListener("keydown", (event) => {
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  if (event.key !== "[" && event.key !== "]") return;
  const target = event.target;
  if (target.closest && target.closest("textarea, input, select, [contenteditable]")) return;
  const viewer = document.getElementById("viewer");
  if (viewer && viewer.open) return;
  const link = document.querySelector(event.key === "[" ? "a[rel=prev]" : "a[rel=next]");
  if (!link) return;
  event.preventDefault();
  link.click();
});
