'use strict';
// What a program sees while a bar restarts in real time, beside another device of the folder: the
// bar stays in every list the manager announces, the last list announced is what getDevices()
// answers at each event, a get asked on the restart's "success" is answered, and cleanUp() in the
// middle of the restart's wait returns at once and leaves the document in its place.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { copyBundled, runScript, watchDevices } = require('./helpers.js');

// The bundled kbr7 at a firmware that restarts ("devadmin_reset"), beside the bundled kbr5.
function restartableFolder(t) {
    return copyBundled(t, ['kbr7', 'kbr5'], (name, document) => {
        if (name === 'kbr7') {
            document.state.firmwareVersion = '1.2.0';
        }
        return document;
    });
}

const ids = (devices) => devices.map((device) => device.getDeviceId()).sort().join(' ');

test('a restarting bar stays listed, the list announced is the list, and its "success" answers a get', async (t) => {
    const directory = restartableFolder(t);
    const { manager, byType } = await watchDevices(t, directory, 2);
    const bar = byType.kbr7;
    const barId = bar.getDeviceId();
    const started = Date.now();
    const timeline = [];
    const faults = [];
    let lastList = ids(manager.getDevices());
    let restarting = false;
    const note = (what) => {
        const listed = ids(manager.getDevices());
        timeline.push(`${Date.now() - started} ms ${what}; last list [${lastList}], getDevices() [${listed}]`);
        if (listed !== lastList) {
            faults.push(`after ${what} getDevices() gives [${listed}], the last list event [${lastList}]`);
        }
    };
    manager.on('device-list-change', (devices) => {
        lastList = ids(devices);
        if (restarting && !devices.includes(bar)) {
            faults.push(`a list event during the restart leaves the bar out: [${lastList}]`);
        }
        note('device-list-change');
    });
    for (const device of manager.getDevices()) {
        for (const name of ['connected', 'disconnected', 'resetting', 'reconnected']) {
            device.connection().on(name, () => {
                if (device === bar && name === 'resetting') {
                    restarting = true;
                }
                note(`${device.getDeviceType()} ${name}`);
            });
        }
    }

    let got = null;
    const answer = await bar.set('devadmin_reset', 1).then(
        (value) => {
            note('the restart answered');
            // Asked on the answer: the bar is back and takes it.
            got = bar.get('microphone_mute').then((value) => ({ value }), (error) => ({ error }));
            return { value };
        },
        (error) => ({ error }));
    restarting = false;
    const read = await got;
    // A moment for whatever follows the answer, then the bar is where the answer said.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    note('the end');
    const report = `\n${timeline.join('\n')}`;
    assert.ok(!answer.error, `the restart failed: ${answer.error && answer.error.message}${report}`);
    assert.ok(read && !read.error, `a get asked on the answer failed: ${read && read.error && (read.error.details || read.error.message)}${report}`);
    assert.deepStrictEqual(faults, [], report);
    assert.ok(manager.getDevices().includes(bar) && bar.isConnected(), `the bar is not back${report}`);
    assert.ok(lastList.split(' ').includes(barId), report);
});

test('cleanUp() in the middle of a restart returns at once and the document is back in its place', async (t) => {
    const directory = restartableFolder(t);
    const place = path.join(directory, 'kbr7.json');
    const before = JSON.parse(fs.readFileSync(place, 'utf8'));
    const root = path.join(__dirname, '..', '..');
    const child = `
        const fs = require('fs');
        const { WrappedZelkorDeviceManager } = require(${JSON.stringify(path.join(root, 'index.js'))});
        const manager = new WrappedZelkorDeviceManager();
        manager.on('device-list-change', () => {});
        manager.initialize({ shouldMonitorFile: true });
        (async () => {
            await manager.addMockDirectory(${JSON.stringify(directory)});
            const deadline = Date.now() + 20000;
            while (manager.getDevices().length < 2 && Date.now() < deadline) {
                await new Promise((resolve) => setTimeout(resolve, 20));
            }
            const bar = manager.getDevices().find((device) => device.getDeviceType() === 'kbr7');
            bar.set('devadmin_reset', 1).catch(() => {});
            // Into the wait: the document went aside, and a second of its five seconds passed.
            while (!fs.existsSync(${JSON.stringify(`${place}.power-cycle`)}) && Date.now() < deadline) {
                await new Promise((resolve) => setTimeout(resolve, 5));
            }
            await new Promise((resolve) => setTimeout(resolve, 1000));
            const aside = fs.existsSync(${JSON.stringify(`${place}.power-cycle`)});
            const from = process.hrtime.bigint();
            manager.cleanUp();
            const took = Number(process.hrtime.bigint() - from) / 1e6;
            console.log(JSON.stringify({ aside, took }));
        })();
    `;
    const started = Date.now();
    const result = await runScript(child, { timeoutMs: 60000 });
    const lines = result.stdout.trim().split('\n');
    const outcome = JSON.parse(lines[lines.length - 1] || '{}');
    const report = `\nexit ${result.code} ${result.signal || ''} after ${Date.now() - started} ms\n${result.stdout}\n${result.stderr}`;
    assert.strictEqual(result.code, 0, report);
    assert.ok(outcome.aside, `the document was not aside when cleanUp() was called${report}`);
    assert.ok(outcome.took < 50, `cleanUp() took ${outcome.took} ms${report}`);
    assert.ok(fs.existsSync(place), `the document is not in its place: ${fs.readdirSync(directory).join(' ')}${report}`);
    assert.ok(!fs.existsSync(`${place}.power-cycle`), report);
    assert.strictEqual(JSON.parse(fs.readFileSync(place, 'utf8')).serialNumber, before.serialNumber);
});

// What a program reads between events, polled every 10 ms beside them while a bar restarts and
// its document or folder changes: getDevices() is the last list event's array, the bar is listed
// unless its last event was "disconnected", and isConnected() is true only after "connected" or
// "reconnected" (false from its "resetting"). A view may change a moment before the event that
// says so arrives: a difference is a fault when it stays through two polls with no event between.
function watchViews(manager, bar) {
    const started = Date.now();
    const timeline = [];
    const faults = [];
    let lastList = ids(manager.getDevices());
    let lastEvent = 'connected';
    let events = 0;
    let pending = null;
    const check = (when) => {
        const listed = manager.getDevices();
        const problems = [];
        if (ids(listed) !== lastList) {
            problems.push(`getDevices() gives [${ids(listed)}], the last list event [${lastList}]`);
        }
        const shouldList = lastEvent !== 'disconnected';
        if (listed.includes(bar) !== shouldList) {
            problems.push(`the bar is ${shouldList ? 'not ' : ''}listed after its "${lastEvent}"`);
        }
        const shouldConnect = lastEvent === 'connected' || lastEvent === 'reconnected';
        if (bar.isConnected() !== shouldConnect) {
            problems.push(`isConnected() is ${bar.isConnected()} after its "${lastEvent}"`);
        }
        const text = problems.join('; ');
        if (!text) {
            pending = null;
            return;
        }
        if (when === 'poll' && pending && pending.text === text && pending.events === events &&
            !faults.some((fault) => fault.endsWith(text))) {
            faults.push(`${Date.now() - started} ms: ${text}`);
        }
        pending = { text, events };
    };
    const note = (what) => {
        events += 1;
        timeline.push(`${Date.now() - started} ms ${what}`);
    };
    manager.on('device-list-change', (devices) => {
        lastList = ids(devices);
        note(`list [${lastList}]`);
    });
    for (const name of ['connected', 'disconnected', 'resetting', 'reconnected']) {
        bar.connection().on(name, () => {
            lastEvent = name;
            note(name);
        });
    }
    const timer = setInterval(() => check('poll'), 10);
    return {
        note,
        stop() {
            clearInterval(timer);
            check('end');
            return { faults, report: `\n${timeline.join('\n')}` };
        },
    };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitForFile(file, present) {
    const deadline = Date.now() + 20000;
    while (fs.existsSync(file) !== present && Date.now() < deadline) {
        await sleep(2);
    }
}

test('what a program reads between events agrees with the events while a bar restarts and its documents change', async (t) => {
    // Each case: what happens to the bar's document or folder, and how its restart must end.
    const cases = [
        { name: 'nothing', act: async () => {}, answer: 'success' },
        {
            name: 'its document removed while aside',
            act: async ({ aside }) => { await waitForFile(aside, true); await sleep(500); fs.rmSync(aside); },
            answer: 'The device did not return after its reset.',
        },
        {
            name: 'its folder removed while the document is aside',
            act: async ({ aside, directory }) => {
                await waitForFile(aside, true);
                await sleep(500);
                fs.rmSync(directory, { recursive: true, force: true });
            },
            answer: 'The device did not return after its reset.',
        },
        {
            name: 'its folder moved away and back during the wait',
            act: async ({ aside, directory }) => {
                await waitForFile(aside, true);
                await sleep(500);
                fs.renameSync(directory, `${directory}.away`);
                await sleep(800);
                fs.renameSync(`${directory}.away`, directory);
            },
            answer: 'success',
        },
        {
            name: 'its document renamed within the folder just before it goes aside',
            act: async ({ place, directory }) => {
                await sleep(700);
                fs.renameSync(place, path.join(directory, 'renamed.json'));
            },
            answer: 'success',
        },
    ];
    const results = await Promise.all(cases.map(async (c) => {
        const directory = restartableFolder(t);
        const { manager, byType } = await watchDevices(t, directory, 2);
        const bar = byType.kbr7;
        const place = path.join(directory, 'kbr7.json');
        const views = watchViews(manager, bar);
        const answered = bar.set('devadmin_reset', 1).then(() => 'success', (error) => error.details || error.message);
        await c.act({ aside: `${place}.power-cycle`, place, directory });
        const answer = await answered;
        views.note(`answered ${answer}`);
        await sleep(1500);
        const { faults, report } = views.stop();
        return { c, answer, faults, report };
    }));
    for (const { c, answer, faults, report } of results) {
        assert.ok(answer.includes(c.answer), `${c.name}: the restart answered "${answer}", not "${c.answer}"${report}`);
        assert.deepStrictEqual(faults, [], `${c.name}${report}`);
    }
});
