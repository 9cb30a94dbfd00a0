// Imported by main.mjs; a second module request proves module loading works
// past the entry point.
export function sum(values) {
  return values.reduce((a, b) => a + b, 0);
}

export const origin = import.meta.url;
