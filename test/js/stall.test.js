'use strict';
// The JavaScript thread never waits on a device: the longest stall of the event loop while each
// call and what it sets off run stays under 50 ms beyond that of an idle loop measured in the
// same run, on the bundled mock devices.

const test = require('node:test');
const assert = require('node:assert');
const { waitFor, openDevices, startProbe } = require('./helpers.js');

const goalMs = 50;
const attempts = 3;

// The longest stall of the event loop (a 2 ms probe) while `run` runs.
async function stallOf(run) {
    const probe = startProbe();
    let result;
    try {
        await run();
    } finally {
        result = probe.stop();
    }
    return result.stallMs;
}

// The smallest stall of up to `attempts` runs (a stall that a busy machine causes once does not
// come back each time; one that the module causes does).
async function measure(bound, run) {
    let best = Infinity;
    for (let i = 0; i < attempts && best >= bound; i += 1) {
        best = Math.min(best, await stallOf(run));
    }
    return best;
}

const isFinal = (e) => ['complete', 'failure', 'canceled'].includes(e.phase);

// Runs the operation that `start` returns until its final "data" event, and resolves with its
// events.
async function untilFinal(start, timeoutMs = 30000) {
    const events = [];
    const operation = start();
    operation.on('data', (event) => events.push(event));
    await waitFor(() => events.some(isFinal), timeoutMs, 'the final event');
    return { operation, events };
}

test('no call of a device object holds the event loop', async (t) => {
    const { byType } = await openDevices(t, ['kbr5', 'kbr7', 'qmx-hub', 'rk47']);
    const floor = await stallOf(() => new Promise((resolve) => setTimeout(resolve, 1000)));
    const bound = goalMs + floor;
    const stalls = {};

    // The level monitor: its emitter comes back at once (none of the bundled devices answers
    // levels: their start fails after its probe).
    for (const [type, device] of Object.entries(byType)) {
        stalls[`voiceAmpMicRmsMonitor ${type}`] = await measure(bound, async () => {
            const emitter = device.voiceAmpMicRmsMonitor();
            assert.strictEqual(emitter, device.voiceAmpMicRmsMonitor());
            // The start's probe has run once a request queued behind it is answered.
            await device.readIotRegistration().catch(() => {});
            emitter.cancel();
        });
    }

    // A firmware load to its final event, which comes once and last.
    stalls['loadFirmware kbr5 (4-byte image)'] = await measure(bound, async () => {
        const { events } = await untilFinal(() => byType.kbr5.loadFirmware(Buffer.from([1, 2, 3, 4])));
        assert.strictEqual(events.filter(isFinal).length, 1);
        assert.strictEqual(events[events.length - 1].phase, 'failure');
        assert.strictEqual(byType.kbr5.isUpdatingFirmware(), false);
    });

    // The calls that already answer at once stay so.
    stalls['playTestTone kbr5 (cancelled)'] = await measure(bound, async () => {
        const events = [];
        const tone = byType.kbr5.playTestTone();
        tone.on('data', (event) => events.push(event));
        tone.cancel();
        await waitFor(() => events.some(isFinal), 20000, 'the end of the tone');
    });
    stalls['fastCalibrateWithStatus kbr5'] = await measure(bound, async () => {
        const statuses = [];
        const events = [];
        const calibration = byType.kbr5.fastCalibrateWithStatus();
        byType.kbr5.status().on('fast-calibration-in-progress', (value) => statuses.push(value));
        calibration.on('data', (event) => events.push(event));
        // Started (its first status event) or refused (its one report).
        await waitFor(() => statuses.includes(true) || events.some(isFinal), 5000, 'the calibration');
    });
    for (const [type, device] of Object.entries(byType)) {
        stalls[`getHardware ${type}`] = await measure(bound, async () => {
            assert.ok(Array.isArray(device.getHardware()));
        });
    }
    stalls['powerCycle kbr7'] = await measure(bound, async () => {
        assert.strictEqual(byType.kbr7.powerCycle(), null);
    });

    const over = Object.entries(stalls).filter(([, ms]) => ms >= bound);
    assert.deepStrictEqual(over, [],
        `stalls (ms) beyond ${goalMs} ms over the idle floor of ${floor.toFixed(1)} ms: ${JSON.stringify(stalls)}`);
});

test('a level monitor that starts comes back at once and its levels arrive', async (t) => {
    // A firmware that answers the level.
    const { byType } = await openDevices(t, ['kbr7'], (name, document) =>
        JSON.parse(JSON.stringify(document).split('1.1.206439').join('2.1.206439')));
    const device = byType.kbr7;
    const floor = await stallOf(() => new Promise((resolve) => setTimeout(resolve, 1000)));
    const bound = goalMs + floor;
    const stall = await measure(bound, async () => {
        const emitter = device.voiceAmpMicRmsMonitor();
        const levels = [];
        emitter.on('data', (level) => levels.push(level));
        await waitFor(() => levels.length >= 2, 10000, 'the levels');
        assert.strictEqual(typeof levels[0], 'number');
        assert.strictEqual(emitter.cancel(), null);
    });
    assert.ok(stall < bound, `stall ${stall.toFixed(1)} ms, idle floor ${floor.toFixed(1)} ms`);
});
