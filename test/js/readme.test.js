'use strict';
// The example program of README.md, taken from the file as it stands and run from the root of the
// checkout as a user would run it: it ends by itself with status 0, prints what it says it does,
// and leaves the bundled mock documents as they were.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { bundledFingerprint, runScript } = require('./helpers.js');

const root = path.join(__dirname, '..', '..');
const bundled = path.join(root, 'mock-devices');

// The code block that follows the example marker.
function exampleProgram() {
    const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
    const match = /<!-- example: [^>]*-->\s*```js\n([\s\S]*?)\n```/.exec(readme);
    assert.ok(match, 'README.md holds the marked example');
    return match[1];
}

test('the example program of the README runs against the bundled mock devices', async () => {
    const code = exampleProgram();
    const before = bundledFingerprint();
    const child = await runScript(code, { cwd: root, timeoutMs: 90000 });
    const what = `${child.stdout}\n${child.stderr}`;
    assert.strictEqual(child.signal, null, what);
    assert.strictEqual(child.code, 0, what);
    for (const name of fs.readdirSync(bundled).filter((n) => n.endsWith('.json'))) {
        const { type, serialNumber } = JSON.parse(fs.readFileSync(path.join(bundled, name), 'utf8'));
        const shown = type === 'QMX_SystemHub' ? 'QMX' : type;
        assert.ok(child.stdout.includes(`${shown} ${serialNumber} `), `${name} is listed:\n${what}`);
    }
    assert.match(child.stdout, /^speaker_bass_level 0\.\.100: \{ number: \d+ \}$/m, what);
    assert.match(child.stdout, /^after set: \{ number: 60 \}$/m, what);
    assert.match(child.stdout, /^refused: .+ \(\d+\) .*!\(0<=101<=100\)$/m, what);
    assert.match(child.stdout, /^MK102K07A123457 disconnected$/m, what);
    assert.strictEqual(bundledFingerprint(), before);
});
