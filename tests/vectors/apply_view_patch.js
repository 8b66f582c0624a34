'use strict';
// Applies every shared view patch the way the interface's view store does and checks that it
// reproduces "next". Plain Node, no packages. Usage: node apply_view_patch.js <folder>
//
// JSON.parse keeps no integer/float distinction, so 1 and 1.0 compare equal here; the desktop
// program's own tests check the kinds.

const fs = require('fs');
const path = require('path');

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// An index as the diff writes it: decimal digits only.
const indexOf = (key) => (/^[0-9]+$/.test(key) ? Number(key) : -1);

function applyPatch(current, patch) {
  if (!isObject(patch)) {
    return patch;
  }
  if (Array.isArray(current) && isObject(patch['@'])) {
    const copy = current.slice();
    for (const [key, elementPatch] of Object.entries(patch['@'])) {
      const i = indexOf(key);
      if (Number.isSafeInteger(i) && i >= 0 && i < copy.length) {
        copy[i] = applyPatch(copy[i], elementPatch);
      }
    }
    return copy;
  }
  const result = isObject(current) ? { ...current } : {};
  for (const [key, value] of Object.entries(patch)) {
    result[key] = isObject(value)
      ? applyPatch(Object.prototype.hasOwnProperty.call(result, key) ? result[key] : undefined, value)
      : value;
  }
  return result;
}

function deepEqual(a, b) {
  if (Array.isArray(a) || Array.isArray(b)) {
    return Array.isArray(a) && Array.isArray(b) && a.length === b.length &&
      a.every((x, i) => deepEqual(x, b[i]));
  }
  if (isObject(a) || isObject(b)) {
    if (!isObject(a) || !isObject(b)) {
      return false;
    }
    const ka = Object.keys(a).sort();
    const kb = Object.keys(b).sort();
    return deepEqual(ka, kb) && ka.every((k) => deepEqual(a[k], b[k]));
  }
  return Object.is(a, b) || a === b;
}

const folder = process.argv[2];
const files = fs.readdirSync(folder).filter((f) => f.endsWith('.json')).sort();
let failed = 0;
for (const file of files) {
  const { base, next, patch } = JSON.parse(fs.readFileSync(path.join(folder, file), 'utf8'));
  if (patch === null) {
    continue; // no patch can express this change; the whole view is sent instead
  }
  const got = applyPatch(base, patch);
  if (!deepEqual(got, next)) {
    failed += 1;
    console.log(`FAIL ${file}: got ${JSON.stringify(got)}`);
  }
}
console.log(`view-patch vectors: ${files.length - failed} reproduced, ${failed} failed`);
process.exit(failed === 0 && files.length > 0 ? 0 : 1);
