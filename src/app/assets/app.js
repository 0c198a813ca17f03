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

// The enlarged view: one image at a time, filling the window, with the
// arrow keys flipping between the before and after of its row.
const viewer = document.getElementById("viewer");
let viewed = null;

function showInViewer(link) {
  const row = link.closest(".row");
  const title = row ? row.querySelector(".row-title").firstChild.textContent.trim() : "";
  // The enlarged view shows a large rendition; the link itself keeps the
  // original for opening in a tab of its own.
  document.getElementById("viewer-image").src = link.dataset.view || link.getAttribute("href");
  document.getElementById("viewer-image").alt = link.querySelector("img").alt;
  document.getElementById("viewer-label").textContent =
    (title ? title + " \u00b7 " : "") + link.dataset.side;
  viewed = link;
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
    const row = viewed && viewed.closest(".row");
    if (row) row.focus();
    viewed = null;
  });
  viewer.addEventListener("keydown", (event) => {
    if (event.key !== "ArrowLeft" && event.key !== "ArrowRight") return;
    const row = viewed && viewed.closest(".row");
    if (!row) return;
    const links = Array.from(row.querySelectorAll("a.enlarge"));
    const next = links[(links.indexOf(viewed) + (event.key === "ArrowRight" ? 1 : -1) + links.length) % links.length];
    if (next) showInViewer(next);
    event.preventDefault();
  });
}

// Keyboard: up and down (or k and j) move between rows, Enter enlarges the
// focused row's first image.
document.addEventListener("keydown", (event) => {
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  if (viewer && viewer.open) return;
  const target = event.target;
  if (target.closest && target.closest("textarea, input, select, video, button, a")) return;
  const rows = Array.from(document.querySelectorAll(".row"));
  if (!rows.length) return;
  const current = target.closest ? target.closest(".row") : null;
  const index = rows.indexOf(current);
  let next = null;
  if (event.key === "ArrowDown" || event.key === "j") next = rows[Math.min(index + 1, rows.length - 1)];
  else if (event.key === "ArrowUp" || event.key === "k") next = rows[Math.max(index - 1, 0)];
  else if (event.key === "Enter" && current) {
    const link = current.querySelector("a.enlarge");
    if (link) {
      showInViewer(link);
      event.preventDefault();
    }
    return;
  } else return;
  event.preventDefault();
  next.focus();
  next.scrollIntoView({ block: "nearest", behavior: window.matchMedia("(prefers-reduced-motion: reduce)").matches ? "auto" : "smooth" });
});
