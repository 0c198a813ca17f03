// Confirmations stand on their own, ahead of every other script of the
// page: whatever else fails to load or run, a form that asks before it acts
// (removing an item, forgetting a publication) keeps asking.
"use strict";

document.addEventListener("submit", (event) => {
  const question = event.target.dataset ? event.target.dataset.confirm : undefined;
  if (question && !window.confirm(question)) {
    event.preventDefault();
    event.stopImmediatePropagation();
  }
}, true);
