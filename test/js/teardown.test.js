'use strict';
// cleanUp lets go of everything it tore down: the devices and their threads go with it (no
// garbage collection needed), and operations still running end with a final "failure" report
// that says so, after which the process ends by itself.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const zelkor = require('../../index.js');
const { tempDirectory, waitFor, threadCount, reasonText, writeBundledDevices } = require('./helpers.js');

const bundled = path.join(__dirname, '..', '..', 'mock-devices');
const indexPath = JSON.stringify(path.join(__dirname, '..', '..', 'index.js'));

// `count` mock documents, the bundled ones in turn, each with its own serial number.
function deviceFolder(t, count) {
    const directory = tempDirectory(t);
    writeBundledDevices(directory, count, 'TEARDOWN');
    return directory;
}

test('after cleanUp the thread count is back to what it was before initialize, without a collection', async (t) => {
    const count = 12;
    const directory = deviceFolder(t, count);
    await fs.promises.stat(directory);  // Node's own pool threads start on first use
    const before = threadCount();
    for (let round = 0; round < 3; round += 1) {
        const manager = new zelkor.WrappedZelkorDeviceManager();
        manager.on('device-list-change', () => {});
        manager.initialize({ shouldMonitorFile: true });
        await manager.addMockDirectory(directory);
        await waitFor(() => manager.getDevices().length === count, 20000, 'the devices');
        const devices = manager.getDevices();
        // The device objects, their emitters and a request each keep nothing once cleanUp ran.
        devices.forEach((device) => device.connection() && device.status());
        await Promise.all(devices.map((device) => device.get('serial_number').catch(() => {})));
        assert.ok(threadCount() > before);
        manager.cleanUp();
        await waitFor(() => threadCount() <= before, 5000,
            `round ${round}: ${threadCount()} threads after cleanUp, ${before} before initialize`);
        // The device objects are still held (here, and used), torn down: each request is refused
        // at once with the reason.
        for (const device of devices) {
            await assert.rejects(device.get('serial_number'), (reason) => {
                assert.match(reasonText(reason), /no active connection/, `round ${round}`);
                return true;
            });
        }
    }
});

// Runs a program in a child process that starts the operation, ends it by cleanUp and prints
// every "data" report when the process ends by itself.
function runOperationChild(directory, start, cancelFirst) {
    return spawnSync(process.execPath, ['-e', `
        const zelkor = require(${indexPath});
        const manager = new zelkor.WrappedZelkorDeviceManager();
        manager.on('device-list-change', () => {});
        manager.initialize({ shouldMonitorFile: true });
        const reports = [];
        process.on('exit', () => console.log('REPORTS ' + JSON.stringify(reports)));
        manager.addMockDirectory(process.argv[1]).then(async () => {
            while (manager.getDevices().length < 1) await new Promise((r) => setTimeout(r, 20));
            const device = manager.getDevices()[0];
            const operation = (${start})(device);
            operation.on('data', (report) => {
                reports.push(report);
                if (reports.length === 2) {
                    if (${cancelFirst}) operation.cancel();
                    manager.cleanUp();
                }
            });
        });`, directory], { encoding: 'utf8', timeout: 60000 });
}

test('cleanUp ends a running firmware load, also after cancel, with a final failure report; the process ends by itself', (t) => {
    // A kbr5's load puts its motif aside: the bar gets it back also when cleanUp ends the load.
    const cases = [
        { what: 'load', name: 'rk47', cancelFirst: false },
        { what: 'load cancelled first', name: 'rk47', cancelFirst: true },
        { what: 'kbr5 load', name: 'kbr5', cancelFirst: false },
    ];
    for (const c of cases) {
        const directory = tempDirectory(t);
        const file = path.join(directory, `${c.name}.json`);
        fs.copyFileSync(path.join(bundled, `${c.name}.json`), file);
        const child = runOperationChild(directory,
            '(device) => device.loadFirmware(Buffer.alloc(1 << 20, 0xA5), true, true)', c.cancelFirst);
        assert.strictEqual(child.signal, null, `${c.what}: the process did not end by itself\n${child.stderr}`);
        assert.strictEqual(child.status, 0, `${c.what}: ${child.stderr}`);
        const reports = JSON.parse(child.stdout.split('\n').find((line) => line.startsWith('REPORTS ')).slice(8));
        const last = reports[reports.length - 1];
        assert.strictEqual(last.phase, 'failure', `${c.what}: ${JSON.stringify(reports)}`);
        assert.match(last.message, /cleanUp/);
        assert.strictEqual(reports.filter((r) => r.phase === 'failure' || r.phase === 'complete').length, 1);
        if (c.name === 'kbr5') {
            assert.strictEqual(JSON.parse(fs.readFileSync(file, 'utf8')).state.selectedMotif, 'Dot', c.what);
        }
    }
});
