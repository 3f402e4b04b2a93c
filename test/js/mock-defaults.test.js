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

test('every default of the bundled documents and of each product\'s defaults lies within its bounds', async (t) => {
    const directory = tempDirectory(t);
    const bundled = path.join(__dirname, '..', '..', 'mock-devices');
    for (const name of fs.readdirSync(bundled)) {
        fs.copyFileSync(path.join(bundled, name), path.join(directory, `bundled-${name}`));
    }
    let count = fs.readdirSync(bundled).length;
    for (const buildType of ['release', 'development']) {
        for (const [name, [type, firmware, counts]] of Object.entries(seeds)) {
            writeDocument(directory, `${name}-${buildType}.json`, seed(type, buildType, firmware, counts));
            count += 1;
        }
    }
    const { manager } = await watchDevices(t, directory, count);
    // A record rather than a value: what a read of it answers is no stored value.
    const records = new Set(['udp_info']);
    const outside = [];
    let checked = 0;
    for (const device of manager.getDevices()) {
        const what = `${device.getDeviceType()} ${device.getFirmwareBuildType()} ${device.getDeviceId()}`;
        for (const [name, entry] of Object.entries(device.getCommands())) {
            if (!entry.readable || !entry.writable || entry.min === undefined || records.has(name)) {
                continue;
            }
            const read = await outcome(device.get(name));
            if (!read || typeof read.number !== 'number') {
                continue;  // a value of another shape (a record, a text)
            }
            checked += 1;
            const labelled = entry.valuemap && entry.valuemap[read.number] !== undefined;
            if (!labelled && (read.number < entry.min || read.number > entry.max)) {
                outside.push(`${what}: ${name} ${read.number} (${entry.min}..${entry.max})`);
            }
        }
    }
    assert.ok(checked > 250, `${checked} values checked`);
    assert.deepStrictEqual(outside, []);
});

test('generated values read back as the values their ranges draw', async (t) => {
    const directory = tempDirectory(t);
    const bundled = path.join(__dirname, '..', '..', 'mock-devices');
    const files = {};
    for (const name of ['kbr5', 'kbr7', 'qmx-hub']) {
        const file = path.join(directory, `bundled-${name}.json`);
        fs.copyFileSync(path.join(bundled, `${name}.json`), file);
        files[JSON.parse(fs.readFileSync(file, 'utf8')).serialNumber] = file;
    }
    for (const name of ['kbr5', 'kbr7', 'hub']) {
        const [type, firmware, counts] = seeds[name];
        const serialNumber = `MK000GEN${name.toUpperCase().padEnd(7, '0')}`;
        files[serialNumber] = writeDocument(directory, `${name}.json`, { ...seed(type, 'release', firmware, counts), serialNumber });
    }
    const { manager } = await watchDevices(t, directory, 6);
    const reads = 60;
    const outside = [];
    let checked = 0;
    for (const device of manager.getDevices()) {
        const commands = device.getCommands();
        const readable = Object.keys(commands).filter((name) => commands[name].readable);
        // A first read of each property takes what the document lacks from the defaults.
        for (const name of readable) {
            await outcome(device.get(name));
        }
        const table = JSON.parse(fs.readFileSync(files[device.getDeviceId()], 'utf8')).dynamicProperties || {};
        for (const [member, [generator, low, high]] of Object.entries(table)) {
            const name = member.slice(1).replace(/[A-Z]/g, (letter) => `_${letter.toLowerCase()}`);
            if (generator !== 'randomRange' || !readable.includes(name)) {
                continue;
            }
            for (let i = 0; i < reads; i += 1) {
                const read = await outcome(device.get(name));
                checked += 1;
                if (!read || typeof read.number !== 'number' || read.number < low || read.number > high) {
                    outside.push(`${device.getDeviceType()} ${device.getDeviceId()} ${name} [${low}, ${high}]: ${JSON.stringify(read)}`);
                    break;
                }
            }
        }
    }
    assert.ok(checked > 20 * reads, `${checked} reads`);
    assert.deepStrictEqual(outside, []);
});

test('a reset restores the defaults and keeps the IoT registration, in a folder and on the mock server', async (t) => {
    const pair = await openBundledPair(t, ['kbr5', 'rk47']);
    const registration = '{"deviceId":"CAM-ID","accessKey":"CAM-KEY"}';
    // The reset, and a property that it restores: its value set before and its default.
    const cases = [
        ['kbr5', 'reset_configuration', 'speaker_bass_level', 26, 25],
        ['rk47', 'restore_defaults', 'hue', 9, 7],
    ];
    for (const side of ['folder', 'served']) {
        for (const [type, reset, property, value, initial] of cases) {
            const device = pair[side][type];
            const what = `${side} ${type}`;
            assert.strictEqual(await device.writeIotRegistration(registration), 'success', what);
            const stored = await device.readIotRegistration();
            assert.match(stored, /CAM-KEY/, what);
            assert.strictEqual(await device.set(property, value), 'success', what);
            assert.strictEqual(await device.set(reset, 1), 'success', what);
            assert.strictEqual((await device.get(property)).number, initial, `${what}: the reset restored ${property}`);
            assert.strictEqual(await device.readIotRegistration(), stored, `${what}: the registration after the reset`);
        }
    }
});

test('a QMX hub stores and reads the placement of each of its parts, bar 0 included', async (t) => {
    const directory = tempDirectory(t);
    const [type, firmware, counts] = seeds.hub;
    writeDocument(directory, 'hub.json', seed(type, 'release', firmware, counts));
    const { byType } = await watchDevices(t, directory, 1);
    const hub = byType.QMX;
    const fields = ['x', 'y', 'z', 'orientation_to_bar0', 'mount_type', 'wall_mount_fine', 'wall_mount_gross',
        'ceiling_mount_gross', 'accelerometer', 'magnetometer'];
    // Bar 0 stands where the room geometry puts it.
    const geometry = (await hub.get('qmx_geometry_info')).qmx_geometry_info;
    const bar0 = (await hub.get('bar_0_info')).qmx_component_geometry;
    assert.deepStrictEqual([bar0.x, bar0.y, bar0.z], [geometry.bar0.x, geometry.bar0.y, geometry.bar0.z]);
    assert.strictEqual(bar0.z, 2080);
    const names = ['bar_0_info', 'bar_1_info', 'bar_2_info', 'bar_3_info', 'pod_0_info', 'pod_1_info'];
    for (const [index, name] of names.entries()) {
        assert.ok(hub.getCommands()[name] && hub.getCommands()[name].writable, name);
        const values = [100 + index, -200 - index, 300, 1, 0, 5 + index, 1, 0, 7, 8];
        assert.strictEqual(await outcome(hub.set(name, values)), 'success', name);
        const read = (await hub.get(name)).qmx_component_geometry;
        assert.deepStrictEqual(fields.map((field) => read[field]), values, name);
    }
});
