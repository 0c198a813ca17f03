// Comparing a row's before and after on the case page: side by side,
// swipe, overlay, and the difference picture the app computes; zoom that
// keeps both sides on the same detail; videos played together. The page
// works without it: rows are then shown side by side with their share of
// changed pixels. The changes of every row are listed and visited one by
// one, each zoomed to fill the view, and flipped between before and after in
// place.
"use strict";

(function compareRows() {
  const bar = document.getElementById("compare-bar");
  if (!bar) return;
  const modes = ["side-by-side", "swipe", "overlay", "difference"];
  const storageKey = "kestrova.compare";
  const narrow = window.matchMedia("(max-width: 720px)");
  const maximumScale = 8;
  const views = [];
  let mode = "side-by-side";
  let zoom = "fit"; // "fit", "actual", or "free" after the wheel or a pinch

  function element(tag, className, attributes = {}) {
    const made = document.createElement(tag);
    if (className) made.className = className;
    for (const [name, value] of Object.entries(attributes)) made.setAttribute(name, value);
    return made;
  }

  function clamp(value, low, high) {
    return Math.min(high, Math.max(low, value));
  }

  // The tallest a view gets: what the side-by-side pictures may take.
  function maximumHeight() {
    return Math.min(window.innerHeight * 0.72, 960);
  }

  /// A slider of 0 to 100 made of an element with role="slider": arrow
  /// keys move it by 1 (10 with Shift), Page Up and Down by 10, Home and End
  /// to the ends.
  function slider(control, read, write) {
    control.addEventListener("keydown", (event) => {
      const step = event.shiftKey ? 10 : 1;
      const moves = {
        ArrowLeft: -step, ArrowDown: -step, ArrowRight: step, ArrowUp: step,
        PageDown: -10, PageUp: 10, Home: -100, End: 100,
      };
      if (!(event.key in moves) || event.altKey || event.ctrlKey || event.metaKey) return;
      event.preventDefault();
      event.stopPropagation();
      write(clamp(read() + moves[event.key], 0, 100));
    });
  }

  /// The changes a comparison carries: boxes of the before picture with
  /// their kind, a move's `dx` and `dy`, and a fingerprint.
  function parsedRegions(text) {
    try {
      const regions = JSON.parse(text || "[]");
      return Array.isArray(regions) ? regions : [];
    } catch (error) {
      return [];
    }
  }

  /// Where a change is on one side: a moved block is at its own place in
  /// the before picture and moved along in the after; "both" covers both.
  function changeBox(region, side) {
    const dx = region.dx || 0, dy = region.dy || 0;
    if (side === "after") return { ...region, x: region.x + dx, y: region.y + dy };
    if (side === "before") return region;
    const x = Math.min(region.x, region.x + dx), y = Math.min(region.y, region.y + dy);
    return { x, y, width: region.width + Math.abs(dx), height: region.height + Math.abs(dy) };
  }

  /// "moved down 24 px", "added", with the change's size.
  function changeWords(region) {
    let words = region.kind || "changed";
    if (region.kind === "moved") {
      const ways = [];
      if (region.dy) ways.push((region.dy > 0 ? "down " : "up ") + Math.abs(region.dy) + " px");
      if (region.dx) ways.push((region.dx > 0 ? "right " : "left ") + Math.abs(region.dx) + " px");
      words += " " + ways.join(" and ");
    }
    return words + ", " + region.width + " \u00d7 " + region.height + " px";
  }

  function showValue(control, value) {
    const rounded = Math.round(value);
    control.setAttribute("aria-valuenow", String(rounded));
    control.setAttribute("aria-valuetext", rounded + " %");
  }

  /// One image row with a difference: its two side pictures, and the stage
  /// that shows them in one frame for swipe, overlay and difference. Zoom
  /// is kept as a scale (CSS pixels per image pixel; null at Fit) and the
  /// image point at the middle of the view, so that every view of the row,
  /// whatever its width, shows the same detail.
  class RowView {
    constructor(row, comparison) {
      this.row = row;
      this.width = Number(comparison.dataset.width);
      this.height = Number(comparison.dataset.height);
      this.differenceAddress = comparison.dataset.difference;
      this.comparison = comparison;
      this.regions = parsedRegions(comparison.dataset.regions);
      this.focused = null; // the region of this row's focused change
      this.flip = null; // "before" or "after" while flipping in place
      this.sideImages = Array.from(row.querySelectorAll(".sides .media img"));
      this.sideMedia = this.sideImages.map((image) => image.closest(".media"));
      this.scale = null;
      this.centreX = this.width / 2;
      this.centreY = this.height / 2;
      this.swipe = 50;
      this.opacity = 50;
      this.dragged = false;
      this.build();
    }

    build() {
      const stage = element("div", "stage");
      const view = element("div", "stage-view zoom-view");
      const frame = element("div", "zoom-frame");
      // The same renditions as the sides, chosen for the stage's own width,
      // and only fetched once a way of comparing shows the stage.
      const copy = (image, className, alt) => {
        const made = element("img", className, {
          alt, decoding: "async", draggable: "false", loading: "lazy",
        });
        if (image.getAttribute("srcset")) made.setAttribute("srcset", image.getAttribute("srcset"));
        made.src = image.getAttribute("src");
        return made;
      };
      this.before = copy(this.sideImages[0], "stage-before", this.sideImages[0].alt);
      this.after = copy(this.sideImages[1], "stage-after", this.sideImages[1].alt);
      this.difference = element("img", "stage-difference", {
        alt: "Difference: unchanged pixels dimmed, changed pixels and their regions highlighted",
        decoding: "async", draggable: "false", loading: "lazy",
      });
      frame.append(this.before, this.after, this.difference);

      this.divider = element("div", "swipe-divider", {
        role: "slider", tabindex: "0", "aria-label": "Swipe position",
        "aria-valuemin": "0", "aria-valuemax": "100", "aria-orientation": "horizontal",
      });
      showValue(this.divider, this.swipe);
      slider(this.divider, () => this.swipe, (value) => this.setSwipe(value));
      this.stageMark = element("div", "change-mark", { hidden: "" });
      this.flipLabel = element("span", "stage-label stage-label-flip");
      view.append(frame, this.stageMark, element("span", "stage-label stage-label-before"),
        element("span", "stage-label stage-label-after"), this.flipLabel, this.divider);
      view.children[2].textContent = "Before";
      view.children[3].textContent = "After";
      this.sideMarks = this.sideMedia.map((media) => {
        const mark = element("div", "change-mark", { hidden: "" });
        media.append(mark);
        return mark;
      });

      const overlay = element("div", "overlay-control");
      const label = element("span", "overlay-label");
      label.textContent = "After, seen through";
      this.opacityControl = element("div", "slider-track", {
        role: "slider", tabindex: "0", "aria-label": "Overlay opacity",
        "aria-valuemin": "0", "aria-valuemax": "100", "aria-orientation": "horizontal",
      });
      this.opacityThumb = element("span", "slider-thumb");
      this.opacityControl.append(this.opacityThumb);
      this.opacityValue = element("span", "slider-value", { "aria-hidden": "true" });
      overlay.append(label, this.opacityControl, this.opacityValue);
      slider(this.opacityControl, () => this.opacity, (value) => this.setOpacity(value));
      this.dragSlider(this.opacityControl, (fraction) => this.setOpacity(fraction * 100));

      stage.append(view, overlay);
      this.stage = stage;
      this.view = view;
      this.frame = frame;
      this.row.querySelector(".sides").before(stage);
      this.row.classList.add("has-stage");
      this.setOpacity(this.opacity);

      this.handlePointers(view, /*stage=*/true);
      for (const media of this.sideMedia) this.handlePointers(media, /*stage=*/false);
      // A drag that panned is not a click that enlarges.
      for (const media of this.sideMedia)
        media.addEventListener("click", (event) => {
          if (!this.dragged) return;
          event.preventDefault();
          event.stopPropagation();
          this.dragged = false;
        }, true);
    }

    dragSlider(track, set) {
      track.addEventListener("pointerdown", (event) => {
        if (event.button !== 0) return;
        track.setPointerCapture(event.pointerId);
        const move = (moved) => {
          const box = track.getBoundingClientRect();
          set(clamp((moved.clientX - box.left) / box.width, 0, 1));
        };
        move(event);
        track.addEventListener("pointermove", move);
        track.addEventListener("pointerup", () => track.removeEventListener("pointermove", move), { once: true });
        track.focus();
        event.preventDefault();
      });
    }

    setSwipe(value) {
      this.swipe = value;
      showValue(this.divider, value);
      this.render();
    }

    setOpacity(value) {
      this.opacity = value;
      showValue(this.opacityControl, value);
      this.opacityThumb.style.left = value + "%";
      this.opacityValue.textContent = Math.round(value) + " %";
      this.render();
    }

    /// The views that show this row now: the stage, or both side pictures.
    shown() {
      return mode === "side-by-side" ? this.sideMedia : [this.view];
    }

    fitScale(width) {
      return Math.min(width / this.width, maximumHeight() / this.height, 1e9);
    }

    /// The first changed region's middle, or the top left.
    startingPoint() {
      if (this.regions.length) {
        const box = changeBox(this.regions[0], "both");
        return [box.x + box.width / 2, box.y + box.height / 2];
      }
      return [0, 0];
    }

    /// Zooms both sides to `region` so that it fills the view, at no less
    /// than half its size (a screenshot taken at twice the density then
    /// shows at its own size) and no more than four times.
    showChange(region) {
      this.focused = region;
      const box = changeBox(region, "both");
      const target = this.shown()[0];
      const width = target.clientWidth || this.row.clientWidth;
      const margin = 24;
      const fill = Math.min(width / (box.width * 1.2 + margin),
        maximumHeight() / (box.height * 1.2 + margin));
      this.scale = Math.max(clamp(fill, 0.5, 4), Math.min(this.fitScale(width) * 1.01, maximumScale));
      this.centreX = box.x + box.width / 2;
      this.centreY = box.y + box.height / 2;
      this.useFullSize();
      this.render();
    }

    /// Leaves the focused change: its outline goes, the flip ends.
    leaveChange() {
      this.focused = null;
      this.flip = null;
      this.row.classList.remove("flipping");
      delete this.row.dataset.flip;
      this.render();
    }

    setFlip(side) {
      this.flip = side;
      this.row.classList.toggle("flipping", side !== null);
      if (side) this.row.dataset.flip = side;
      else delete this.row.dataset.flip;
      this.flipLabel.textContent = side === "before" ? "Before" : "After";
      this.render();
    }

    /// Outlines the focused change in `mark`, drawn over a picture placed
    /// at (left, top) at `scale`.
    placeMark(mark, side, left, top, scale) {
      if (!this.focused) {
        mark.hidden = true;
        return;
      }
      const box = changeBox(this.focused, side);
      mark.hidden = false;
      Object.assign(mark.style, {
        left: left + box.x * scale + "px", top: top + box.y * scale + "px",
        width: Math.max(2, box.width * scale) + "px", height: Math.max(2, box.height * scale) + "px",
      });
    }

    setZoom(kind) {
      if (kind === "fit") {
        this.scale = null;
      } else {
        this.scale = 1;
        [this.centreX, this.centreY] = this.startingPoint();
      }
      this.useFullSize();
      this.render();
    }

    /// Zooms by `factor` keeping the image point under (x, y) of `target`
    /// where it is.
    zoomAt(target, factor, x, y) {
      const box = target.getBoundingClientRect();
      const fit = this.fitScale(box.width);
      const scale = this.scale === null ? fit : this.scale;
      const [left, top] = this.origin(box.width, box.height, scale);
      const imageX = (x - box.left - left) / scale;
      const imageY = (y - box.top - top) / scale;
      const next = clamp(scale * factor, fit, maximumScale);
      if (next <= fit * 1.001) {
        this.scale = null;
      } else {
        this.scale = next;
        this.centreX = imageX + (box.width / 2 - (x - box.left)) / next;
        this.centreY = imageY + (box.height / 2 - (y - box.top)) / next;
      }
      this.useFullSize();
      setZoomState("free");
      this.render();
    }

    pan(dx, dy) {
      if (this.scale === null) return;
      this.centreX -= dx / this.scale;
      this.centreY -= dy / this.scale;
      this.render();
    }

    /// Where the image's top left goes in a view of this size.
    origin(viewWidth, viewHeight, scale) {
      const place = (size, extent, centre) => {
        const drawn = extent * scale;
        if (drawn <= size) return (size - drawn) / 2;
        return clamp(size / 2 - centre * scale, size - drawn, 0);
      };
      return [place(viewWidth, this.width, this.centreX), place(viewHeight, this.height, this.centreY)];
    }

    /// Zoomed in, the pictures come at their full size rather than at the
    /// size the page's layout asked for. Until an original has arrived, a
    /// rendition of it already loaded is drawn at that size.
    useFullSize() {
      if (this.scale === null || this.fullSize) return;
      this.fullSize = true;
      const full = this.sideImages.map((image) => {
        const link = image.closest("a.enlarge");
        return link ? link.getAttribute("href") : image.getAttribute("src");
      });
      [[this.sideImages[0], this.before, full[0]], [this.sideImages[1], this.after, full[1]]]
        .forEach(([side, staged, address]) => {
          // Each keeps the rendition it shows; one that has none yet (the
          // stage's copy, which loads only once shown) borrows the other's.
          const loaded = (image) => image.complete && image.naturalWidth > 0;
          if (!loaded(staged) && loaded(side)) useSource(staged, side.currentSrc || side.src);
          if (!loaded(side) && loaded(staged)) useSource(side, staged.currentSrc || staged.src);
          const original = new Image();
          original.src = address;
          // The original replaces what stands in once it can be drawn at
          // once; one that does not load leaves the stand-in.
          original.decode().then(() => {
            for (const image of [side, staged]) useSource(image, address);
          }, () => {});
        });
    }

    render() {
      if (mode === "side-by-side" && !this.flip) this.renderSides();
      else this.renderStage();
    }

    renderSides() {
      if (this.scale === null) {
        for (const mark of this.sideMarks) mark.hidden = true;
        for (const [i, media] of this.sideMedia.entries()) {
          media.classList.remove("zoomed");
          media.style.height = "";
          const image = this.sideImages[i];
          image.style.width = image.style.height = image.style.transform = "";
        }
        return;
      }
      const width = this.sideMedia[0].clientWidth;
      const height = Math.max(this.height * this.fitScale(width),
        Math.min(maximumHeight(), this.height * this.scale));
      this.keepInside(width, height);
      const [left, top] = this.origin(width, height, this.scale);
      for (const [i, media] of this.sideMedia.entries()) {
        media.classList.add("zoomed");
        media.style.height = height + "px";
        const image = this.sideImages[i];
        image.style.width = this.width * this.scale + "px";
        image.style.height = this.height * this.scale + "px";
        image.style.transform = `translate(${left}px, ${top}px)`;
        this.placeMark(this.sideMarks[i], i ? "after" : "before", left, top, this.scale);
      }
    }

    renderStage() {
      const width = this.view.clientWidth;
      if (!width) return;
      const fit = this.fitScale(width);
      const scale = this.scale === null ? fit : this.scale;
      const height = this.scale === null ? this.height * fit
        : Math.max(this.height * fit, Math.min(maximumHeight(), this.height * scale));
      if (this.scale !== null) this.keepInside(width, height);
      else [this.centreX, this.centreY] = [this.width / 2, this.height / 2];
      const [left, top] = this.origin(width, height, scale);
      this.view.style.height = height + "px";
      this.view.classList.toggle("zoomed", this.scale !== null);
      this.frame.style.width = this.width * scale + "px";
      this.frame.style.height = this.height * scale + "px";
      this.frame.style.transform = `translate(${left}px, ${top}px)`;
      const cut = (this.swipe / 100) * width;
      this.divider.style.left = cut + "px";
      this.after.style.clipPath = mode === "swipe" && !this.flip
        ? `inset(0 0 0 ${Math.max(0, cut - left)}px)` : "";
      this.after.style.opacity = mode === "overlay" && !this.flip ? String(this.opacity / 100) : "";
      this.placeMark(this.stageMark, this.flip || "both", left, top, scale);
      if (mode === "difference" && !this.difference.getAttribute("src"))
        this.difference.src = this.differenceAddress;
    }

    /// Keeps the middle point where the picture still fills the view.
    keepInside(width, height) {
      const limit = (size, extent, centre) => {
        const half = size / 2 / this.scale;
        return extent <= half * 2 ? extent / 2 : clamp(centre, half, extent - half);
      };
      this.centreX = limit(width, this.width, this.centreX);
      this.centreY = limit(height, this.height, this.centreY);
    }

    /// Drag to pan (or, in Swipe at Fit, to move the divider), the wheel
    /// and two fingers to zoom.
    handlePointers(target, isStage) {
      const pointers = new Map();
      let pinch = null;
      let movingDivider = false;
      target.addEventListener("pointerdown", (event) => {
        if (event.button !== 0) return;
        const onDivider = event.target === this.divider;
        if (!isStage && this.scale === null) return;
        if (isStage && mode === "overlay" && this.scale === null) return;
        pointers.set(event.pointerId, [event.clientX, event.clientY]);
        target.setPointerCapture(event.pointerId);
        this.dragged = false;
        movingDivider = isStage && mode === "swipe" && (onDivider || this.scale === null);
        if (movingDivider) this.swipeTo(event.clientX);
        if (pointers.size === 2) {
          const [a, b] = Array.from(pointers.values());
          pinch = { distance: Math.hypot(a[0] - b[0], a[1] - b[1]) };
          movingDivider = false;
        }
        if (onDivider) this.divider.focus();
        event.preventDefault();
      });
      target.addEventListener("pointermove", (event) => {
        const last = pointers.get(event.pointerId);
        if (!last) return;
        const now = [event.clientX, event.clientY];
        pointers.set(event.pointerId, now);
        if (pinch && pointers.size === 2) {
          const [a, b] = Array.from(pointers.values());
          const distance = Math.hypot(a[0] - b[0], a[1] - b[1]);
          if (pinch.distance > 0)
            this.zoomAt(target, distance / pinch.distance, (a[0] + b[0]) / 2, (a[1] + b[1]) / 2);
          pinch.distance = distance;
          return;
        }
        if (movingDivider) {
          this.swipeTo(event.clientX);
          return;
        }
        const dx = now[0] - last[0], dy = now[1] - last[1];
        if (Math.abs(dx) + Math.abs(dy) > 0) this.dragged = true;
        this.pan(dx, dy);
      });
      const end = (event) => {
        pointers.delete(event.pointerId);
        if (pointers.size < 2) pinch = null;
        if (!pointers.size) movingDivider = false;
      };
      target.addEventListener("pointerup", end);
      target.addEventListener("pointercancel", end);
      target.addEventListener("wheel", (event) => {
        // The wheel scrolls the page past a picture at Fit; a pinch on a
        // touchpad (the wheel with Ctrl) or a picture already zoomed in
        // takes it to zoom.
        if (!event.ctrlKey && this.scale === null) return;
        event.preventDefault();
        this.zoomAt(target, Math.exp(-event.deltaY * (event.deltaMode === 1 ? 0.05 : 0.002)),
          event.clientX, event.clientY);
      }, { passive: false });
    }

    swipeTo(clientX) {
      const box = this.view.getBoundingClientRect();
      this.setSwipe(clamp(((clientX - box.left) / box.width) * 100, 0, 100));
    }
  }

  /// Has `image` show `address` and nothing else. Said as 1x, not only
  /// left out: a browser may keep the density of the rendition it chose
  /// before.
  function useSource(image, address) {
    if (image.getAttribute("src") === address && image.getAttribute("srcset") === address + " 1x") return;
    image.setAttribute("srcset", address + " 1x");
    image.removeAttribute("sizes");
    image.src = address;
  }

  function setZoomState(kind) {
    zoom = kind;
    for (const button of bar.querySelectorAll("[data-zoom]"))
      button.setAttribute("aria-pressed", String(button.dataset.zoom === kind));
  }

  function chooseZoom(kind) {
    setZoomState(kind);
    for (const view of views) if (view.focused) view.leaveChange();
    for (const view of views) view.setZoom(kind);
  }

  function chooseMode(chosen, remember) {
    mode = chosen;
    for (const view of views) if (view.flip) view.setFlip(null);
    document.documentElement.dataset.compare = chosen;
    for (const button of bar.querySelectorAll("[data-mode]"))
      button.setAttribute("aria-pressed", String(button.dataset.mode === chosen));
    if (remember) {
      try {
        localStorage.setItem(storageKey, chosen);
      } catch (error) {
        // Storage may be off; the choice then lasts for this page.
      }
    }
    for (const view of views) view.render();
  }

  function rememberedMode() {
    try {
      const stored = localStorage.getItem(storageKey);
      if (modes.includes(stored)) return stored;
    } catch (error) {
      // As if nothing was stored.
    }
    // On a phone the two sides are stacked; Swipe keeps them in one view.
    return narrow.matches ? "swipe" : "side-by-side";
  }

  function addView(comparison) {
    const row = comparison.closest(".row");
    if (!row || row.querySelectorAll(".sides .media img").length !== 2) return;
    const view = new RowView(row, comparison);
    views.push(view);
    if (zoom === "actual") view.setZoom("actual");
    else view.render();
    listChanges();
  }

  /// A row whose pictures the app is still comparing: asks until they are
  /// compared, then shows what was found and adds the row's views.
  async function awaitComparison(comparison, delay) {
    const note = comparison.querySelector(".difference");
    let answer = null;
    try {
      const response = await fetch(comparison.dataset.summary,
        { cache: "no-store", credentials: "same-origin" });
      if (!response.ok) {
        // A file changed or went meanwhile; the page will say which.
        note.textContent = "No difference can be shown.";
        note.classList.replace("difference-pending", "difference-unavailable");
        return;
      }
      answer = await response.json();
    } catch (error) {
      // The app is restarting; ask again.
    }
    if (!answer || answer.state === "pending") {
      setTimeout(() => awaitComparison(comparison, Math.min(delay * 1.5, 2000)), delay);
      return;
    }
    note.textContent = answer.sentence;
    if (answer.state !== "done") {
      note.classList.replace("difference-pending", "difference-unavailable");
      return;
    }
    note.classList.remove("difference-pending");
    if (!answer.changed) note.classList.add("difference-none");
    if (answer.sizes) {
      const sizes = element("p", "sizes");
      sizes.textContent = answer.sizes;
      comparison.append(sizes);
    }
    Object.assign(comparison.dataset, {
      width: answer.width, height: answer.height, regions: JSON.stringify(answer.regions || []),
      difference: answer.difference,
    });
    addView(comparison);
  }


  // Changes, one by one across the whole case: rows in page order, each
  // row's changes top to bottom. "Change 2 of 7" counts them all.
  let changes = [];
  let current = -1;
  const changeBar = element("div", "change-nav", { role: "group", "aria-label": "Changes" });
  const previousButton = element("button", "button button-quiet",
    { type: "button", "aria-keyshortcuts": "p" });
  previousButton.innerHTML = "\u2190<span class=\"wide\">Previous change</span>";
  previousButton.setAttribute("aria-label", "Previous change");
  const counter = element("span", "change-count", { id: "change-count" });
  const nextButton = element("button", "button button-quiet",
    { type: "button", "aria-keyshortcuts": "n" });
  nextButton.innerHTML = "<span class=\"wide\">Next change</span>\u2192";
  nextButton.setAttribute("aria-label", "Next change");
  const flipButton = element("button", "button button-quiet",
    { type: "button", "aria-keyshortcuts": "f", "aria-pressed": "false" });
  flipButton.innerHTML = "Flip<span class=\"wide\">before and after</span>";
  flipButton.setAttribute("aria-label", "Flip before and after");
  changeBar.append(previousButton, counter, nextButton, flipButton);
  bar.append(changeBar);

  function showCount() {
    const total = changes.length;
    counter.textContent = current >= 0 ? `Change ${current + 1} of ${total}`
      : total === 1 ? "1 change" : `${total} changes`;
    previousButton.disabled = nextButton.disabled = flipButton.disabled = total === 0;
    const flipping = current >= 0 && changes[current].view.flip !== null;
    flipButton.setAttribute("aria-pressed", String(flipping));
  }

  /// Lists every row's changes again, numbered across the case, after a
  /// row's comparison came in.
  function listChanges() {
    const focused = current >= 0 ? changes[current] : null;
    views.sort((a, b) =>
      a.row.compareDocumentPosition(b.row) & Node.DOCUMENT_POSITION_FOLLOWING ? -1 : 1);
    changes = [];
    for (const view of views) {
      view.comparison.querySelector(".change-list")?.remove();
      if (!view.regions.length) continue;
      const list = element("ol", "change-list", { "aria-label": "Changes in " +
        view.row.querySelector(".row-title").firstChild.textContent.trim() });
      for (const region of view.regions) {
        const number = changes.length;
        changes.push({ view, region });
        const item = element("li");
        const button = element("button", "change-link", { type: "button" });
        button.textContent = `Change ${number + 1}: ${changeWords(region)}`;
        button.addEventListener("click", () => goToChange(number));
        item.append(button);
        list.append(item);
      }
      view.comparison.querySelector(".difference").after(list);
    }
    current = focused ? changes.findIndex((change) =>
      change.view === focused.view && change.region === focused.region) : -1;
    markCurrent();
    showCount();
  }

  function markCurrent() {
    document.querySelectorAll(".change-link").forEach((link, index) => {
      if (index === current) link.setAttribute("aria-current", "true");
      else link.removeAttribute("aria-current");
    });
  }

  function goToChange(index) {
    if (!changes.length) return;
    const previous = current >= 0 ? changes[current] : null;
    current = clamp(index, 0, changes.length - 1);
    const { view, region } = changes[current];
    if (previous && previous.view !== view) previous.view.leaveChange();
    if (view.flip) view.setFlip(null);
    view.showChange(region);
    setZoomState("free");
    markCurrent();
    showCount();
    const shown = mode === "side-by-side" ? view.row.querySelector(".sides") : view.stage;
    // At once: a change is looked at, not travelled to, and a smooth
    // scroll is cut short by the next key press.
    shown.scrollIntoView({ block: "center", behavior: "auto" });
    // The bar stays at the top of the window: the change itself goes to
    // the middle of what the bar leaves free when the view is taller.
    const mark = (mode === "side-by-side" ? view.sideMarks[0] : view.stageMark)
      .getBoundingClientRect();
    const top = bar.getBoundingClientRect().bottom + 8, bottom = window.innerHeight - 8;
    if (mark.top < top || mark.bottom > bottom)
      window.scrollBy(0, (mark.top + mark.bottom) / 2 - (top + bottom) / 2);
    const rowName = view.row.querySelector(".row-title").firstChild.textContent.trim();
    announce(`Change ${current + 1} of ${changes.length}: ${rowName}, ${changeWords(region)}`);
  }

  function stepChange(step) {
    if (!changes.length) return;
    if (current < 0) {
      goToChange(step > 0 ? 0 : changes.length - 1);
    } else if (current + step < 0 || current + step >= changes.length) {
      announce(`No ${step > 0 ? "next" : "previous"} change: change ${current + 1} of ${changes.length}`);
    } else {
      goToChange(current + step);
    }
  }

  /// Shows the focused change's before, then its after, in the same place.
  function flipChange() {
    if (!changes.length) return;
    if (current < 0) goToChange(0);
    const { view } = changes[current];
    const side = view.flip === "before" ? "after" : "before";
    view.setFlip(side);
    showCount();
    announce(side === "before" ? "Before" : "After");
  }

  function stopFlipping() {
    if (current < 0 || !changes[current].view.flip) return false;
    changes[current].view.setFlip(null);
    showCount();
    announce("Flipping ended");
    return true;
  }

  previousButton.addEventListener("click", () => stepChange(-1));
  nextButton.addEventListener("click", () => stepChange(1));
  flipButton.addEventListener("click", () => {
    if (flipButton.getAttribute("aria-pressed") === "true") stopFlipping();
    else flipChange();
  });
  showCount();

  const compared = document.querySelectorAll(".comparison[data-difference]");
  const comparing = document.querySelectorAll(".comparison[data-summary]");
  if (!compared.length && !comparing.length) return;
  compared.forEach(addView);
  comparing.forEach((comparison) => awaitComparison(comparison, 250));

  bar.hidden = false;
  bar.addEventListener("click", (event) => {
    const button = event.target.closest("button");
    if (!button) return;
    if (button.dataset.mode) chooseMode(button.dataset.mode, /*remember=*/true);
    if (button.dataset.zoom) chooseZoom(button.dataset.zoom);
  });
  document.addEventListener("keydown", (event) => {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const viewer = document.getElementById("viewer");
    if (viewer && viewer.open) return;
    if (event.target.closest && event.target.closest("textarea, input, select, [contenteditable]")) return;
    const index = ["1", "2", "3", "4"].indexOf(event.key);
    if (index >= 0) {
      chooseMode(modes[index], /*remember=*/true);
      event.preventDefault();
    } else if (event.key === "z" || event.key === "Z") {
      chooseZoom(zoom === "actual" ? "fit" : "actual");
      event.preventDefault();
    } else if (event.key === "n" || event.key === "p") {
      stepChange(event.key === "n" ? 1 : -1);
      event.preventDefault();
    } else if (event.key === "f") {
      flipChange();
      event.preventDefault();
    } else if (event.key === "Escape" && stopFlipping()) {
      event.preventDefault();
    }
  });
  window.addEventListener("resize", () => views.forEach((view) => view.render()));
  chooseMode(rememberedMode(), /*remember=*/false);
})();

// A row of two videos plays, pauses and seeks as one, steps a frame at a
// time (, and . or the buttons), and keeps an offset between the two when
// their recordings start at different moments.
(function playTogether() {
  const rows = [];
  let lastRow = null;

  /// How long a frame of `video` lasts: measured from the frames the
  /// browser presents, on a silent copy played for a moment, the first time
  /// a step needs it. A browser that cannot tell steps by 1/30 s.
  const durations = new WeakMap();
  function frameDuration(video) {
    if (durations.has(video)) return durations.get(video);
    const measured = new Promise((resolve) => {
      const fallback = 1 / 30;
      if (!("requestVideoFrameCallback" in HTMLVideoElement.prototype)) {
        resolve(fallback);
        return;
      }
      const probe = document.createElement("video");
      probe.className = "frame-probe";
      probe.muted = true;
      probe.playsInline = true;
      probe.setAttribute("aria-hidden", "true");
      probe.src = video.currentSrc || video.src;
      document.body.append(probe);
      let last = null;
      let shortest = Infinity;
      let seen = 0;
      const finish = (value) => {
        probe.pause();
        probe.remove();
        resolve(value);
      };
      const timer = setTimeout(() => finish(Number.isFinite(shortest) ? shortest : fallback), 3000);
      const watch = (now, frame) => {
        if (last !== null && frame.mediaTime > last + 0.001)
          shortest = Math.min(shortest, frame.mediaTime - last);
        last = frame.mediaTime;
        if (++seen >= 8) {
          clearTimeout(timer);
          finish(Number.isFinite(shortest) ? shortest : fallback);
          return;
        }
        probe.requestVideoFrameCallback(watch);
      };
      probe.requestVideoFrameCallback(watch);
      probe.play().catch(() => {
        clearTimeout(timer);
        finish(fallback);
      });
    });
    durations.set(video, measured);
    return measured;
  }

  for (const button of document.querySelectorAll(".play-both")) {
    const row = button.closest(".row");
    const videos = Array.from(row.querySelectorAll(".sides video"));
    if (videos.length !== 2) continue;
    const [before, after] = videos;
    let offset = 0; // seconds the after is ahead of the before
    button.hidden = false;
    const playing = () => videos.some((video) => !video.paused && !video.ended);
    const update = () => (button.textContent = playing() ? "Pause both" : "Play both");
    /// Where the other video should be when `video` is at `time`.
    const partnerTime = (video, time) => {
      const other = video === before ? after : before;
      const wanted = video === before ? time + offset : time - offset;
      return Math.max(0, Math.min(wanted, other.duration || wanted));
    };

    const controls = document.createElement("div");
    controls.className = "video-controls";
    button.before(controls);
    const backButton = document.createElement("button");
    backButton.type = "button";
    backButton.className = "button button-quiet";
    backButton.setAttribute("aria-keyshortcuts", ",");
    backButton.textContent = "\u2190 Frame";
    backButton.title = "One frame back (,)";
    const forwardButton = document.createElement("button");
    forwardButton.type = "button";
    forwardButton.className = "button button-quiet";
    forwardButton.setAttribute("aria-keyshortcuts", ".");
    forwardButton.textContent = "Frame \u2192";
    forwardButton.title = "One frame forward (.)";
    const offsetLabel = document.createElement("label");
    offsetLabel.className = "video-offset";
    const offsetField = document.createElement("input");
    offsetField.type = "number";
    offsetField.step = "0.01";
    offsetField.value = "0";
    offsetField.id = row.id + "-offset";
    offsetLabel.htmlFor = offsetField.id;
    offsetLabel.textContent = "After ahead by (s)";
    const frameNote = document.createElement("span");
    frameNote.className = "frame-note";
    controls.append(button, backButton, forwardButton, offsetLabel, offsetField, frameNote);

    async function stepFrames(step) {
      lastRow = entry;
      videos.forEach((video) => video.pause());
      const duration = await frameDuration(before);
      const index = Math.floor(before.currentTime / duration + 1e-3);
      const last = Math.max(0, Math.ceil((before.duration || 0) / duration) - 1);
      const target = Math.max(0, Math.min(index + step, last));
      const time = (target + 0.5) * duration;
      before.currentTime = time;
      after.currentTime = partnerTime(before, time);
      frameNote.textContent = `Frame ${target + 1} \u00b7 ${time.toFixed(2)} s`;
      announce(`Frame ${target + 1}, ${time.toFixed(2)} seconds`);
    }
    const entry = { row, stepFrames };
    rows.push(entry);
    backButton.addEventListener("click", () => stepFrames(-1));
    forwardButton.addEventListener("click", () => stepFrames(1));
    offsetField.addEventListener("change", () => {
      const value = Number(offsetField.value);
      offset = Number.isFinite(value) ? value : 0;
      after.currentTime = partnerTime(before, before.currentTime);
      announce(offset === 0 ? "Both start together"
        : `After ${offset > 0 ? "ahead" : "behind"} by ${Math.abs(offset).toFixed(2)} s`);
    });

    button.addEventListener("click", () => {
      lastRow = entry;
      if (playing()) {
        videos.forEach((video) => video.pause());
        return;
      }
      const time = before.ended ? 0 : before.currentTime;
      for (const video of videos) {
        const wanted = video === before ? time : partnerTime(before, time);
        if (Math.abs(video.currentTime - wanted) > 0.05) video.currentTime = wanted;
        video.play().catch(() => update());
      }
    });
    videos.forEach((video, index) => {
      const other = videos[1 - index];
      video.addEventListener("play", () => {
        if (other.paused && !other.ended) other.play().catch(() => update());
        update();
      });
      video.addEventListener("pause", () => {
        // The shorter recording ending does not stop the longer one.
        if (!video.ended && !other.paused) other.pause();
        update();
      });
      video.addEventListener("seeking", () => {
        const wanted = partnerTime(video, video.currentTime);
        if (Math.abs(other.currentTime - wanted) > 0.1) other.currentTime = wanted;
      });
      video.addEventListener("ended", update);
    });
  }
  if (!rows.length) return;

  // , and . step the videos of the focused row, or of the row last used.
  document.addEventListener("keydown", (event) => {
    if (event.key !== "," && event.key !== ".") return;
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const viewer = document.getElementById("viewer");
    if (viewer && viewer.open) return;
    if (event.target.closest && event.target.closest("textarea, input, select, [contenteditable]")) return;
    const focusedRow = event.target.closest ? event.target.closest(".row") : null;
    const entry = rows.find((candidate) => candidate.row === focusedRow) || lastRow || rows[0];
    entry.stepFrames(event.key === "." ? 1 : -1);
    event.preventDefault();
  });
})();
