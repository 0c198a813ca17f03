// bench/media/sharp-batch.js: the sharp yardstick of bench/media/run.
//
//   node sharp-batch.js one-by-one|all-at-once OUT MAX_WIDTH QUALITY FILE...
//
// Each file becomes OUT/<name>.jpg with sharp's default settings apart from
// what the comparison needs: transparency flattened onto white, the width
// capped at MAX_WIDTH without enlarging, JPEG at QUALITY (1 to 100). sharp
// drops metadata unless asked to keep it. "one-by-one" awaits each file before
// starting the next, as a loop over a batch does; "all-at-once" starts them
// all together and lets sharp spread them over libuv's threads (four unless
// UV_THREADPOOL_SIZE says otherwise). sharp is found through NODE_PATH: the
// benchmark installs it in a scratch folder of its own.
"use strict";
const path = require("path");
const sharp = require("sharp");

const [mode, out, maxWidth, quality, ...files] = process.argv.slice(2);
if (!["one-by-one", "all-at-once"].includes(mode) || !out || files.length === 0) {
  console.error("usage: sharp-batch.js one-by-one|all-at-once OUT MAX_WIDTH QUALITY FILE...");
  process.exit(2);
}

function prepared(file) {
  return sharp(file)
    .flatten({ background: "#ffffff" })
    .resize({ width: Number(maxWidth), withoutEnlargement: true })
    .jpeg({ quality: Number(quality) })
    .toFile(path.join(out, path.parse(file).name + ".jpg"));
}

async function main() {
  if (mode === "all-at-once") {
    await Promise.all(files.map(prepared));
  } else {
    for (const file of files) await prepared(file);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
