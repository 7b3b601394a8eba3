// Extracts RAR archives with node-unrar-js (the official decoder built as
// WebAssembly): node unrar.js OUTPUT_DIR ARCHIVE... Exit status 1 on the
// first failure, after printing it.
'use strict';
const path = require('path');
const { createExtractorFromFile } = require('node-unrar-js');

async function main() {
  const args = process.argv.slice(2);
  for (let i = 0; i + 1 < args.length; i += 2) {
    const out = args[i];
    const archive = args[i + 1];
    const extractor = await createExtractorFromFile({
      filepath: archive,
      targetPath: path.resolve(out),
    });
    const { files } = extractor.extract();
    // The iterator is lazy: walking it is what writes the files.
    for (const _ of files) {
    }
  }
}

main().catch((err) => {
  console.error(`unrar.js: ${err && err.reason ? err.reason : ''} ${err && err.message}`);
  process.exit(1);
});
