// Comparing a row's before and after on the case page: side by side,
// swipe, overlay, and the difference picture the app computes; zoom that
// keeps both sides on the same detail; videos played together. The page
// works without it: rows are then shown side by side with their share of
// changed pixels.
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
      this.regions = (comparison.dataset.regions || "").split(" ").filter(Boolean)
        .map((region) => region.split(",").map(Number));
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
      view.append(frame, element("span", "stage-label stage-label-before"),
        element("span", "stage-label stage-label-after"), this.divider);
      view.children[1].textContent = "Before";
      view.children[2].textContent = "After";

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
        const [x, y, width, height] = this.regions[0];
        return [x + width / 2, y + height / 2];
      }
      return [0, 0];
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
      if (mode === "side-by-side") this.renderSides();
      else this.renderStage();
    }

    renderSides() {
      if (this.scale === null) {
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
      this.after.style.clipPath = mode === "swipe" ? `inset(0 0 0 ${Math.max(0, cut - left)}px)` : "";
      this.after.style.opacity = mode === "overlay" ? String(this.opacity / 100) : "";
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
    for (const view of views) view.setZoom(kind);
  }

  function chooseMode(chosen, remember) {
    mode = chosen;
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
      width: answer.width, height: answer.height, regions: answer.regions,
      difference: answer.difference,
    });
    addView(comparison);
  }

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
    }
  });
  window.addEventListener("resize", () => views.forEach((view) => view.render()));
  chooseMode(rememberedMode(), /*remember=*/false);
})();

// A row of two videos plays, pauses and seeks as one.
(function playTogether() {
  for (const button of document.querySelectorAll(".play-both")) {
    const videos = Array.from(button.closest(".row").querySelectorAll(".sides video"));
    if (videos.length !== 2) continue;
    button.hidden = false;
    const playing = () => videos.some((video) => !video.paused && !video.ended);
    const update = () => (button.textContent = playing() ? "Pause both" : "Play both");
    button.addEventListener("click", () => {
      if (playing()) {
        videos.forEach((video) => video.pause());
        return;
      }
      const time = videos[0].ended ? 0 : videos[0].currentTime;
      for (const video of videos) {
        if (Math.abs(video.currentTime - time) > 0.05) video.currentTime = time;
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
        if (Math.abs(other.currentTime - video.currentTime) > 0.1) other.currentTime = video.currentTime;
      });
      video.addEventListener("ended", update);
    });
  }
})();
