'use strict';
// `npm start` as a new user runs it: it ends by itself with status 0, reports every bundled mock
// device with a few of its properties and one set-and-read-back, and leaves the bundled documents
// as they were.

const test = require('node:test');
const assert = require('node:assert');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');

const root = path.join(__dirname, '..', '..');
const bundled = path.join(root, 'mock-devices');

function fingerprint() {
    const hash = crypto.createHash('sha256');
    for (const name of fs.readdirSync(bundled).sort()) {
        hash.update(name);
        hash.update(fs.readFileSync(path.join(bundled, name)));
    }
    return hash.digest('hex');
}

test('npm start reports the bundled mock devices and leaves them unchanged', () => {
    const before = fingerprint();
    const child = spawnSync(process.execPath, [path.join(root, 'scripts', 'start.js')], {
        cwd: root,
        encoding: 'utf8',
        timeout: 120000,
        env: { ...process.env },
    });
    assert.strictEqual(child.signal, null, child.stderr);
    assert.strictEqual(child.status, 0, `${child.stdout}\n${child.stderr}`);
    const documents = fs.readdirSync(bundled).filter((name) => name.endsWith('.json'));
    assert.match(child.stdout, new RegExp(`Bundled mock devices \\(${documents.length}\\)`));
    for (const name of documents) {
        const { serialNumber } = JSON.parse(fs.readFileSync(path.join(bundled, name), 'utf8'));
        if (serialNumber) {
            assert.ok(child.stdout.includes(serialNumber), `${name} is reported`);
        }
    }
    assert.strictEqual(fingerprint(), before);

    // The property lines: each device's block holds at least one read, every read or set line
    // is well formed, and a value set is read back unchanged.
    const lines = child.stdout.split('\n');
    const start = lines.indexOf('Properties:');
    assert.ok(start >= 0, child.stdout);
    const blocks = [];
    for (const line of lines.slice(start + 1)) {
        if (/^  \S/.test(line)) {
            blocks.push([]);
        } else if (/^    \S/.test(line) && blocks.length > 0) {
            blocks[blocks.length - 1].push(line.trim());
        } else {
            break;
        }
    }
    assert.strictEqual(blocks.length, documents.length, child.stdout);
    for (const block of blocks) {
        assert.ok(block.some((line) => / = /.test(line)), `a property read in ${JSON.stringify(block)}`);
        for (const line of block) {
            assert.match(line, /^[a-z_0-9]+( = .+|: (read|set) failed: .+| set from \S+ to \S+, read back \S+)$/);
        }
    }
    assert.ok(blocks.some((block) => block.some((line) => / set from /.test(line))), child.stdout);
    assert.doesNotMatch(child.stdout, /MISMATCH/);
});
