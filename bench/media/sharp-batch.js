// bench/media/sharp-batch.js: the sharp yardstick of bench/media/run.
//
//   node sharp-batch.js one-by-one|all-at-once OUT MAX_WIDTH QUALITY FILE...
//   node sharp-batch.js serve OUT MAX_WIDTH QUALITY
//
// Each file becomes OUT/<name>.jpg with sharp's default settings apart from
// what the comparison needs: transparency flattened onto white, the width
// capped at MAX_WIDTH without enlarging, JPEG at QUALITY (1 to 100). sharp
// drops metadata unless asked to keep it. "one-by-one" awaits each file before
// starting the next, as a loop over a batch does; "all-at-once" starts them
// all together and lets sharp spread them over libuv's threads (four unless
// UV_THREADPOOL_SIZE says otherwise). "serve" stays running and prepares
// the files named on standard input, one a line, one after another, answering
// each with a line ("ok" or the error) once its JPEG is written: sharp in a
// running node process, as a server would hold it. sharp is found through
// NODE_PATH: the benchmark installs it in a scratch folder of its own.
"use strict";
const path = require("path");
const sharp = require("sharp");

const [mode, out, maxWidth, quality, ...files] = process.argv.slice(2);
const serving = mode === "serve";
if (!["one-by-one", "all-at-once", "serve"].includes(mode) || !out ||
    (files.length === 0) !== serving) {
  console.error("usage: sharp-batch.js one-by-one|all-at-once OUT MAX_WIDTH QUALITY FILE...\n" +
                "       sharp-batch.js serve OUT MAX_WIDTH QUALITY");
  process.exit(2);
}

function prepared(file) {
  return sharp(file)
    .flatten({ background: "#ffffff" })
    .resize({ width: Number(maxWidth), withoutEnlargement: true })
    .jpeg({ quality: Number(quality) })
    .toFile(path.join(out, path.parse(file).name + ".jpg"));
}

async function serve() {
  const lines = require("readline").createInterface({ input: process.stdin });
  for await (const file of lines) {
    if (!file) continue;
    try {
      await prepared(file);
      process.stdout.write("ok\n");
    } catch (error) {
      process.stdout.write(String(error).replace(/\n/g, " ") + "\n");
    }
  }
}

async function main() {
  if (serving) {
    await serve();
  } else if (mode === "all-at-once") {
    await Promise.all(files.map(prepared));
  } else {
    for (const file of files) await prepared(file);
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
