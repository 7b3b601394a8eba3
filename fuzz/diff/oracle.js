// The official RAR decoder (node-unrar-js, its package API only) as a
// long-lived oracle for diff_fuzzer: one node process answers request after
// request over its standard input and output, so a mutant costs one
// extraction and no process start.
//
//   node oracle.js NODE_MODULES_DIR WORK_DIR
//
// Request: a 4-byte little-endian length, then the archive's bytes.
// Answer:  one line "ok" or "err REASON FILE" (the entry the decoder stopped
// on), one line with the number of files written, then for each file a line
// "NAME SIZE" followed by its SIZE bytes.
//
// The archive is extracted to files rather than in memory: on a checksum
// failure the in-memory extraction keeps nothing, while the file extraction
// leaves the bytes the decoder wrote, which the harness needs to give the
// entry that decoder's checksum.
'use strict';
const fs = require('fs');
const path = require('path');

const modules = process.argv[2];
const work = process.argv[3];
const { createExtractorFromFile } = require(path.join(modules, 'node-unrar-js'));

const archive = path.join(work, 'in.rar');
const outDir = path.join(work, 'out');

async function answer(data) {
  fs.writeFileSync(archive, data);
  fs.rmSync(outDir, { recursive: true, force: true });
  fs.mkdirSync(outDir, { recursive: true });
  let status = 'ok';
  try {
    const extractor = await createExtractorFromFile({ filepath: archive, targetPath: outDir });
    const { files } = extractor.extract();
    // The iterator is lazy: walking it is what writes the files.
    for (const _ of files) {
    }
  } catch (err) {
    const reason = (err && err.reason) || 'ERROR';
    const file = (err && err.file) || '-';
    status = `err ${String(reason).replace(/\s/g, '_')} ${String(file).replace(/\s/g, '_') || '-'}`;
  }
  const parts = [];
  const names = fs.readdirSync(outDir).filter((n) => fs.statSync(path.join(outDir, n)).isFile());
  parts.push(Buffer.from(`${status}\n${names.length}\n`));
  for (const n of names) {
    const bytes = fs.readFileSync(path.join(outDir, n));
    parts.push(Buffer.from(`${n} ${bytes.length}\n`), bytes);
  }
  return Buffer.concat(parts);
}

let pending = Buffer.alloc(0);
let busy = Promise.resolve();
process.stdin.on('data', (chunk) => {
  pending = Buffer.concat([pending, chunk]);
  while (pending.length >= 4) {
    const size = pending.readUInt32LE(0);
    if (pending.length < 4 + size) break;
    const data = Buffer.from(pending.subarray(4, 4 + size));
    pending = pending.subarray(4 + size);
    busy = busy.then(async () => {
      let out;
      try {
        out = await answer(data);
      } catch (err) {
        out = Buffer.from(`err ORACLE ${String(err && err.message).replace(/\s/g, '_')}\n0\n`);
      }
      process.stdout.write(out);
    });
  }
});
process.stdin.on('end', () => busy.then(() => process.exit(0)));
