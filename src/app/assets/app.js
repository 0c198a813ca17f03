// Kestrova's review pages work as plain forms; this script adds what makes
// them pleasant: uploads on choosing a file, keyboard movement between rows
// and an enlarged view. review.js notices changes made elsewhere, and
// confirm.js asks for confirmations ahead of both.
"use strict";

document.documentElement.classList.add("scripted");

// A notice belongs to the action that led here; a reload must not repeat it.
(function forgetNoticeAddress() {
  const url = new URL(window.location.href);
  if (url.searchParams.has("done") || url.searchParams.has("refused")) {
    for (const name of ["done", "refused", "item", "withdrawn"]) url.searchParams.delete(name);
    try {
      history.replaceState(null, "", url.pathname + url.search + url.hash);
    } catch (error) {
      // Only the address bar keeps the notice; the page works on.
    }
  }
})();

// Forms: one submission at a time, and a visible sign that the action is
// under way. Confirmations are asked before this runs (confirm.js).
document.addEventListener("submit", (event) => {
  const form = event.target;
  if (form.dataset.sent) {
    event.preventDefault();
    return;
  }
  form.dataset.sent = "yes";
  for (const button of form.querySelectorAll("button, .file-button")) {
    button.setAttribute("aria-busy", "true");
    if (button.tagName === "BUTTON") button.disabled = true;
  }
});

for (const input of document.querySelectorAll("input[type=file][data-autosubmit]")) {
  input.addEventListener("change", () => {
    if (!input.files.length) return;
    const label = input.closest(".file-button");
    if (label && label.firstChild) label.firstChild.textContent = "Uploading\u2026";
    input.form.requestSubmit();
  });
}

for (const area of document.querySelectorAll(".caption-form textarea")) {
  area.addEventListener("keydown", (event) => {
    if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      area.form.requestSubmit();
    }
  });
}

for (const button of document.querySelectorAll("[data-copy]")) {
  button.addEventListener("click", async () => {
    const code = button.parentElement.querySelector("code");
    try {
      await navigator.clipboard.writeText(code.textContent);
      button.textContent = "Copied";
    } catch (error) {
      const range = document.createRange();
      range.selectNodeContents(code);
      const selection = window.getSelection();
      selection.removeAllRanges();
      selection.addRange(range);
      button.textContent = "Selected";
    }
    setTimeout(() => (button.textContent = "Copy"), 1600);
  });
}

// The enlarged view: one picture or video at a time, filling the window,
// with the arrow keys flipping between the before and after of its row (←
// and →) and moving to the same side of the rows above and below (↑ and ↓).
const viewer = document.getElementById("viewer");
let viewed = null;

/// What can be enlarged in a row: its images' links and its videos.
function enlargeables(row) {
  return Array.from(row.querySelectorAll(".sides a.enlarge, .sides .media video"));
}

// Counts the pictures asked for, so that one that arrives after another
// was asked for is not shown.
let viewerRequest = 0;

/// A picture of `address` loaded and decoded; rejected when it does not
/// load.
function decodedPicture(address) {
  const picture = new Image();
  picture.src = address;
  return picture.decode().then(() => picture);
}

function showInViewer(source) {
  const row = source.closest(".row");
  const title = row ? row.querySelector(".row-title").firstChild.textContent.trim() : "";
  const image = document.getElementById("viewer-image");
  const video = document.getElementById("viewer-video");
  const side = source.closest(".side");
  const label = side ? side.querySelector(".side-label").textContent : "";
  const request = ++viewerRequest;
  // The keys move on from what was asked for last; the label names what is
  // shown, so it changes with the picture itself.
  viewed = source;
  const shown = () => {
    document.getElementById("viewer-label").textContent = (title ? title + " \u00b7 " : "") + label;
  };
  if (source.tagName === "VIDEO") {
    image.hidden = true;
    image.removeAttribute("src");
    video.hidden = false;
    video.src = source.currentSrc || source.src;
    video.setAttribute("aria-label", source.getAttribute("aria-label") || "");
    video.currentTime = source.currentTime;
    shown();
  } else {
    // The enlarged view shows a large rendition; the link itself keeps the
    // original for opening in a tab of its own. The picture shown before
    // stays, with its label, until the new one is ready to be drawn; the
    // one the page shows stands in while the large one arrives.
    const large = source.dataset.view || source.getAttribute("href");
    const small = source.querySelector("img");
    const show = (address) => {
      if (request !== viewerRequest) return;
      if (image.getAttribute("src") !== address) image.src = address;
      const ready = () => {
        if (request !== viewerRequest || image.getAttribute("src") !== address) return;
        video.pause();
        video.hidden = true;
        video.removeAttribute("src");
        image.hidden = false;
        image.alt = small.alt;
        shown();
      };
      image.decode().then(ready, ready);
    };
    if (small.complete && small.naturalWidth > 0) show(small.currentSrc || small.src);
    decodedPicture(large).then(() => show(large), () => show(large));
  }
  if (!viewer.open) viewer.showModal();
}

if (viewer) {
  document.addEventListener("click", (event) => {
    const link = event.target.closest("a.enlarge");
    if (!link || event.ctrlKey || event.metaKey || event.shiftKey || event.button !== 0) return;
    event.preventDefault();
    showInViewer(link);
  });
  document.getElementById("viewer-close").addEventListener("click", () => viewer.close());
  document.getElementById("viewer-image").addEventListener("click", () => viewer.close());
  viewer.addEventListener("close", () => {
    ++viewerRequest;
    const video = document.getElementById("viewer-video");
    video.pause();
    video.removeAttribute("src");
    const row = viewed && viewed.closest(".row");
    if (row) row.focus();
    viewed = null;
  });
  viewer.addEventListener("keydown", (event) => {
    const row = viewed && viewed.closest(".row");
    if (!row) return;
    const here = enlargeables(row);
    const index = here.indexOf(viewed);
    let next = null;
    if (event.key === "ArrowLeft" || event.key === "ArrowRight") {
      next = here[(index + (event.key === "ArrowRight" ? 1 : -1) + here.length) % here.length];
    } else if (event.key === "ArrowUp" || event.key === "ArrowDown") {
      const rows = Array.from(document.querySelectorAll(".row")).filter((r) => enlargeables(r).length);
      const step = event.key === "ArrowDown" ? 1 : -1;
      const other = rows[rows.indexOf(row) + step];
      if (other) {
        const there = enlargeables(other);
        next = there[Math.min(index, there.length - 1)];
        other.scrollIntoView({ block: "nearest" });
      }
    } else return;
    event.preventDefault();
    if (next && next !== viewed) showInViewer(next);
  });
}

// Keyboard: up and down (or k and j) move between rows, Enter enlarges the
// focused row's first picture or video.
document.addEventListener("keydown", (event) => {
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  if (viewer && viewer.open) return;
  const target = event.target;
  if (target.closest && target.closest("textarea, input, select, video, button, a, [role=slider]")) return;
  const rows = Array.from(document.querySelectorAll(".row"));
  if (!rows.length) return;
  const current = target.closest ? target.closest(".row") : null;
  const index = rows.indexOf(current);
  let next = null;
  if (event.key === "ArrowDown" || event.key === "j") next = rows[Math.min(index + 1, rows.length - 1)];
  else if (event.key === "ArrowUp" || event.key === "k") next = rows[Math.max(index - 1, 0)];
  else if (event.key === "Enter" && current) {
    const first = enlargeables(current)[0];
    if (first && viewer) {
      showInViewer(first);
      event.preventDefault();
    }
    return;
  } else return;
  event.preventDefault();
  next.focus();
  next.scrollIntoView({ block: "nearest", behavior: window.matchMedia("(prefers-reduced-motion: reduce)").matches ? "auto" : "smooth" });
});
