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
