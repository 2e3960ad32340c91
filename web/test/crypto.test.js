// The vector checks under Node: node --test web/test/
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import { vectorChecks } from './vectors.js';

const read = (name) => JSON.parse(readFileSync(new URL(`../vectors/${name}`, import.meta.url), 'utf8'));

for (const [name, run] of vectorChecks(read('cpace-ristretto255.json'), read('page-protocol.json')))
  test(name, run);
