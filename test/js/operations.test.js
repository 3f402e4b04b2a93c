'use strict';
// The long-running operation objects (firmware load, test tone, fast calibration) and the device
// methods that start them, on copies of the bundled mock documents.

const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');
const zlib = require('zlib');
const zelkor = require('../../index.js');
const { waitFor, copyBundled, openDevices, runScript } = require('./helpers.js');

const bundled = path.join(__dirname, '..', '..', 'mock-devices');
const indexPath = JSON.stringify(path.join(__dirname, '..', '..', 'index.js'));
const busyText = 'An audio playback event is already underway.';

function collect(operation) {
    const events = [];
    operation.on('data', (payload) => events.push(payload));
    return events;
}

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('operation objects are made by the module only', () => {
    const loadText = 'Objects of type ZelkorFirmwareLoad can only be constructed by native code using a device handle, a Buffer, and two booleans.';
    assert.throws(() => new zelkor.WrappedZelkorFirmwareLoad(), { message: loadText });
    assert.throws(() => new zelkor.WrappedZelkorFirmwareLoad(1, 2, true, true), { message: loadText });
    assert.throws(() => new zelkor.WrappedZelkorTestTonePlayback(), {
        message: 'Objects of type TestTonePlayback can only be constructed by native code using a device handle.',
    });
    assert.throws(() => new zelkor.WrappedZelkorFastCalibrate({}), {
        message: 'Objects of type FastCalibrate can only be constructed by native code using a device handle.',
    });
    assert.throws(() => zelkor.WrappedZelkorFastCalibrate(), TypeError);
});

test('loadFirmware refuses wrong arguments and reports an unrecognised image as its last event', async (t) => {
    const { kbr5: device } = (await openDevices(t, ['kbr5'])).byType;
    const bufferText = { message: 'Expected a Buffer as the first argument.' };
    assert.throws(() => device.loadFirmware(), bufferText);
    assert.throws(() => device.loadFirmware('image'), bufferText);
    assert.throws(() => device.loadFirmware(Buffer.from([1]), 1), { message: 'Expected a Boolean as the optional second argument.' });
    assert.throws(() => device.loadFirmware(Buffer.from([1]), true, 'x'), { message: 'Expected a Boolean as the optional third argument.' });

    const image = Buffer.from([1, 2, 3, 4]);
    const load = device.loadFirmware(image);
    assert.ok(load instanceof zelkor.WrappedZelkorFirmwareLoad);
    image.fill(0); // the load works on its own copy
    const events = collect(load);
    await waitFor(() => events.some((e) => e.phase === 'failure' || e.phase === 'complete'), 30000, 'the final load event');
    await delay(1500);
    const last = events[events.length - 1];
    assert.strictEqual(last.phase, 'failure');
    assert.deepStrictEqual(Object.keys(last), ['message', 'phase', 'progress']);
    assert.strictEqual(typeof last.message, 'string');
    assert.strictEqual(typeof last.progress, 'number');
    assert.strictEqual(events.filter((e) => e.phase === 'failure').length, 1);
    assert.strictEqual(device.isUpdatingFirmware(), false);
    assert.strictEqual(load.cancel(), null); // after the end: sets the flags, nothing else
});

// A camera firmware package (zlib) whose tar archive holds one image member of `size` zero bytes.
function cameraPackage(size) {
    const header = Buffer.alloc(512);
    header.write('O43.ZL_V9.9.9_big', 0);
    header.write('0000644', 100);
    header.write(size.toString(8).padStart(11, '0'), 124);
    header.write('0', 156);
    header.write('ustar\u000000', 257, 'latin1');
    header.fill(' ', 148, 156);
    const sum = header.reduce((total, byte) => total + byte, 0);
    header.write(`${sum.toString(8).padStart(6, '0')}\u0000 `, 148, 'latin1');
    return zlib.deflateSync(Buffer.concat([header, Buffer.alloc(size + 1024)]), { level: 9 });
}

test('a camera package that inflates past 64 MiB ends its load with one failure event that says why', async (t) => {
    const { rk47: camera } = (await openDevices(t, ['rk47'])).byType;
    const bomb = cameraPackage(64 * 1024 * 1024);
    assert.ok(bomb.length < 100 * 1024, `${bomb.length} bytes`);
    const events = collect(camera.loadFirmware(bomb));
    await waitFor(() => events.length > 0, 10000, 'the first load event');
    assert.deepStrictEqual(events[0], {
        message: 'The camera firmware package is too large: it inflates to more than 67108864 bytes (64 MiB).',
        phase: 'failure',
        progress: 100,
    });
    await waitFor(() => !camera.isUpdatingFirmware(), 10000, 'the end of the update');
    assert.strictEqual(events.length, 1, JSON.stringify(events));
});

test('playTestTone on a camera reports the device refusal once', async (t) => {
    const { rk47: camera } = (await openDevices(t, ['rk47'])).byType;
    const tone = camera.playTestTone();
    assert.ok(tone instanceof zelkor.WrappedZelkorTestTonePlayback);
    const events = collect(tone);
    await waitFor(() => events.length > 0, 10000, 'the refusal');
    await delay(1200);
    assert.deepStrictEqual(events, [{ message: 'This device does not support audio playback.', phase: 'failure' }]);
    assert.strictEqual(tone.cancel(), null);
});

test('fastCalibrate settles no sooner than 1.5 s after the device answered; powerCycle needs a kbr7 or kbr8', async (t) => {
    const { rk47: camera, kbr5: bar } = (await openDevices(t, ['rk47', 'kbr5'])).byType;
    const started = Date.now();
    await assert.rejects(camera.fastCalibrate(), (error) => {
        assert.strictEqual(error.message, 'FastCalibrate failed.');
        assert.strictEqual(error.details, 'This device does not support audio calibration.');
        return true;
    });
    assert.ok(Date.now() - started >= 1490, `settled after ${Date.now() - started} ms`);
    assert.throws(() => bar.powerCycle(), { message: 'Only kbr7 and kbr8 bars support this feature at the present time.' });
});

test('a busy device gives each refused request exactly one busy report', async (t) => {
    const { kbr5: device } = (await openDevices(t, ['kbr5'])).byType;
    const tone = device.playTestTone();
    const toneEvents = collect(tone);
    const refusedTone = device.playTestTone();
    const refusedCalibration = device.fastCalibrateWithStatus();
    assert.ok(refusedCalibration instanceof zelkor.WrappedZelkorFastCalibrate);
    const refusedToneEvents = collect(refusedTone);
    const refusedCalibrationEvents = collect(refusedCalibration);
    await waitFor(() => refusedToneEvents.length > 0 && refusedCalibrationEvents.length > 0, 10000, 'the busy reports');
    assert.strictEqual(tone.cancel(), null);
    await waitFor(() => toneEvents.some((e) => ['complete', 'failure', 'canceled'].includes(e.phase)), 20000, 'the end of the tone');
    await delay(300);
    assert.deepStrictEqual(refusedToneEvents, [{ message: busyText, phase: 'failure' }]);
    assert.deepStrictEqual(refusedCalibrationEvents, [{ message: busyText, phase: 'failure' }]);
    for (const event of toneEvents) {
        assert.deepStrictEqual(Object.keys(event), ['message', 'phase']);
    }
});

test('a flood of tone and calibration requests and cleanUp amid operations end the process by itself', (t) => {
    const directory = copyBundled(t, ['kbr5', 'rk47']);
    const child = spawnSync(process.execPath, ['-e', `
        const zelkor = require(${indexPath});
        const manager = new zelkor.WrappedZelkorDeviceManager();
        manager.on('device-list-change', () => {});
        manager.initialize({ shouldMonitorFile: true });
        (async () => {
            await manager.addMockDirectory(process.argv[1]);
            const deadline = Date.now() + 20000;
            while (manager.getDevices().length < 2 && Date.now() < deadline) {
                await new Promise((r) => setTimeout(r, 20));
            }
            let reports = 0;
            const operations = [];
            for (let i = 0; i < 100; i += 1) {
                for (const device of manager.getDevices()) {
                    const operation = i % 2 ? device.playTestTone() : device.fastCalibrateWithStatus();
                    operation.on('data', () => { reports += 1; });
                    operations.push(operation);
                }
            }
            const bar = manager.getDevices().find((d) => d.getDeviceType() === 'kbr5');
            bar.loadFirmware(Buffer.from([9, 9, 9]));
            await new Promise((r) => setTimeout(r, 100));
            manager.cleanUp();
            console.log('requests', operations.length, 'reports', reports > 0);
        })();
    `, directory], { encoding: 'utf8', timeout: 90000 });
    assert.strictEqual(child.signal, null, child.stderr);
    assert.strictEqual(child.status, 0, child.stderr);
    assert.match(child.stdout, /requests 200/);
});

test('fastCalibrate refuses at once while the device is busy, as the test tone and the status form do', async (t) => {
    const { kbr5: bar, QMX: hub } = (await openDevices(t, ['kbr5', 'qmx-hub'])).byType;
    const busy = (error) => {
        assert.strictEqual(error.message, 'FastCalibrate failed.');
        assert.strictEqual(error.code, 431);
        assert.strictEqual(error.details, busyText);
        return true;
    };
    // A calibration behind a calibration: the second is refused while the first runs (and not run
    // after it), as a tone and a calibration with status are.
    const started = new Promise((resolve) => bar.status().on('fast-calibration-in-progress', (on) => on && resolve()));
    const first = bar.fastCalibrate().catch((error) => error);
    await started;
    const second = bar.fastCalibrate();
    const tone = bar.playTestTone();
    const status = bar.fastCalibrateWithStatus();
    const toneEvents = collect(tone);
    const statusEvents = collect(status);
    await assert.rejects(second, busy);
    await waitFor(() => toneEvents.length > 0 && statusEvents.length > 0, 10000, 'the busy reports');
    assert.deepStrictEqual(toneEvents, [{ message: busyText, phase: 'failure' }]);
    assert.deepStrictEqual(statusEvents, [{ message: busyText, phase: 'failure' }]);
    await first;

    // A calibration behind a test tone.
    const playing = hub.playTestTone();
    const playingEvents = collect(playing);
    await assert.rejects(hub.fastCalibrate(), busy);
    playing.cancel();
    await waitFor(() => playingEvents.some((e) => ['complete', 'failure', 'canceled'].includes(e.phase)), 20000, 'the end of the tone');
});

// Runs the cases in a child process, one manager each, and resolves with every "data" report of
// each case's operation object once the process has ended by itself.
async function reportsOfCases(cases) {
    const child = await runScript(`
        const zelkor = require(${indexPath});
        const cases = ${JSON.stringify(cases)};
        const reports = cases.map(() => []);
        process.on('exit', () => console.log('REPORTS ' + JSON.stringify(reports)));
        const holdThread = (ms) => { const end = Date.now() + ms; while (Date.now() < end) {} };
        (async () => {
            for (const [i, c] of cases.entries()) {
                const manager = new zelkor.WrappedZelkorDeviceManager();
                manager.on('device-list-change', () => {});
                manager.initialize({ shouldMonitorFile: true });
                await manager.addMockDirectory(c.directory);
                while (manager.getDevices().length < 1) await new Promise((r) => setTimeout(r, 20));
                const device = manager.getDevices()[0];
                let operation;
                if (c.scenario === 'tone while calibrating') {
                    const started = new Promise((resolve) => device.status().on('fast-calibration-in-progress', (on) => on && resolve()));
                    device.fastCalibrate().catch(() => {});
                    await started;
                    operation = device.playTestTone();
                } else {
                    device.fastCalibrate().catch(() => {});
                    operation = device.fastCalibrateWithStatus();
                }
                operation.on('data', (report) => reports[i].push(report));
                if (c.waitMs > 0) await new Promise((r) => setTimeout(r, c.waitMs));
                holdThread(c.holdMs);
                manager.cleanUp();
            }
        })();`, { timeoutMs: 120000 });
    assert.strictEqual(child.signal, null, `the process did not end by itself\n${child.stderr}`);
    assert.strictEqual(child.code, 0, child.stderr);
    return JSON.parse(child.stdout.split('\n').find((line) => line.startsWith('REPORTS ')).slice(8));
}

test('every operation object ends with exactly one final report when cleanUp follows its start', async (t) => {
    const names = ['kbr5', 'kbr7', 'qmx-hub', 'rk47'];
    const directories = Object.fromEntries(names.map((name) => [name, copyBundled(t, [name])]));
    const cases = [
        // A tone refused while a calibration runs, cleanUp at once or a few ms later.
        ...['kbr5', 'qmx-hub'].flatMap((name) => [[0, 0], [0, 5], [5, 0], [10, 0]].map(([waitMs, holdMs]) => ({
            what: `${name}: tone while calibrating, cleanUp after ${waitMs + holdMs} ms`,
            scenario: 'tone while calibrating', directory: directories[name], waitMs, holdMs,
        }))),
        // fastCalibrate, then fastCalibrateWithStatus, the JavaScript thread busy, then cleanUp.
        ...names.map((name) => ({
            what: `${name}: calibration with status behind fastCalibrate, thread held 60 ms`,
            scenario: 'status behind promise', directory: directories[name], waitMs: 0, holdMs: 60,
        })),
    ];
    const reports = await reportsOfCases(cases);
    cases.forEach((c, i) => {
        const finals = reports[i].filter((r) => ['complete', 'failure', 'canceled'].includes(r.phase));
        assert.strictEqual(finals.length, 1, `${c.what}: ${JSON.stringify(reports[i])}`);
        assert.strictEqual(reports[i][reports[i].length - 1], finals[0], `${c.what}: ${JSON.stringify(reports[i])}`);
        if (c.scenario === 'tone while calibrating') {
            assert.deepStrictEqual(reports[i], [{ message: busyText, phase: 'failure' }], c.what);
        }
    });
});

test('a kbr5 keeps its motif when the program ends while the bar restarts at the end of its load', async (t) => {
    const fs = require('fs');
    // The two endings side by side, each in a program of its own.
    await Promise.all(['cleanUp', 'process.exit'].map(async (ending) => {
        const directory = copyBundled(t, ['kbr5']);
        const child = await runScript(`
            const zelkor = require(${indexPath});
            const manager = new zelkor.WrappedZelkorDeviceManager();
            manager.on('device-list-change', () => {});
            manager.initialize({ shouldMonitorFile: true });
            (async () => {
                await manager.addMockDirectory(${JSON.stringify(directory)});
                while (manager.getDevices().length < 1) await new Promise((r) => setTimeout(r, 20));
                const load = manager.getDevices()[0].loadFirmware(Buffer.alloc(3000, 7));
                // The bar restarts 1 s after "resetting": its document is aside for 5 s then.
                load.on('data', (report) => {
                    if (report.phase === 'resetting') {
                        setTimeout(() => { ${ending === 'cleanUp' ? 'manager.cleanUp();' : 'process.exit(0);'} }, 2500);
                    }
                });
            })();`, { timeoutMs: 90000 });
        assert.strictEqual(child.signal, null, `${ending}: ${child.stderr}`);
        assert.strictEqual(child.code, 0, `${ending}: ${child.stderr}`);
        // The bar's document is back in its place, with its own motif.
        const documentPath = path.join(directory, 'kbr5.json');
        await waitFor(() => fs.existsSync(documentPath), 10000, `${ending}: the document back`);
        assert.strictEqual(JSON.parse(fs.readFileSync(documentPath, 'utf8')).state.selectedMotif, 'Dot', ending);
    }));
});
