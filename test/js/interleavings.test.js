'use strict';
// Seeded random interleavings of a device's long operations and of what makes devices go, through
// the module as a program uses it: firmware loads (taken and refused images), cancels, restarts,
// configuration resets, calibrations, test tones, registration writes, documents taken away and
// put back, and the mock server stopping and listening again, in a watched folder and on a mock
// server session. Each round checks that every operation object ended with exactly one final
// report, that every promise settled, that a restart answered "success" restarted its bar (and a
// refused one did not), that a registration written with success is read back, that a kbr5 keeps
// its motif, and that every device ends free.
//
// ZELKOR_JS_INTERLEAVING_ROUNDS sets the rounds per source (1 by default) and
// ZELKOR_JS_INTERLEAVING_SEED the seed of the first round. The C++ tests (test/operations) run
// the bulk of the interleavings on a shortened time scale.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const {
    waitFor, openDevices, openServedDevices, recordReports, finalReports, firmwareImage, seededRandom,
} = require('./helpers.js');

const rounds = Number(process.env.ZELKOR_JS_INTERLEAVING_ROUNDS || 1);
const firstSeed = Number(process.env.ZELKOR_JS_INTERLEAVING_SEED || 65);
const names = ['kbr5', 'kbr7', 'rk47'];
const withRestart = (name, document) => {
    if (name === 'kbr7') {
        document.state.firmwareVersion = '1.2.0';
    }
};

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// What makes a source's devices go and come back: a folder's documents, a server's devices.
function folderSource(directory) {
    const away = fs.mkdtempSync(`${directory}-away-`);
    return {
        takeAway(name) {
            try {
                fs.renameSync(path.join(directory, `${name}.json`), path.join(away, `${name}.json`));
                return true;
            } catch {
                return false;  // aside for a restart
            }
        },
        putBack(name) {
            try {
                fs.renameSync(path.join(away, `${name}.json`), path.join(directory, `${name}.json`));
            } catch {
                // not away
            }
        },
        // The folder goes as a whole (moved aside) and comes back.
        async die() { fs.renameSync(directory, `${directory}-gone`); },
        async revive() { fs.renameSync(`${directory}-gone`, directory); },
        // A document whose put-back met the folder gone is put back now.
        async all() {
            for (const file of fs.readdirSync(away)) {
                this.putBack(path.basename(file, '.json'));
            }
        },
    };
}

function serverSource(server) {
    const away = new Set();
    return {
        async takeAway(name) {
            const answer = await server.command(`remove ${name}`);
            if (answer.startsWith('removed')) {
                away.add(name);
            }
            return away.has(name);
        },
        async putBack(name) {
            if (away.delete(name)) {
                await server.command(`restore ${name}`);
            }
        },
        async die() { await server.command('die'); },
        async revive() { await server.command('revive'); },
        async all() {
            for (const name of [...away]) {
                await this.putBack(name);
            }
        },
    };
}

async function playRound(seed, devices, source) {
    const random = seededRandom(seed);
    const log = [];
    const operations = [];  // {what, reports}
    const promises = [];  // {what, outcome}
    const restarts = [];  // outcomes of the restarts asked
    const writes = {};  // the registration written last with success, by device
    const failedWrites = [];  // {name, order, registration} of the writes that failed
    const resettings = {};
    const loadsRestarted = {};
    for (const name of names) {
        resettings[name] = 0;
        devices[name].connection().on('resetting', () => { resettings[name] += 1; });
    }
    const settle = (what, promise) => {
        const outcome = { what, settled: false };
        promise.then((value) => Object.assign(outcome, { settled: true, value }),
            (error) => Object.assign(outcome, { settled: true, code: error.code, details: error.details }));
        promises.push(outcome);
        return outcome;
    };
    const away = new Set();
    let dead = false;
    const actions = [
        [4, () => {
            const name = random.pick(names);
            const form = random.below(4);
            const image = form === 0 ? Buffer.alloc(0) : firmwareImage(name, name === 'kbr7' ? 300 : 3000);
            const what = `${name} load${form === 0 ? ' of no bytes' : ''}`;
            const load = devices[name].loadFirmware(image);
            const reports = recordReports(load, Date.now());
            reports.device = name;
            operations.push({ what, reports, load });
            return what;
        }],
        [1, () => {
            const running = operations.filter((o) => o.load && finalReports(o.reports).length === 0);
            if (running.length === 0) {
                return null;
            }
            const chosen = random.pick(running);
            chosen.load.cancel();
            return `cancel of ${chosen.what}`;
        }],
        [3, () => {
            restarts.push(settle('kbr7 restart', devices.kbr7.set('devadmin_reset', 'hard')));
            return 'kbr7 restart';
        }],
        [2, () => {
            const name = random.pick(['kbr5', 'kbr7']);
            const form = random.below(3);
            const what = `${name} ${['audio settings reset', 'clean-up', 'configuration reset'][form]}`;
            settle(what, form === 0 ? devices[name].resetAudioSettings()
                : form === 1 ? devices[name].postConfigResetSettingsCleanUp() : devices[name].set('reset_configuration', 1));
            return what;
        }],
        [2, () => {
            const name = random.pick(names);
            operations.push({ what: `${name} calibration`, reports: recordReports(devices[name].fastCalibrateWithStatus(), Date.now()) });
            return `${name} calibration`;
        }],
        [1, () => {
            const name = random.pick(names);
            const tone = devices[name].playTestTone();
            operations.push({ what: `${name} tone`, reports: recordReports(tone, Date.now()) });
            setTimeout(() => tone.cancel(), 200 + random.below(1000));
            return `${name} tone`;
        }],
        [3, () => {
            const name = random.pick(names);
            const registration = `device-${seed}-${log.length}`;
            const order = log.length;
            const written = devices[name].writeIotRegistration(JSON.stringify({ deviceId: registration, accessKey: 'key' }));
            settle(`${name} registration write`, written);
            written.then((value) => {
                if (value === 'success' && (!writes[name] || writes[name].order < order)) {
                    writes[name] = { order, registration };
                }
            }, () => failedWrites.push({ name, order, registration }));
            return `${name} registration write`;
        }],
        [1, async () => {
            const name = random.pick(names);
            if (await source.takeAway(name)) {
                away.add(name);
                setTimeout(() => { away.delete(name); source.putBack(name); }, 500 + random.below(2500));
                return `${name} taken away`;
            }
            return null;
        }],
        [1, async () => {
            if (dead) {
                return null;
            }
            dead = true;
            await source.die();
            setTimeout(async () => { await source.revive(); dead = false; }, 500 + random.below(2500));
            return 'the source goes';
        }],
        [2, async () => {
            const ms = random.below(2000);
            await delay(ms);
            return `pause ${ms} ms`;
        }],
    ];
    const total = actions.reduce((sum, [weight]) => sum + weight, 0);
    for (let i = 0; i < 8; i += 1) {
        let pick = random.below(total);
        for (const [weight, action] of actions) {
            if (pick < weight) {
                const what = await action();
                if (what) {
                    log.push(what);
                }
                break;
            }
            pick -= weight;
        }
    }
    // Every document back; every operation ends.
    await waitFor(() => away.size === 0 && !dead, 10000, 'everything back');
    if (source.all) {
        await source.all();
    }
    const shown = () => `seed ${seed}: ${log.join(', ')}`;
    const unended = () => [
        ...operations.filter((o) => finalReports(o.reports).length === 0).map((o) => `${o.what} ${JSON.stringify(o.reports)}`),
        ...promises.filter((p) => !p.settled).map((p) => `${p.what} unsettled`),
    ].join('; ');
    await waitFor(() => operations.every((o) => finalReports(o.reports).length > 0) && promises.every((p) => p.settled),
        180000, `the end of every operation (${shown()})`).catch((e) => { throw new Error(`${e.message}: ${unended()}`); });
    const states = () => names.map((name) => `${name} ${devices[name].isConnected() ? 'connected' : 'gone'}${devices[name].isUpdatingFirmware() ? ' held' : ''}`).join(', ');
    // A restart whose return the device never saw ends after the 2 minutes that its wait takes.
    await waitFor(() => names.every((name) => devices[name].isConnected() && !devices[name].isUpdatingFirmware()),
        150000, `every device back (${shown()})`).catch((e) => { throw new Error(`${e.message}: ${states()}`); });
    await delay(1500);  // nothing may follow a final report
    for (const { what, reports } of operations) {
        assert.strictEqual(finalReports(reports).length, 1, `${what}: ${JSON.stringify(reports)} (${shown()})`);
        assert.strictEqual(reports[reports.length - 1], finalReports(reports)[0], `${what}: ${JSON.stringify(reports)} (${shown()})`);
        if (reports.device && reports.some((r) => r.phase === 'resetting')) {
            loadsRestarted[reports.device] = (loadsRestarted[reports.device] || 0) + 1;
        }
    }
    // A restart that was taken is announced twice (one answered "success" then restarted the bar,
    // one whose request did not reach the bar says so); one refused at its call (something held
    // the bar, or it had no connection) is not; a load announces its own restart once.
    const taken = restarts.filter((r) => r.value === 'success' || /did not reach/.test(r.details || '')).length;
    assert.strictEqual(resettings.kbr7, 2 * taken + (loadsRestarted.kbr7 || 0),
        `kbr7: ${resettings.kbr7} "resetting" for ${taken} restarts taken and ${loadsRestarted.kbr7 || 0} loads (${shown()})`);
    // The registration written last with success is what the device reads back, or one written
    // after it whose request failed (a device that went as it answered may have taken it).
    for (const [name, { order, registration }] of Object.entries(writes)) {
        const text = await devices[name].readIotRegistration();
        const later = failedWrites.filter((w) => w.name === name && w.order > order).map((w) => w.registration);
        assert.ok([registration, ...later].some((r) => text.includes(r)), `${name}: ${text} after writing ${registration} (${shown()})`);
    }
    assert.strictEqual((await devices.kbr5.get('selected_motif')).string, 'Dot', shown());
    // Every device is free: a load asked now is taken (and refuses its empty image).
    for (const name of names) {
        const reports = recordReports(devices[name].loadFirmware(Buffer.alloc(0)), Date.now());
        await waitFor(() => finalReports(reports).length > 0, 10000, `${name}: the probe load`);
        assert.strictEqual(reports[0].message, 'The provided binary file was not recognized.', `${name} (${shown()})`);
    }
}

test('every operation of devices in a folder and on a mock server ends once, and leaves its device free', async (t) => {
    const folder = await openDevices(t, names, withRestart);
    const served = await openServedDevices(t, names, withRestart);
    const sources = [
        { name: 'folder', devices: folder.byType, source: folderSource(folder.directory) },
        { name: 'server', devices: served.byType, source: serverSource(served.server) },
    ];
    for (let round = 0; round < rounds; round += 1) {
        await Promise.all(sources.map(({ devices, source }) => playRound(firstSeed + round, devices, source)));
    }
});
