'use strict';
// The device object's request path: its rejections, the refusal of set values and file payloads
// of the wrong kind, settlement exactly once in call order, and no thread of its own between the
// JavaScript thread and the device's agent. On copies of the bundled mock documents.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { waitFor, openDevices, threadCount, firmwareImage } = require('./helpers.js');

const bundled = path.join(__dirname, '..', '..', 'mock-devices');

const readState = (file) => JSON.parse(fs.readFileSync(file, 'utf8')).state;

// An Error whose message says what failed.
function assertTelling(reason, what) {
    assert.ok(reason instanceof Error, `${what}: ${typeof reason} ${JSON.stringify(reason)}`);
    assert.ok(typeof reason.message === 'string' && reason.message.trim().length > 0, `${what}: empty message`);
}

test('every rejection is an Error that says what failed, also when the device gives no message', async (t) => {
    const { byType, file } = await openDevices(t, ['kbr5']);
    const device = byType.kbr5;
    const refusals = [
        ['unknown property', () => device.get('no_such_property'), /not a command name/],
        ['audio stream read', () => device.get('audio_stream_frames'), /Audio stream/],
    ];
    for (const [what, request, text] of refusals) {
        await assert.rejects(request(), (reason) => {
            assertTelling(reason, what);
            assert.match(reason.message, text);
            return true;
        });
    }
    // A document that no longer parses: the failure has a status, whatever text the mock path
    // gives it.
    fs.writeFileSync(file('kbr5'), '{{{{');
    await assert.rejects(device.get('voice_amplification_level'), (reason) => {
        assertTelling(reason, 'get of a corrupt document');
        assert.strictEqual(typeof reason.code, 'number');
        return true;
    });
    await assert.rejects(device.set('voice_amplification_level', 20), (error) => {
        assertTelling(error, 'set of a corrupt document');
        assert.strictEqual(error.message, 'Failed to set value.');
        assert.doesNotMatch(error.details, /: $/, 'details end with an empty reason');
        return true;
    });
});

// The details of a refused set name the command and then the reason, whatever refused it: the
// device while a firmware update runs (419), a document that no longer parses (421), a device that
// has gone (499).
test('the details of a refused set begin with the command, whatever refused it', async (t) => {
    const { byType, file } = await openDevices(t, ['kbr5', 'kbr7']);
    const load = byType.kbr5.loadFirmware(firmwareImage('kbr5', 300));
    const loaded = new Promise((resolve) => load.on('data', (report) => ['complete', 'failure', 'canceled'].includes(report.phase) && resolve()));
    const cases = [
        [419, byType.kbr5, async () => {}, /A firmware update is in progress\./],
        [421, byType.kbr7, async () => fs.writeFileSync(file('kbr7'), '{{{{'), /kbr7\.json" is not valid JSON/],
        [499, byType.kbr7, async () => {
            fs.rmSync(file('kbr7'));
            await waitFor(() => !byType.kbr7.isConnected(), 15000, 'the kbr7 to leave');
        }, /^The current device has no active connection\.$/],
    ];
    for (const [code, device, before, reason] of cases) {
        await before();
        await assert.rejects(device.set('speaker_bass_level', 20), (error) => {
            assert.strictEqual(error.code, code, error.details);
            assert.strictEqual(error.message, 'Failed to set value.');
            const prefix = 'Command: speaker_bass_level: ';
            assert.ok(error.details.startsWith(prefix), `${code}: ${JSON.stringify(error.details)}`);
            assert.match(error.details.slice(prefix.length), reason);
            return true;
        });
    }
    await loaded;
});

test('set refuses numbers that are no finite 32-bit integers with the bounds error, before sending', async (t) => {
    const { byType, file } = await openDevices(t, ['kbr5']);
    const device = byType.kbr5;
    const before = readState(file('kbr5')).speakerBassLevel;
    const cases = [
        [NaN, 'NaN'], [Infinity, 'Infinity'], [-Infinity, '-Infinity'], [2 ** 32 + 5, '4294967301'],
        [2 ** 31, '2147483648'], [1.5, '1.5'], [[1, NaN], 'NaN'],
    ];
    for (const [value, text] of cases) {
        await assert.rejects(device.set('speaker_bass_level', value), (error) => {
            assert.ok(error instanceof Error, String(value));
            assert.strictEqual(error.message, 'Failed to set value.');
            assert.strictEqual(error.code, 417, String(value));
            assert.match(error.details, new RegExp(`^Command: speaker_bass_level: BoundedValueException: !\\(-?\\d+<=${text.replace('.', '\\.')}<=\\d+\\)$`));
            return true;
        });
    }
    assert.strictEqual(readState(file('kbr5')).speakerBassLevel, before, 'nothing was written');
    // Within the range the property's own bounds decide, as before.
    await assert.rejects(device.set('speaker_bass_level', 150), (error) => error.code === 417);
    assert.strictEqual(await device.set('speaker_bass_level', 7), 'success');
    assert.strictEqual(readState(file('kbr5')).speakerBassLevel, '7');
});

test('file writes refuse a value of the wrong kind with a TypeError', async (t) => {
    const { byType } = await openDevices(t, ['kbr5', 'qmx-hub']);
    for (const value of [null, 42, 'text', [1, 2], undefined]) {
        assert.throws(() => byType.QMX.writeMixerEngineConfig(value), TypeError, String(value));
    }
    assert.throws(() => byType.QMX.writeMixerEngineConfig(), TypeError);
    for (const value of [NaN, 7, {}, null]) {
        assert.throws(() => byType.kbr5.writeIotRegistration(value), TypeError, String(value));
    }
    assert.throws(() => byType.kbr5.writeIotRegistration(), TypeError);
    // The right kinds still work.
    assert.strictEqual(await byType.kbr5.writeIotRegistration(JSON.stringify({ deviceId: 'd', accessKey: 'k' })), 'success');
    const config = await byType.QMX.readMixerEngineConfig();
    assert.strictEqual(await byType.QMX.writeMixerEngineConfig({ ...config, nonPCVolumeLevel: 3 }), 'success');
});

test('gets and sets reach the agent without a thread of the device object and settle once, in order', async (t) => {
    const { byType } = await openDevices(t, ['kbr5']);
    const device = byType.kbr5;
    const threads = threadCount();  // before the device object's first request
    const order = [];
    const requests = [];
    for (let i = 0; i < 64; i += 1) {
        const request = i % 8 === 7
            ? device.set('speaker_bass_level', i % 20)
            : device.get('speaker_bass_level');
        requests.push(request.then((value) => { order.push(i); return value; }));
    }
    // A step that waits on the device goes between them and keeps its place.
    requests.push(device.resetAudioSettings().then(() => { order.push('reset'); }));
    requests.push(device.get('serial_number').then(() => { order.push('last'); }));
    const values = await Promise.all(requests);
    assert.deepStrictEqual(order, [...Array.from({ length: 64 }, (_, i) => i), 'reset', 'last']);
    // Each get after a set reads the value that set wrote.
    for (let i = 8; i < 64; i += 8) {
        assert.deepStrictEqual(values[i], { number: (i - 1) % 20 });
    }
    // The reset's step thread ends once it has nothing left to do.
    await waitFor(() => threadCount() <= threads, 5000, `no more threads than the ${threads} before the requests`);
});

test('cleanUp amid requests rejects each outstanding promise once with an Error', async (t) => {
    const { manager, byType } = await openDevices(t, ['kbr5', 'kbr7']);
    const outcomes = [];
    const requests = [];
    for (const device of [byType.kbr5, byType.kbr7]) {
        for (let i = 0; i < 40; i += 1) {
            const request = i === 20 ? device.readIotRegistration() : device.get('serial_number');
            requests.push(request);
            request.then(() => outcomes.push('resolved'), (reason) => outcomes.push(reason));
        }
    }
    // None of them can have settled yet: their answers reach this thread only after this call.
    manager.cleanUp();
    await waitFor(() => outcomes.length === requests.length, 5000, `all ${requests.length} requests to settle`);
    const resolved = outcomes.filter((outcome) => outcome === 'resolved').length;
    assert.strictEqual(resolved, 0, `${resolved} requests resolved after cleanUp`);
    for (const outcome of outcomes) {
        assertTelling(outcome, 'a request ended by cleanUp');
        assert.match(`${outcome.message} ${outcome.details || ''}`, /cleanUp|no active connection/);
    }
});
