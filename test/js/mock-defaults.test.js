'use strict';
// What a mock device's document and defaults answer: every property a device lists stores what
// it is given and reads it back, its defaults and generated values lie within the property's
// bounds, and a reset restores the defaults but keeps the IoT registration.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { tempDirectory, writeDocument, waitFor, watchDevices, openBundledPair } = require('./helpers.js');

const camel = (name) => name.replace(/_(.)/g, (_, letter) => letter.toUpperCase());
const readState = (file) => JSON.parse(fs.readFileSync(file, 'utf8')).state;
const outcome = (promise) => promise.then((value) => value, (error) => `${error.code} ${error.details || error.message}`);

// The seed of each product and build type, as generateMockDeviceFile writes it; the device fills
// in the rest from its defaults.
function seed(type, buildType, firmwareVersion, counts = null) {
    return { type, buildType, ...(counts || {}), state: { firmwareVersion } };
}
const qmxCounts = (hubs, bars, pods) => ({ QMX_SystemHub_count: hubs, QMX_AudioBar_count: bars, QMX_MicPod_count: pods });
const seeds = {
    kbr5: ['kbr5', '1.4.67187'],
    kbr6: ['kbr6', '3.1.79'],
    dual: ['dual-kbr', '3.1.79'],
    kbr7: ['kbr7', '1.1.206439'],
    kbr8: ['kbr8', '1.1.206439'],
    rk47: ['rk47', '9.1.78'],
    hub: ['QMX_SystemHub', '1.0.0', qmxCounts(1, 4, 2)],
    bar: ['QMX_AudioBar', '1.0.0', qmxCounts(0, 1, 0)],
    pod: ['QMX_MicPod', '1.0.0', qmxCounts(0, 0, 1)],
};

test('every property that a generated generic camera lists stores what it is given and reads it back', async (t) => {
    const directory = tempDirectory(t);
    const { WrappedZelkorDeviceManager } = require('../../index.js');
    const manager = new WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    await manager.addMockDirectory(directory);
    const file = path.join(directory, 'desk-cam.json');
    await manager.generateMockDeviceFile({ productType: 'generic-uvc', firmwareVersion: '1.0.0',
        firmwareBuildType: 'release', path: file, pid: 4660 });
    manager.addManagedUvcProducts([{ vid: 24219, pid: 4660 }]);
    await waitFor(() => manager.getDevices().length === 1, 20000, 'the generic camera');
    const [camera] = manager.getDevices();

    const failures = [];
    let sets = 0;
    for (const [name, entry] of Object.entries(camera.getCommands())) {
        if (!entry.readable || !entry.writable) {
            continue;
        }
        for (const value of [entry.min, entry.max]) {
            sets += 1;
            const set = await outcome(camera.set(name, value));
            const read = await outcome(camera.get(name));
            if (set !== 'success' || !read || read.number !== value) {
                failures.push(`${name} ${value}: set ${JSON.stringify(set)}, read ${JSON.stringify(read)}`);
            }
        }
        if (!(camel(name) in readState(file))) {
            failures.push(`${name}: the document holds no "${camel(name)}"`);
        }
    }
    assert.ok(sets >= 30, `${sets} sets`);
    assert.deepStrictEqual(failures, []);

    // A value beyond the bounds is refused, whatever its low byte says.
    for (const name of ['exposure_compensation_auto', 'focus_auto', 'white_balance_auto']) {
        const before = await camera.get(name);
        for (const value of [65538, -65535, 0, 3]) {
            const refused = await outcome(camera.set(name, value));
            assert.match(String(refused), /^417 .*BoundedValueException/, `${name} ${value}`);
        }
        assert.deepStrictEqual(await camera.get(name), before, name);
    }
});
