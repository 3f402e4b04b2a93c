'use strict';
// Each long-running operation object hears its own operation only: a refused request gets its one
// refusal at once and nothing else, the operation that runs goes on to its own end, and a kbr5 gets
// its motif back after a load; and each product takes the firmware images the README describes.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const { waitFor, openDevices, openServedDevices, openBundledPair, reasonText } = require('./helpers.js');
const {
    recordReports: record, hasEndedReports: ended, plainReports: plain, shownReports: shown, assertOneFinal,
    firmwareImage: image,
} = require('./helpers.js');

const anotherUpdate = 'Another firmware update is in progress. Cannot proceed before the previous one completes.';
const busyText = 'An audio playback event is already underway.';
const updateText = 'A firmware update is in progress. Configuration properties cannot be set until it completes.';
const calibrationText = 'A fast calibration is in progress. Cannot proceed before it completes.';

test('a running firmware load hears only its own events; loads asked meanwhile get their refusal at once', async (t) => {
    const { byType, file } = await openDevices(t, ['kbr5']);
    const bar = byType.kbr5;
    const documentOf = () => JSON.parse(fs.readFileSync(file('kbr5'), 'utf8'));
    assert.strictEqual(documentOf().state.selectedMotif, 'Dot');
    const connection = [];
    for (const name of ['resetting', 'reconnected', 'disconnected']) {
        bar.connection().on(name, () => connection.push(name));
    }

    const t0 = Date.now();
    const running = bar.loadFirmware(image('kbr5', 300000));
    const own = record(running, t0);
    const refused = [];
    const refuse = (when) => {
        const asked = Date.now() - t0;
        refused.push({ when, asked, reports: record(bar.loadFirmware(image('kbr5', 300000)), t0) });
    };
    refuse('in the same turn');
    setTimeout(() => refuse('500 ms later'), 500);
    running.on('data', (report) => {
        if (report.phase === 'loading blocks' && !refused.some((r) => r.when === 'while it loads blocks')) {
            refuse('while it loads blocks');
        }
    });

    await waitFor(() => ended(own), 120000, 'the end of the running load');
    assert.strictEqual(refused.length, 3, JSON.stringify(refused));
    // Refused at once: each refusal is heard while the running load still goes on.
    const end = own[own.length - 1].at;
    for (const { when, reports } of refused) {
        assert.deepStrictEqual(plain(reports), [{ message: anotherUpdate, phase: 'failure', progress: 100 }], when);
        assert.ok(reports[0].at <= end, `${when}: refused at ${reports[0].at} ms, after the load's end at ${end} ms`);
    }
    assertOneFinal(own, 'the running load');
    assert.strictEqual(own[own.length - 1].phase, 'complete', shown(own));
    assert.ok(own.every((r) => r.message !== anotherUpdate), shown(own));
    assert.ok(own.some((r) => r.phase === 'loading blocks'), shown(own));

    // The load restarted the bar, which keeps its firmware version and gets its motif back.
    // "reconnected" comes through the connection's own emitter, maybe just after the final report.
    await waitFor(() => connection.includes('reconnected'), 10000, '"reconnected"');
    assert.deepStrictEqual(connection.filter((name) => name !== 'disconnected'), ['resetting', 'reconnected']);
    assert.strictEqual(bar.isUpdatingFirmware(), false);
    assert.strictEqual(bar.getFirmwareVersion(), '1.4.67187');
    assert.strictEqual(documentOf().state.firmwareVersion, '1.4.67187');
    assert.strictEqual((await bar.get('selected_motif')).string, 'Dot');
    assert.strictEqual(documentOf().state.selectedMotif, 'Dot');
});

test('a load asked when the last one is heard to end is taken, on the turn of its final report', async (t) => {
    const { kbr7: bar } = (await openDevices(t, ['kbr7'])).byType;
    // Each load is asked from the listener of the previous one's final report; refused ones and
    // cancelled ones alike leave the device free by then.
    const kinds = ['empty', 'canceled', 'empty', 'canceled'];
    const outcomes = [];
    await new Promise((resolve) => {
        const next = (index) => {
            if (index === kinds.length) {
                resolve();
                return;
            }
            const load = bar.loadFirmware(kinds[index] === 'empty' ? Buffer.alloc(0) : image('kbr7', 300000));
            if (kinds[index] === 'canceled') {
                load.cancel();
            }
            load.on('data', (report) => {
                if (['complete', 'failure', 'canceled'].includes(report.phase)) {
                    outcomes.push({ kind: kinds[index], message: report.message });
                    next(index + 1);
                }
            });
        };
        next(0);
    });
    assert.deepStrictEqual(outcomes, kinds.map((kind) => ({
        kind, message: kind === 'empty' ? 'The provided binary file was not recognized.' : 'Firmware update canceled by external actor.',
    })));
});

test('nothing writes the configuration of a device whose firmware load runs, and its load, calibration and resets never overlap', async (t) => {
    const values = { speakerBassLevel: '50', speakerTrebleLevel: '50', echoReductionLevel: 'Low', noiseReductionLevel: 'Low' };
    const { byType, file } = await openDevices(t, ['kbr5', 'kbr7'], (name, document) => {
        Object.assign(document.state, values);
    });
    const settings = (name) => {
        const { state } = JSON.parse(fs.readFileSync(file(name), 'utf8'));
        return Object.fromEntries(Object.keys(values).map((key) => [key, state[key]]));
    };
    const refusal = (promise) => promise.then((value) => ({ resolved: value }),
        (error) => ({ code: error.code, text: reasonText(error) }));

    // While a kbr5's load copies its blocks, every write of its configuration is refused at once.
    const bar = byType.kbr5;
    const t0 = Date.now();
    const load = record(bar.loadFirmware(image('kbr5', 300000)), t0);
    await waitFor(() => load.some((r) => r.phase === 'copying blocks to primary memory') || ended(load), 60000, 'the copy');
    const asked = Date.now();
    const calibrations = [record(bar.fastCalibrateWithStatus(), t0), record(bar.playTestTone(), t0)];
    const promises = {
        resetAudioSettings: refusal(bar.resetAudioSettings()),
        postConfigResetSettingsCleanUp: refusal(bar.postConfigResetSettingsCleanUp()),
        fastCalibrate: refusal(bar.fastCalibrate()),
        writeIotRegistration: refusal(bar.writeIotRegistration('{"deviceId":"d","accessKey":"k"}')),
    };
    for (const [what, promise] of Object.entries(promises)) {
        const outcome = await promise;
        assert.strictEqual(outcome.code, 419, `${what}: ${JSON.stringify(outcome)}`);
        assert.match(outcome.text, /A firmware update is in progress\./, what);
    }
    // fastCalibrate settles 1.5 s after its refusal, as after any answer of the device.
    assert.ok(Date.now() - asked < 5000, `the refusals took ${Date.now() - asked} ms`);
    await waitFor(() => calibrations.every(ended), 5000, 'the refusals of the operation objects');
    assert.deepStrictEqual(plain(calibrations[0]), [{ message: updateText, phase: 'failure', progress: 0 }]);
    assert.deepStrictEqual(plain(calibrations[1]), [{ message: updateText, phase: 'failure' }]);
    assert.deepStrictEqual(settings('kbr5'), values);
    await waitFor(() => ended(load), 120000, 'the end of the load');
    assert.strictEqual(load[load.length - 1].phase, 'complete', shown(load));
    assert.deepStrictEqual(settings('kbr5'), values);

    // While a kbr7 calibrates, a load and a reset of its settings are refused with the reason.
    const other = byType.kbr7;
    const calibration = record(other.fastCalibrateWithStatus(), Date.now());
    const refusedLoad = record(other.loadFirmware(image('kbr7', 300000)), Date.now());
    const reset = await refusal(other.resetAudioSettings());
    await waitFor(() => ended(calibration) && ended(refusedLoad), 60000, 'the calibration and the refused load');
    assert.deepStrictEqual(plain(refusedLoad), [{ message: calibrationText, phase: 'failure', progress: 100 }]);
    assert.deepStrictEqual(reset, { code: 431, text: `${calibrationText} ` });
    assert.strictEqual(calibration[calibration.length - 1].phase, 'complete', shown(calibration));
    assert.deepStrictEqual(settings('kbr7'), values);
    assert.strictEqual(other.isUpdatingFirmware(), false);
});

test('a refused calibration leaves the running test tone its own end', async (t) => {
    const { QMX: hub } = (await openDevices(t, ['qmx-hub'])).byType;
    const t0 = Date.now();
    const tone = hub.playTestTone();
    const reports = record(tone, t0);
    await assert.rejects(hub.fastCalibrate(), (error) => error.code === 431 && error.details === busyText);
    tone.cancel();
    await waitFor(() => ended(reports), 30000, 'the end of the tone');
    assertOneFinal(reports, 'the tone');
    // Canceled where the machine plays sound; without a sound card the tone fails on its own.
    assert.ok(reports.every((r) => r.message !== busyText), shown(reports));
});

test('of two calibrations asked together the first runs and the later is refused, whatever their forms', async (t) => {
    const { kbr7: bar } = (await openServedDevices(t, ['kbr7'])).byType;
    const orders = [['status', 'promise'], ['promise', 'status'], ['status', 'status']];
    for (const order of orders) {
        const t0 = Date.now();
        const outcomes = order.map((form) => {
            if (form === 'status') {
                return { form, reports: record(bar.fastCalibrateWithStatus(), t0) };
            }
            const outcome = { form, settled: null };
            bar.fastCalibrate().then(() => { outcome.settled = 'resolved'; }, (error) => { outcome.settled = error; });
            return outcome;
        });
        // A test tone asked while the first runs is refused as well, and changes nothing.
        const tone = record(bar.playTestTone(), t0);
        await waitFor(() => outcomes.every((o) => (o.reports ? ended(o.reports) : o.settled)) && ended(tone),
            60000, `the calibrations ${order.join(', ')}`);
        const what = order.join(' then ');
        const [first, later] = outcomes;
        if (first.reports) {
            assertOneFinal(first.reports, `${what}: the first`);
            assert.strictEqual(first.reports[first.reports.length - 1].phase, 'complete', `${what}: ${shown(first.reports)}`);
            assert.ok(first.reports.every((r) => r.message !== busyText), `${what}: ${shown(first.reports)}`);
        } else {
            assert.strictEqual(first.settled, 'resolved', `${what}: ${first.settled}`);
        }
        if (later.reports) {
            assert.deepStrictEqual(plain(later.reports), [{ message: busyText, phase: 'failure' }], what);
        } else {
            assert.strictEqual(later.settled.code, 431, `${what}: ${later.settled}`);
            assert.strictEqual(later.settled.details, busyText, what);
        }
        assert.deepStrictEqual(plain(tone), [{ message: busyText, phase: 'failure' }], what);
    }
});

// A tar archive of the given members ({name, data}), as the camera package holds it.
function tarArchive(members) {
    const records = [];
    for (const { name, data } of members) {
        const header = Buffer.alloc(512, 0);
        header.write(name, 0, 'utf8');
        header.write('0000644\0', 100);
        header.write('0000000\0', 108);
        header.write('0000000\0', 116);
        header.write(`${data.length.toString(8).padStart(11, '0')}\0`, 124);
        header.write('00000000000\0', 136);
        header.write('        ', 148);
        header.write('0', 156);
        header.write('ustar\0', 257);
        header.write('00', 263);
        let sum = 0;
        for (const byte of header) {
            sum += byte;
        }
        header.write(`${sum.toString(8).padStart(6, '0')}\0 `, 148);
        records.push(header, data, Buffer.alloc((512 - (data.length % 512)) % 512, 0));
    }
    records.push(Buffer.alloc(1024, 0));
    return Buffer.concat(records);
}

test('each product takes the firmware images the README describes, and no other', async (t) => {
    const zlib = require('zlib');
    const crypto = require('crypto');
    const { byType, directory, manager } = await openDevices(t, ['kbr5', 'kbr7', 'qmx-hub', 'rk47']);
    // A second camera, for the second image that it takes (a camera's load cannot be cancelled).
    const camera = JSON.parse(fs.readFileSync(require('path').join(directory, 'rk47.json'), 'utf8'));
    fs.writeFileSync(require('path').join(directory, 'rk47-b.json'), JSON.stringify({ ...camera, serialNumber: 'MK103K07A654321' }));
    await waitFor(() => manager.getDevice('MK103K07A654321') !== null && manager.getDevice('MK103K07A654321').isConnected(),
        20000, 'the second camera');
    const signed = (size) => image('kbr7', size);
    const imageMember = Buffer.alloc(3000, 5);
    const md5 = (data) => crypto.createHash('md5').update(data).digest('hex');
    const name = 'O43.ZL_V9.2.5_x.bin';
    const packageWith = (digest) => zlib.gzipSync(tarArchive([
        { name: 'config.ini.tar.gz', data: zlib.gzipSync(Buffer.from('[camera]\n')) },
        { name, data: imageMember },
        { name: 'md5.txt', data: Buffer.from(`${name} MD5:${digest}\n`) },
    ]));
    // [device, image, taken]: a taken image starts its load ("starting"), another is refused.
    const cases = {
        kbr5: [['256 bytes', Buffer.alloc(256, 1), false], ['257 bytes', Buffer.alloc(257, 1), true]],
        kbr7: [['257 bytes without the signature', Buffer.alloc(257, 1), false],
            ['256 bytes with it', signed(256), false], ['257 bytes with it', signed(257), true]],
        QMX: [['256 bytes', Buffer.alloc(256, 1), false], ['257 bytes', Buffer.alloc(257, 1), true]],
        rk47: [['no bytes', Buffer.alloc(0), false], ['a zlib stream that holds no archive', zlib.deflateSync(Buffer.alloc(600, 1)), false],
            ['a package whose md5.txt disagrees', packageWith(md5(Buffer.from('other'))), false],
            ['a package', packageWith(md5(imageMember)), true]],
        'rk47 b': [['a plain buffer', Buffer.from([1, 2, 3]), true]],
    };
    const devices = { ...byType, 'rk47 b': manager.getDevice('MK103K07A654321') };
    const results = await Promise.all(Object.entries(cases).map(async ([type, list]) => {
        const outcome = [];
        for (const [what, bytes, taken] of list) {
            const load = devices[type].loadFirmware(bytes);
            const reports = record(load, Date.now());
            // A bar's taken load is cancelled once it started; a camera's runs on until cleanUp.
            await waitFor(() => reports.length > 0 && (reports[0].phase === 'starting' || ended(reports)), 30000,
                `${type}, ${what}: the first report`);
            if (reports[0].phase === 'starting' && !type.startsWith('rk47')) {
                load.cancel();
                await waitFor(() => ended(reports), 30000, `${type}, ${what}: the end`);
            }
            outcome.push({ what: `${type}, ${what}`, taken, first: reports[0] });
        }
        return outcome;
    }));
    for (const { what, taken, first } of results.flat()) {
        if (taken) {
            assert.strictEqual(first.phase, 'starting', `${what}: ${JSON.stringify(first)}`);
        } else {
            assert.deepStrictEqual(plain([first]), [{ message: 'The provided binary file was not recognized.', phase: 'failure', progress: 100 }], what);
        }
    }
});

// Outcomes of requests as the test compares them: a promise's resolution or its rejection's code
// and the text it gives; an operation object's "data" reports.
const resetText = 'A configuration reset is in progress. Cannot proceed before it completes.';
const notRecognised = 'The provided binary file was not recognized.';
const fileWriteHolds = 'Another file transfer is in progress. Cannot proceed before the previous one completes.';
const canceledText = 'Firmware update canceled by external actor.';

function settled(promise, t0) {
    const outcome = { settled: false };
    promise.then((value) => Object.assign(outcome, { settled: true, at: Date.now() - t0, value }),
        (error) => Object.assign(outcome, { settled: true, at: Date.now() - t0, code: error.code, text: reasonText(error) }));
    return outcome;
}

test('requests asked one after the other are taken in call order: the first holds the device, the later is refused at once and does nothing', async (t) => {
    // A kbr7 whose firmware has the restart, in a folder and on the mock server.
    const pair = await openBundledPair(t, ['kbr7'], (name, document) => {
        document.state.firmwareVersion = '1.2.0';
    });
    const ask = {
        reset: (d, t0) => settled(d.set('reset_configuration', 1), t0),
        resetAudioSettings: (d, t0) => settled(d.resetAudioSettings(), t0),
        cleanUp: (d, t0) => settled(d.postConfigResetSettingsCleanUp(), t0),
        restart: (d, t0) => settled(d.set('devadmin_reset', 'hard'), t0),
        write: (d, t0) => settled(d.writeIotRegistration('{"deviceId":"d","accessKey":"k"}'), t0),
        calibration: (d, t0) => ({ reports: record(d.fastCalibrateWithStatus(), t0) }),
        load: (d, t0) => ({ reports: record(d.loadFirmware(image('kbr7', 300000)), t0) }),
        emptyLoad: (d, t0) => ({ reports: record(d.loadFirmware(Buffer.alloc(0)), t0) }),
        canceledLoad: (d, t0) => {
            const load = d.loadFirmware(image('kbr7', 300000));
            const reports = record(load, t0);
            load.cancel();
            return { reports };
        },
        // The turn that cancels goes on until the load has ended on its own thread (the device's
        // update flag is down), and a while after: its final report has not reached JavaScript.
        canceledLoadEnded: (d, t0) => {
            const load = d.loadFirmware(image('kbr7', 300000));
            const reports = record(load, t0);
            load.cancel();
            const bound = Date.now() + 10000;
            while (d.isUpdatingFirmware() && Date.now() < bound) { /* the load ends on its thread */ }
            const endedOnItsThread = !d.isUpdatingFirmware();
            const settle = Date.now() + 200;
            while (Date.now() < settle) { /* its thread returns */ }
            return { reports, endedOnItsThread };
        },
    };
    const rejected = (code, text) => ({ code, text });
    // [first, later, what the first gives, what the later gives]; a report list is the whole list
    // of the refused object, or the last report of one that ran.
    const cases = [
        ['reset', 'calibration', 'success', [{ message: resetText, phase: 'failure', progress: 0 }]],
        ['reset', 'reset', 'success', rejected(426, resetText)],
        ['resetAudioSettings', 'cleanUp', 'array', rejected(426, resetText)],
        ['reset', 'restart', 'success', rejected(426, resetText)],
        ['write', 'load', 'success', [{ message: fileWriteHolds, phase: 'failure', progress: 100 }]],
        ['emptyLoad', 'restart', [{ message: notRecognised, phase: 'failure', progress: 100 }], rejected(419, updateText)],
        ['canceledLoad', 'restart', { message: canceledText, phase: 'failure' }, rejected(419, updateText)],
        ['canceledLoadEnded', 'restart', { message: canceledText, phase: 'failure' }, rejected(419, updateText)],
        ['calibration', 'restart', { message: 'Fast calibrate operation finished.', phase: 'complete' }, rejected(431, calibrationText)],
    ];
    const outcomes = await Promise.all(Object.entries(pair.served ? { folder: pair.folder, served: pair.served } : {})
        .map(async ([source, devices]) => {
            const bar = devices.kbr7;
            const connection = [];
            bar.connection().on('resetting', () => connection.push('resetting'));
            const results = [];
            for (const [first, later, firstGives, laterGives] of cases) {
                const what = `${source}: ${first} then ${later}`;
                const t0 = Date.now();
                const a = ask[first](bar, t0);
                const b = ask[later](bar, t0);
                const done = (o) => (o.reports ? ended(o.reports) : o.settled);
                await waitFor(() => done(a) && done(b), 60000, what);
                await waitFor(() => !bar.isUpdatingFirmware(), 10000, `${what}: the device free`);
                results.push({ what, a, b, firstGives, laterGives, resettings: connection.splice(0) });
            }
            return results;
        }));
    assert.strictEqual(outcomes.flat().length, 2 * cases.length, 'both sources ran every case');
    for (const { what, a, b, firstGives, laterGives, resettings } of outcomes.flat()) {
        // The case of a load that ended on its thread before the later request was asked.
        assert.notStrictEqual(a.endedOnItsThread, false, `${what}: the load had not ended on its thread`);
        // The first request was taken and ran to its end.
        if (firstGives === 'success') {
            assert.strictEqual(a.value, 'success', `${what}: ${JSON.stringify(a)}`);
        } else if (firstGives === 'array') {
            assert.ok(Array.isArray(a.value), `${what}: ${JSON.stringify(a)}`);
        } else if (Array.isArray(firstGives)) {
            assert.deepStrictEqual(plain(a.reports), firstGives, what);
        } else {
            assertOneFinal(a.reports, what);
            const last = a.reports[a.reports.length - 1];
            assert.deepStrictEqual({ message: last.message, phase: last.phase }, firstGives, `${what}: ${shown(a.reports)}`);
        }
        // The later one was refused with the holder's reason, at once: while the first still
        // held the device (a load that ends at once ends as soon as its refusal is asked).
        const firstEnd = a.reports ? a.reports[a.reports.length - 1].at : a.at;
        const quickFirst = ['emptyLoad', 'canceledLoad', 'canceledLoadEnded'].some((name) => what.endsWith(`: ${name} then restart`));
        if (Array.isArray(laterGives)) {
            assert.deepStrictEqual(plain(b.reports), laterGives, what);
            assert.ok(quickFirst || b.reports[0].at <= firstEnd, `${what}: refused at ${b.reports[0].at} ms, the first ended at ${firstEnd} ms`);
        } else {
            assert.strictEqual(b.code, laterGives.code, `${what}: ${JSON.stringify(b)}`);
            assert.ok(b.text.includes(laterGives.text), `${what}: ${JSON.stringify(b)}`);
            assert.ok(quickFirst || b.at <= firstEnd, `${what}: refused at ${b.at} ms, the first ended at ${firstEnd} ms`);
        }
        // No restart was taken, so none was announced.
        assert.deepStrictEqual(resettings, [], what);
    }
});
