'use strict';
// The whole path from plain node: a child process finds file and served mock devices, reads and
// writes them, follows devices that leave and return, cleans up and ends by itself.

const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');

test('end to end in a child process that ends by itself', () => {
    const child = spawnSync(process.execPath, [path.join(__dirname, 'support', 'endtoend-child.js')], {
        encoding: 'utf8',
        timeout: 180000,
        env: { ...process.env },
    });
    assert.strictEqual(child.signal, null, `killed: ${child.stdout}\n${child.stderr}`);
    assert.strictEqual(child.status, 0, `${child.stdout}\n${child.stderr}`);
    assert.match(child.stdout, /^ok$/m);
});
