'use strict';
// How a firmware load ends: a cancel stops it at any moment before its point of no return (and the
// final report of a load it could no longer stop says so), and a served bar restarts after its
// load and comes back, as a bar in a folder does.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { waitFor, openDevices, openServedDevices } = require('./helpers.js');
const {
    recordReports: record, hasEndedReports: ended, plainReports: plain, shownReports: shown, assertOneFinal,
    firmwareImage: image,
} = require('./helpers.js');

const canceledText = 'Firmware update canceled by external actor.';

test('a cancel stops a firmware load at any moment before its point of no return, and a later one is reported', async (t) => {
    const { byType, file } = await openDevices(t, ['kbr5', 'kbr7', 'qmx-hub']);
    // Each device runs its cases one after the other; the devices run side by side.
    const cases = {
        kbr7: [
            { when: 'in the same turn', size: 300000, cancel: (load) => load.cancel() },
            { when: 'from setTimeout(0)', size: 300000, cancel: (load) => setTimeout(() => load.cancel(), 0) },
            { when: 'while it loads blocks', size: 2000000, cancel: (load) => cancelOn(load, 'loading blocks') },
        ],
        kbr5: [
            { when: 'in the same turn', size: 300000, cancel: (load) => load.cancel() },
            { when: 'while it loads blocks', size: 2000000, cancel: (load) => cancelOn(load, 'loading blocks') },
        ],
        // The copy to primary memory cannot be stopped: the load completes and says so.
        QMX: [
            { when: 'while it copies the blocks to primary memory', size: 300000, reset: false, late: true,
                cancel: (load) => cancelOn(load, 'copying blocks to primary memory') },
        ],
    };
    function cancelOn(load, phase) {
        let done = false;
        load.on('data', (report) => {
            if (report.phase === phase && !done) {
                done = true;
                load.cancel();
            }
        });
    }
    const outcomes = await Promise.all(Object.entries(cases).map(async ([type, list]) => {
        const device = byType[type];
        const results = [];
        for (const c of list) {
            const load = device.loadFirmware(image(type, c.size), c.reset ?? true);
            const reports = record(load, Date.now());
            c.cancel(load);
            await waitFor(() => ended(reports), 60000, `${type}: the end of the load cancelled ${c.when}`);
            await waitFor(() => !device.isUpdatingFirmware(), 10000, `${type}: the end of the update`);
            results.push({ type, c, reports });
        }
        return results;
    }));
    for (const { type, c, reports } of outcomes.flat()) {
        const what = `${type}, cancelled ${c.when}`;
        assertOneFinal(reports, what);
        const last = reports[reports.length - 1];
        if (c.late) {
            assert.strictEqual(last.phase, 'complete', `${what}: ${shown(reports)}`);
            assert.match(last.message, /cancel/i, `${what}: ${shown(reports)}`);
        } else {
            assert.deepStrictEqual(plain([last]), [{ message: canceledText, phase: 'failure', progress: last.progress }], what);
            assert.ok(!reports.some((r) => r.phase === 'copying blocks to primary memory'), `${what}: ${shown(reports)}`);
        }
    }
    assert.strictEqual(byType.kbr7.getFirmwareVersion(), '1.1.206439');
    // The cancelled loads of the kbr5 gave its motif back.
    assert.strictEqual((await byType.kbr5.get('selected_motif')).string, 'Dot');
    assert.strictEqual(JSON.parse(fs.readFileSync(file('kbr5'), 'utf8')).state.selectedMotif, 'Dot');
});

test('a served bar restarts after its firmware load and the load ends complete, as a bar in a folder does', async (t) => {
    const { manager, byType } = await openServedDevices(t, ['kbr5']);
    const bar = byType.kbr5;
    const connection = [];
    for (const name of ['resetting', 'reconnected', 'disconnected', 'connected']) {
        bar.connection().on(name, () => connection.push(name));
    }
    const reports = record(bar.loadFirmware(image('kbr5', 3000)), Date.now());
    await waitFor(() => ended(reports), 90000, 'the end of the load');
    assertOneFinal(reports, 'the served load');
    assert.strictEqual(reports[reports.length - 1].phase, 'complete', shown(reports));
    assert.ok(reports.some((r) => r.phase === 'resetting'), shown(reports));
    // The connection's events come through their own emitter: "reconnected" may reach
    // JavaScript just after the load's final report.
    await waitFor(() => connection.includes('reconnected'), 10000, '"reconnected"');
    assert.deepStrictEqual(connection, ['resetting', 'reconnected']);
    // The same object, back with its firmware version and its motif.
    assert.deepStrictEqual(manager.getDevices(), [bar]);
    assert.strictEqual(bar.isUpdatingFirmware(), false);
    assert.strictEqual(bar.getFirmwareVersion(), '1.4.67187');
    assert.strictEqual((await bar.get('selected_motif')).string, 'Dot');
});

test('a camera loaded with resetWhenDone false restarts to take its image, and its load ends once it is back', async (t) => {
    const { folder, served } = await require('./helpers.js').openBundledPair(t, ['rk47']);
    // A plain image of version 9.2.5, smaller than one frame of the camera's transfer.
    const camera = Buffer.alloc(300, 1);
    camera[112] = 0;
    camera.set([9, 2, 5], 12);
    await Promise.all(Object.entries({ folder: folder.rk47, served: served.rk47 }).map(async ([where, device]) => {
        const connection = [];
        for (const name of ['resetting', 'reconnected', 'disconnected', 'connected']) {
            device.connection().on(name, () => connection.push(name));
        }
        const load = device.loadFirmware(camera, false);
        let atEnd = null;
        const reports = record(load, Date.now());
        load.on('data', (report) => {
            if (['complete', 'failure'].includes(report.phase)) {
                atEnd = { connected: device.isConnected(), version: device.getFirmwareVersion() };
            }
        });
        await waitFor(() => ended(reports), 90000, `${where}: the end of the load`);
        assertOneFinal(reports, where);
        const last = reports[reports.length - 1];
        assert.strictEqual(last.phase, 'complete', `${where}: ${shown(reports)}`);
        assert.ok(reports.some((r) => r.phase === 'resetting'), `${where}: ${shown(reports)}`);
        // It ended with the camera back, running its new image: nothing it says is untrue then.
        assert.deepStrictEqual(atEnd, { connected: true, version: '9.2.5' }, `${where}: ${shown(reports)}`);
        assert.doesNotMatch(last.message, /Restart the device/, where);
        assert.strictEqual((await device.get('zoom_value')).number >= 0, true, where);
        // Its progress stays within 0 to 100 and never goes back.
        const progress = reports.map((r) => r.progress);
        assert.ok(progress.every((p, i) => p >= 0 && p <= 100 && (i === 0 || p >= progress[i - 1])),
            `${where}: ${shown(reports)}`);
        await waitFor(() => connection.includes('reconnected'), 10000, `${where}: "reconnected"`);
        assert.deepStrictEqual(connection, ['resetting', 'reconnected'], where);
    }));
});

test('a load that waits behind another manager\'s load of the same document stops at once when cancelled', async (t) => {
    const { WrappedZelkorDeviceManager } = require('../../index.js');
    const directory = require('./helpers.js').copyBundled(t, ['kbr5', 'kbr7']);
    const managers = [new WrappedZelkorDeviceManager(), new WrappedZelkorDeviceManager()];
    for (const manager of managers) {
        manager.on('device-list-change', () => {});
        manager.initialize({ shouldMonitorFile: true });
        t.after(() => manager.cleanUp());
        await manager.addMockDirectory(directory);
    }
    await waitFor(() => managers.every((m) => m.getDevices().length === 2), 20000, 'both managers\' devices');
    const of = (manager, type) => manager.getDevices().find((d) => d.getDeviceType() === type);
    // The first load holds the document through its copy to primary memory, for many seconds; the
    // second, asked then, waits for its turn: a kbr5's first for its motif, a kbr7's for its blocks.
    await Promise.all(['kbr5', 'kbr7'].map(async (type) => {
        const first = record(of(managers[0], type).loadFirmware(image(type, 300000)), Date.now());
        await waitFor(() => first.some((r) => r.phase === 'copying blocks to primary memory'), 30000,
            `${type}: the first load's copy`);
        const load = of(managers[1], type).loadFirmware(image(type, 300000));
        const reports = record(load, 0);  // the time of each report since the epoch
        await new Promise((resolve) => setTimeout(resolve, 1000));
        assert.ok(!ended(first), `${type}: the first load still runs: ${shown(first)}`);
        const asked = Date.now();
        load.cancel();
        await waitFor(() => ended(reports), 20000, `${type}: the end of the waiting load: ${shown(reports)} / ${shown(first)}`);
        assertOneFinal(reports, type);
        assert.deepStrictEqual(plain(reports.slice(-1)), [{ message: canceledText, phase: 'failure', progress: reports[reports.length - 1].progress }], type);
        assert.ok(reports[reports.length - 1].at - asked < 1000, `${type}: ended ${reports[reports.length - 1].at - asked} ms after its cancel`);
        assert.ok(!ended(first), `${type}: the first load goes on: ${shown(first)}`);
    }));
});

test('a served load whose server goes ends in a failure that says why', async (t) => {
    const { server, byType } = await openServedDevices(t, ['kbr5', 'kbr7', 'qmx-hub']);
    const loads = Object.entries(byType).map(([type, device]) => {
        const reports = record(device.loadFirmware(image(type, 2000000), true), Date.now());
        return { type, device, reports };
    });
    // Once every load is loading its blocks, the server goes.
    await waitFor(() => loads.every(({ reports }) => reports.some((r) => r.phase === 'loading blocks')), 60000,
        'every load to load its blocks');
    assert.strictEqual(await server.command('die'), 'died');
    for (const { type, device, reports } of loads) {
        await waitFor(() => ended(reports), 60000, `${type}: the end of the load`);
        assertOneFinal(reports, type);
        const last = reports[reports.length - 1];
        assert.strictEqual(last.phase, 'failure', `${type}: ${shown(reports)}`);
        // The failure, then its reason: what the mock server did not do.
        assert.match(last.message, /^Firmware load failure\. .*mock server/, `${type}: ${shown(reports)}`);
        await waitFor(() => !device.isUpdatingFirmware(), 180000, `${type}: the end of the update`);
    }
});
