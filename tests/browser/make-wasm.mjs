// Writes site/add.wasm: the smallest module that exports add(a, b) on i32.
// Run once by hand (node make-wasm.mjs); the output is committed.
import { writeFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const bytes = [
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // magic, version 1
  0x01, 0x07, 0x01, 0x60, 0x02, 0x7f, 0x7f, 0x01, 0x7f, // type: (i32, i32) -> i32
  0x03, 0x02, 0x01, 0x00, // function 0 has type 0
  0x07, 0x07, 0x01, 0x03, 0x61, 0x64, 0x64, 0x00, 0x00, // export "add" = function 0
  0x0a, 0x09, 0x01, 0x07, 0x00, // code: one body of 7 bytes, no locals
  0x20, 0x00, 0x20, 0x01, 0x6a, 0x0b, // local.get 0, local.get 1, i32.add, end
];

const out = fileURLToPath(new URL('site/add.wasm', import.meta.url));
writeFileSync(out, Uint8Array.from(bytes));
console.log(`wrote ${bytes.length} bytes to ${out}`);
