'use strict';
// What a mock device's document and defaults answer: every property a device lists stores what
// it is given and reads it back, its defaults and generated values lie within the property's
// bounds, and a reset restores the defaults but keeps the IoT registration.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { tempDirectory, writeDocument, waitFor, watchDevices, openBundledPair, openDocumentPair, serveDevices } = require('./helpers.js');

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

// A room system's configuration reset changes its settings, not which bars and pods are in the
// room: on the README's document (two bars and a pod), the parts and the ids stay, in a watched
// folder and on the mock server program alike, also for a new manager.
test('a configuration reset of a room system keeps its parts, in a folder and on the mock server', async (t) => {
    const { execFileSync } = require('child_process');
    const program = path.join(path.dirname(process.env.ZELKOR_ADDON_PATH || path.join(__dirname, '..', '..', 'build', 'main', 'zelkor.node')), 'mock_document');
    const document = JSON.parse(execFileSync(program, ['QMX_SystemHub-2-1', 'development', 'MK700Q07A000001', '2.1.0'], { encoding: 'utf8' }));
    const parts = (text) => Object.fromEntries(Object.entries(text).filter(([name]) => /^QMX(AudioBar|MicPod)\d|_count$|^hardwareComponents$/.test(name)));
    const pair = await openDocumentPair(t, { hub: document });
    const hardware = pair.folder.QMX.getHardware();
    assert.strictEqual(hardware.length, 4, JSON.stringify(hardware));
    for (const side of ['folder', 'served']) {
        const hub = pair[side].QMX;
        assert.deepStrictEqual(hub.getHardware(), hardware, side);
        assert.strictEqual(await hub.set('speaker_bass_level', 20), 'success', side);
        assert.strictEqual(await hub.set('reset_configuration', 1), 'success', side);
        assert.strictEqual((await hub.get('speaker_bass_level')).number, 13, `${side}: the reset restored the settings`);
        assert.strictEqual(hub.getDeviceId(), 'MK700Q07A000001', side);
        assert.deepStrictEqual(hub.getHardware(), hardware, `${side}: the parts after the reset`);
    }
    assert.deepStrictEqual(parts(JSON.parse(fs.readFileSync(pair.file('hub'), 'utf8'))), parts(document), 'the document\'s parts');
    const later = [(await watchDevices(t, path.dirname(pair.file('hub')), 1)).byType.QMX, (await serveDevices(t, pair.server, 1)).byType.QMX];
    for (const hub of later) {
        await waitFor(() => hub.getHardware().length === hardware.length, 15000, 'the parts of a new manager');
        assert.deepStrictEqual(hub.getHardware(), hardware, 'a new manager');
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

// Generated devices of the products, builds and firmware that the property tables change at, each
// with an identity of its own: in a watched folder and on the mock server program, every listed
// property reads, every listed number property keeps a valid set, and a new manager reads what was
// set. (test/mock/PropertySweepTest.cpp sweeps every product, build and threshold this way.)
test('generated devices read every listed property and keep every valid set, in a folder and served, also for a new manager', async (t) => {
    const { WrappedZelkorDeviceManager } = require('../../index.js');
    const { startMockServer } = require('./helpers.js');
    const seeds = [
        ['hub-1-1-x', 'qmxsys', '2.1.0', 'release', { serialNumber: 'MK900J000000001' }],
        ['hub-1-1-y', 'qmxsys', '0.4.0', 'manufacturing', { serialNumber: 'MK900J000000002' }],
        ['room', 'kbr6', '3.4.0', 'release', { boxAddress: 'AA0000000003' }],
        ['dual-room', 'dual-kbr', '3.9.0', 'development', { boxAddress: 'AA0000000004' }],
        ['kbr5', 'kbr5', '1.4.67187', 'manufacturing', { serialNumber: 'MK900J000000005' }],
        ['kbr7-room', 'kbr7', '1.1.206439', 'manufacturing', { serialNumber: 'MK900J000000006' }],
        ['room8', 'kbr8', '1.3.0', 'release', { serialNumber: 'MK900J000000007' }],
        ['rk47', 'rk47', '9.1.78', 'release', { serialNumber: 'MK900J000000008' }],
    ];
    const folder = tempDirectory(t);
    const generator = new WrappedZelkorDeviceManager();
    generator.initialize({});
    try {
        await Promise.all(seeds.map(([stem, productType, firmwareVersion, firmwareBuildType]) =>
            generator.generateMockDeviceFile({ productType, firmwareVersion, firmwareBuildType,
                path: path.join(folder, `${stem}.json`) })));
    } finally {
        generator.cleanUp();
    }
    const texts = {};
    for (const [stem, , , , identity] of seeds) {
        const file = path.join(folder, `${stem}.json`);
        texts[`${stem}.json`] = JSON.stringify({ ...JSON.parse(fs.readFileSync(file, 'utf8')), ...identity });
        fs.writeFileSync(file, texts[`${stem}.json`]);
    }
    const ids = seeds.map(([, , , , identity]) => identity.serialNumber || identity.boxAddress);
    const server = await startMockServer(t, [], [], texts);
    const open = async () => {
        const managers = { folder: new WrappedZelkorDeviceManager(), served: new WrappedZelkorDeviceManager() };
        managers.folder.on('device-list-change', () => {});
        managers.folder.initialize({ shouldMonitorFile: true });
        await managers.folder.addMockDirectory(folder);
        managers.served.on('device-list-change', () => {});
        managers.served.initialize({});
        await managers.served.addMockServerSession(server.session);
        await waitFor(() => Object.values(managers).every((m) => ids.every((id) => m.getDevice(id))), 20000, 'the devices');
        return managers;
    };
    const settle = (promise) => promise.then((value) => value,
        (error) => (typeof error === 'string' ? error : `${error.code} ${error.details || error.message}`));
    // A set made before a property's own, for a value of it to be taken.
    const before = { presentation_mode: ['presentation_mode_enabled_state', 'Enabled'],
        voice_amplification_aux_in: ['voice_amplification', 'On'] };
    // Sets that restart the device; reads that name their register.
    const skipped = new Set(['usb_speed_mode', 'audio_codec_register', 'poe_direct_register', 'emac_direct_register',
        'emac_physical_direct_register', 'emac_direct_mmd_register']);
    const failures = [];
    const kept = new Map();
    let sets = 0;
    const first = await open();
    for (const [side, manager] of Object.entries(first)) {
        for (const id of ids) {
            const device = manager.getDevice(id);
            const what = `${side} ${device.getDeviceType()} ${device.getFirmwareBuildType()} ${device.getFirmwareVersion()}`;
            for (const [name, entry] of Object.entries(device.getCommands())) {
                if (!entry.readable || skipped.has(name)) {
                    continue;
                }
                const read = await settle(device.get(name));
                if (typeof read === 'string') {
                    failures.push(`${what} ${name}: get rejects ${read}`);
                    continue;
                }
                if (!entry.writable) {
                    continue;
                }
                if (before[name]) {
                    await device.set(...before[name]);
                }
                for (const value of new Set([entry.min, entry.max])) {
                    const set = await settle(device.set(name, value));
                    if (typeof set === 'string' && /^41[78] .*(ValueFormException|requires)/.test(set)) {
                        break;  // a value of another form (a list or a text): refused, saying what it takes
                    }
                    sets += 1;
                    // A self-test reads its run's results: reads that follow one another differ.
                    const again = await settle(device.get(name));
                    const next = await settle(device.get(name));
                    if (set !== 'success') {
                        failures.push(`${what} ${name} ${value}: ${set}`);
                    } else if (again.number === value && next.number === value) {
                        kept.set(`${side} ${id} ${name}`, [side, id, name, value]);
                    } else if (typeof again.number === 'number' && JSON.stringify(again) === JSON.stringify(next)) {
                        failures.push(`${what} ${name} ${value}: reads ${JSON.stringify(again)}`);
                    }
                }
            }
        }
    }
    // The records of the room system read as objects.
    for (const [side, manager] of Object.entries(first)) {
        const [hub, factoryHub] = [manager.getDevice(ids[0]), manager.getDevice(ids[1])];
        assert.deepStrictEqual(await hub.get('udp_info'), { udp_info: { first: 0, second: 0, third: 0 } }, side);
        assert.deepStrictEqual(await hub.get('zfwup_stat'),
            { zfwup_status: { gstat: 0, fwProg: 0, comp: 0, state: 0, stProg: 0 } }, side);
        assert.deepStrictEqual(await factoryHub.get('block_transfer_info'),
            { block_transfer_info: { first: 1, second: 1, third: 512, fourth: 1048576 } }, side);
    }
    Object.values(first).forEach((manager) => manager.cleanUp());
    const second = await open();
    t.after(() => Object.values(second).forEach((manager) => manager.cleanUp()));
    for (const [side, id, name, value] of kept.values()) {
        const read = await settle(second[side].getDevice(id).get(name));
        if (read.number !== value) {
            failures.push(`${side} ${id} ${name}: a new manager reads ${JSON.stringify(read)}, not ${value}`);
        }
    }
    assert.ok(sets > 300 && kept.size > 200, `${sets} sets, ${kept.size} kept`);
    assert.deepStrictEqual(failures, []);
});
