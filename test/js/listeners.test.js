'use strict';
// An error thrown by an event listener reaches the process as an error thrown in one of Node's own
// event callbacks does: 'uncaughtException' sees it and, without a handler, the process ends with
// it. With a handler installed, later events still arrive.

const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { copyBundled, runScript } = require('./helpers.js');

const indexPath = JSON.stringify(path.join(__dirname, '..', '..', 'index.js'));

// The start of a child program: a manager watching `directory`, and waitFor.
function prelude(directory) {
    return `
        const fs = require('fs');
        const path = require('path');
        const { WrappedZelkorDeviceManager } = require(${indexPath});
        const folder = ${JSON.stringify(directory)};
        const manager = new WrappedZelkorDeviceManager();
        async function waitFor(condition, what) {
            const deadline = Date.now() + 20000;
            while (!condition()) {
                if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
                await new Promise((resolve) => setTimeout(resolve, 20));
            }
        }`;
}

test('errors thrown by list, connection and data listeners reach uncaughtException, and later events still arrive', async (t) => {
    const directory = copyBundled(t, ['kbr5']);
    const spare = copyBundled(t, ['kbr7']);
    const code = `${prelude(directory)}
        const caught = [];
        process.on('uncaughtException', (error) => caught.push(error.message));
        let lists = 0;
        manager.on('device-list-change', () => {
            lists += 1;
            throw new Error('list listener ' + lists);
        });
        manager.initialize({ shouldMonitorFile: true });
        (async () => {
            try {
                await manager.addMockDirectory(folder);
                await waitFor(() => manager.getDevices().length === 1, 'the kbr5');
                await waitFor(() => caught.includes('list listener 1'), 'the first list error');
                // A later list change is still delivered, and its error reported too.
                fs.copyFileSync(${JSON.stringify(path.join(spare, 'kbr7.json'))}, path.join(folder, 'kbr7.json'));
                await waitFor(() => manager.getDevices().length === 2, 'the kbr7');
                await waitFor(() => caught.some((m) => m.startsWith('list listener') && m !== 'list listener 1'), 'a later list error');

                const device = manager.getDevices().find((d) => d.getDeviceType() === 'kbr5');
                const connection = [];
                device.connection().on('disconnected', (id) => connection.push('disconnected'));
                device.connection().on('connected', (id) => {
                    connection.push('connected');
                    throw new Error('connected listener ' + id);
                });
                const file = path.join(folder, 'kbr5.json');
                fs.renameSync(file, file + '.aside');
                await waitFor(() => connection.includes('disconnected'), 'disconnected');
                fs.renameSync(file + '.aside', file);
                await waitFor(() => caught.some((m) => m.startsWith('connected listener')), 'the connected error');

                const tone = device.playTestTone();
                let finals = 0;
                tone.on('data', (event) => {
                    if (['complete', 'failure', 'canceled'].includes(event.phase)) {
                        finals += 1;
                        throw new Error('data listener ' + event.phase);
                    }
                });
                await waitFor(() => caught.some((m) => m.startsWith('data listener')), 'the data error');
                console.log('RESULT ' + JSON.stringify({ caught, finals }));
            } finally {
                manager.cleanUp();
            }
        })();`;
    const child = await runScript(code, { timeoutMs: 60000 });
    const what = `${child.stdout}\n${child.stderr}`;
    assert.strictEqual(child.code, 0, what);
    const line = child.stdout.split('\n').find((l) => l.startsWith('RESULT '));
    assert.ok(line, what);
    const { caught, finals } = JSON.parse(line.slice('RESULT '.length));
    assert.ok(caught.includes('list listener 1'), what);
    assert.ok(caught.includes('connected listener MK101K07A123456'), what);
    assert.strictEqual(finals, 1, what);
    assert.strictEqual(caught.filter((m) => m.startsWith('data listener')).length, 1, what);
});

test('without an uncaughtException handler, a listener error ends the process with that error', async (t) => {
    const directory = copyBundled(t, ['kbr5']);
    const code = `${prelude(directory)}
        let delivered = false;
        manager.on('device-list-change', () => { delivered = true; });
        manager.on('device-list-change', () => {
            throw new Error('a listener that fails');
        });
        manager.initialize({ shouldMonitorFile: true });
        (async () => {
            await manager.addMockDirectory(folder);
            await waitFor(() => delivered, 'the list change');
            // The list change has come and gone: a process still here lost its error.
            await new Promise((resolve) => setImmediate(resolve));
            console.log('still running');
            manager.cleanUp();
        })();`;
    const child = await runScript(code, { timeoutMs: 60000 });
    const what = `${child.stdout}\n${child.stderr}`;
    assert.notStrictEqual(child.code, 0, what);
    assert.strictEqual(child.signal, null, what);
    assert.match(child.stderr, /Error: a listener that fails/, what);
    assert.doesNotMatch(child.stdout, /still running/, what);
});
