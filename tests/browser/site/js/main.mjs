// Module entry: its import only resolves when lib/sum.mjs is served as JavaScript.
import { sum, origin } from './lib/sum.mjs';

const total = sum([1, 2, 3, 4]);
const ok = total === 10 && origin.endsWith('/js/lib/sum.mjs');
report('module', ok, 'imported sum() gave ' + total + ' from ' + origin);
