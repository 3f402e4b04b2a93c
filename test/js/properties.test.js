'use strict';
// Property values through get and set on copies of the bundled mock documents: the value object
// of each payload kind, the value forms of set with what the mock then stores, the rejections of
// the configuration agent, and the status and level events that the device's polls drive.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const zelkor = require('../../index.js');
const { waitFor, openDevices } = require('./helpers.js');

const bundled = path.join(__dirname, '..', '..', 'mock-devices');

const readDocument = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
const keys = (value) => Object.keys(value);

// A kbr7 whose firmware is recent enough for the zone properties.
const kbr7At = (version) => (name, document) => {
    if (name === 'kbr7') {
        Object.assign(document, JSON.parse(JSON.stringify(document).split('1.1.206439').join(version)));
    }
};
const recentKbr7 = kbr7At('1.12.206439');

test('get resolves the object of each payload kind with its keys in order', async (t) => {
    const { byType } = await openDevices(t, ['kbr5', 'kbr7'], recentKbr7);
    const { kbr5, kbr7 } = byType;
    assert.deepStrictEqual(await kbr5.get('serial_number'), { string: 'MK101K07A123456' });
    assert.deepStrictEqual(keys(await kbr5.get('speaker_volume')), ['number']);
    assert.deepStrictEqual(await kbr5.get('echo_reduction_level'), { number: 1, string: 'Medium' });
    const status = await kbr7.get('device_status');
    assert.match(status.string, /^(0x[0-9a-f]{2} ){16}$/);
    assert.strictEqual(status.string.length, 80);
    const location = await kbr7.get('location_information');
    assert.deepStrictEqual(keys(location), ['location']);
    assert.deepStrictEqual(keys(location.location), ['x', 'y', 'z', 'power']);
    assert.ok(location.location.power >= 0);
    const ex = (await kbr7.get('location_infoext')).location_ex;
    assert.deepStrictEqual(keys(ex), ['x', 'y', 'z', 'bp_level_smooth', 'bp_level_raw', 'bp_far_end',
        'bp_noise', 'bp_speaker', 'bp_voice_amp_signal', 'bp_voice_activity_detected']);
    assert.strictEqual(typeof ex.bp_noise, 'boolean');
    const geometry = (await kbr7.get('geometry_info')).geometry;
    assert.deepStrictEqual(keys(geometry), ['x_limit_left', 'x_limit_right', 'y_limit_near', 'y_limit_far',
        'z_limit_down', 'z_limit_up', 'bar0_x', 'bar0_y', 'bar0_z', 'bar1_x', 'bar1_y', 'bar1_z',
        'bar1_to_bar0_orientation']);
    assert.ok(['SOUTH', 'EAST', 'NORTH', 'WEST', 'UNKNOWN'].includes(geometry.bar1_to_bar0_orientation));
    const zone = await kbr7.get('zone_definition_index0');
    assert.deepStrictEqual(keys(zone), ['point0', 'point1', 'point2', 'point3', 'point4', 'point5', 'point6',
        'point7', 'bitShift', 'zonePriority', 'numberOfVertices']);
    assert.deepStrictEqual(zone.point3, { x: 0, y: 0, z: 0 });
    assert.deepStrictEqual(await kbr7.get('zone_enable_flags'), { number: 0 });
});

test('zone flags either side of 2^53: a Number, then a BigInt with its printed line', () => {
    // In a child process, whose standard output carries the module's printed line.
    const script = `
        const fs = require('fs'); const os = require('os'); const path = require('path');
        const zelkor = require(${JSON.stringify(path.join(__dirname, '..', '..', 'index.js'))});
        (async () => {
            const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-js-flags-'));
            const text = fs.readFileSync(${JSON.stringify(path.join(bundled, 'kbr7.json'))}, 'utf8').split('1.1.206439').join('1.12.206439');
            const document = JSON.parse(text);
            document.state.zoning.zoneEnableFlags = '0x001FFFFFFFFFFFFF';
            document.state.zoning.zoneTypeFlags = '0x0020000000000000';
            fs.writeFileSync(path.join(dir, 'kbr7.json'), JSON.stringify(document));
            const manager = new zelkor.WrappedZelkorDeviceManager();
            manager.on('device-list-change', () => {});
            manager.initialize({ shouldMonitorFile: true });
            await manager.addMockDirectory(dir);
            let devices = [];
            for (let i = 0; i < 200 && devices.length === 0; i += 1) {
                await new Promise((r) => setTimeout(r, 50));
                devices = manager.getDevices();
            }
            const enable = await devices[0].get('zone_enable_flags');
            const type = await devices[0].get('zone_type_flags');
            console.log('RESULT', typeof enable.number, String(enable.number), typeof type.number, String(type.number));
            manager.cleanUp();
            fs.rmSync(dir, { recursive: true, force: true });
        })();`;
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
    assert.strictEqual(child.status, 0, child.stderr);
    assert.match(child.stdout, /RESULT number 9007199254740991 bigint 9007199254740992/);
    const printed = child.stdout.split('\n').filter((line) => line.startsWith('64long: '));
    assert.deepStrictEqual(printed, ['64long: 9007199254740992']);
});

test('set in every value form; get and the file read back what the mock stores', async (t) => {
    const { byType, file } = await openDevices(t, ['kbr7'], recentKbr7);
    const device = byType.kbr7;
    const state = () => readDocument(file('kbr7')).state;
    assert.strictEqual(await device.set('voice_amplification_level', 30), 'success');
    assert.deepStrictEqual(await device.get('voice_amplification_level'), { number: 30 });
    assert.strictEqual(String(state().voiceAmplificationLevel), '30');
    assert.strictEqual(await device.set('echo_reduction_level', 'High'), 'success');
    assert.deepStrictEqual(await device.get('echo_reduction_level'), { number: 2, string: 'High' });
    assert.strictEqual(state().echoReductionLevel, 'High');
    assert.strictEqual(await device.set('microphone_gain', [7]), 'success');
    assert.deepStrictEqual(await device.get('microphone_gain'), { number: 7 });
    assert.strictEqual(String(state().microphoneGain), '7');
    // A Date only sets a date or a time: a number property refuses it and keeps its value.
    await assert.rejects(device.set('microphone_gain', new Date(1)), (error) => {
        assert.strictEqual(error.code, 417);
        assert.match(error.details, /^Command: microphone_gain: ValueFormException: microphone_gain takes one whole number from 0 to \d+, not a Date\.$/);
        return true;
    });
    assert.deepStrictEqual(await device.get('microphone_gain'), { number: 7 });
});

test('rejections carry code and details with the agent texts', async (t) => {
    const { byType } = await openDevices(t, ['kbr7'], recentKbr7);
    const device = byType.kbr7;
    // Each set is made when its case comes: a refusal that comes first would otherwise find no
    // handler yet.
    const cases = [
        [() => device.set('voice_amplification_level', 999), 417, 'Command: voice_amplification_level: BoundedValueException: !(0<=999<=40)'],
        [() => device.set('serial_number', 'X'), 418, 'Command: serial_number: UnsupportedCommandException: this command is read only.'],
        [() => device.set('bogus_name', 3), 418, 'Command: bogus_name: bogus_name is not a command name that has been registered with the Zelkor Device SDK.'],
    ];
    for (const [set, code, details] of cases) {
        await assert.rejects(set(), (error) => {
            assert.ok(error instanceof Error);
            assert.strictEqual(error.message, 'Failed to set value.');
            assert.strictEqual(error.code, code);
            assert.strictEqual(error.details, details);
            return true;
        });
    }
    await assert.rejects(device.get('zone_enable'), (reason) => reason instanceof Error && reason.message === 'UnsupportedCommandException: this command is write only.' && reason.code === 418);
    await assert.rejects(device.get('bogus_name'), (reason) => reason instanceof Error && reason.message === 'bogus_name is not a command name that has been registered with the Zelkor Device SDK.');
});

test('getCommands and getHardware of a kbr7 with its bar', async (t) => {
    const { byType } = await openDevices(t, ['kbr7'], recentKbr7);
    const device = byType.kbr7;
    const commands = device.getCommands();
    assert.deepStrictEqual(commands.echo_reduction_level, {
        min: 0, max: 2, step: 1, valuemap: { 0: 'Low', 1: 'Medium', 2: 'High', 255: 'Off' },
        readable: true, writable: true, readonly: false, writeonly: false, commandname: 'echo_reduction_level',
    });
    assert.deepStrictEqual(commands.serial_number, {
        readable: true, writable: false, readonly: true, writeonly: false, commandname: 'serial_number',
    });
    assert.deepStrictEqual(device.getHardware(), [
        { hardwareIdentifier: 'MK102K07A123457', hardwareIdentifierType: 'serialNumber', hardwareType: 'LinkUnit2',
            deviceId: 0, model: 'LinkUnit2', serialNumber: 'MK102K07A123457' },
        { hardwareIdentifier: 'AA7791C90FD3', hardwareIdentifierType: 'macAddress', hardwareType: 'Bar',
            deviceId: 0, model: 'Bar', macAddress: 'AA7791C90FD3', portNumber: 1 },
    ]);
});

test('status events from the device status block reach the right emitters', async (t) => {
    const { byType, file } = await openDevices(t, ['kbr7'], recentKbr7);
    const device = byType.kbr7;
    const events = [];
    for (const name of ['usb-connected', 'usb-disconnected', 'subwoofer-connected', 'fast-calibration-in-progress']) {
        device.status().on(name, (value) => events.push(['status', name, value]));
    }
    device.connection().on('factory-reset-in-progress', (value) => events.push(['connection', 'factory-reset-in-progress', value]));
    // Rewrites the document's status block: bytes as in the device's own block.
    const setStatus = (bytes) => {
        const document = readDocument(file('kbr7'));
        document.state.deviceStatus = bytes.map((b) => `0x${b.toString(16).padStart(2, '0')}`).join(',');
        fs.writeFileSync(`${file('kbr7')}.part`, JSON.stringify(document, null, 2));
        fs.renameSync(`${file('kbr7')}.part`, file('kbr7'));
    };
    // The document's own block is the first one the poll sees; changes are compared with it.
    const block = readDocument(file('kbr7')).state.deviceStatus.split(',').map((b) => Number(b));
    block[11] = 0;
    block[10] = 0;
    block[12] = 0;
    block[8] = 0;
    setStatus(block);
    await new Promise((resolve) => setTimeout(resolve, 2500));
    const steps = [
        [11, 0x01, ['status', 'usb-connected', true]],
        [10, 0x40, ['status', 'subwoofer-connected', true]],
        [10, 0x00, ['status', 'subwoofer-connected', false]],
        [12, 0x80, ['status', 'fast-calibration-in-progress', true]],
    ];
    for (const [index, value, expected] of steps) {
        block[index] = value;
        setStatus(block);
        await waitFor(() => events.some((e) => JSON.stringify(e) === JSON.stringify(expected)), 10000, JSON.stringify(expected));
    }
    block[8] = 0x80;
    setStatus(block);
    await waitFor(() => events.some((e) => e[1] === 'factory-reset-in-progress'), 10000, `factory reset after ${JSON.stringify(events)}`);
    assert.deepStrictEqual(events.find((e) => e[1] === 'factory-reset-in-progress'), ['connection', 'factory-reset-in-progress', true]);
});

test('level data arrive about every 200 ms until cancel', async (t) => {
    const { byType } = await openDevices(t, ['kbr7'], kbr7At('2.1.206439'));
    const device = byType.kbr7;
    const emitter = device.voiceAmpMicRmsMonitor();
    assert.strictEqual(device.voiceAmpMicRmsMonitor(), emitter);
    const times = [];
    emitter.on('data', (value) => {
        assert.strictEqual(typeof value, 'number');
        times.push(Date.now());
    });
    // Those of the first second arrive together, after the monitor's start has returned.
    await waitFor(() => times.length >= 16, 10000, 'level data');
    const recent = times.slice(-6);
    const spans = recent.slice(1).map((time, i) => time - recent[i]);
    const mean = spans.reduce((a, b) => a + b, 0) / spans.length;
    assert.ok(mean > 100 && mean < 600, `mean interval ${mean} ms`);
    assert.strictEqual(emitter.cancel(), null);
    assert.strictEqual(emitter.listenerCount('data'), 0);
    const count = times.length;
    await new Promise((resolve) => setTimeout(resolve, 600));
    assert.strictEqual(times.length, count);
});

test('an orientation byte above 3 reads as UNKNOWN', async (t) => {
    const { byType } = await openDevices(t, ['kbr7'], (name, document) => {
        document.state.secondBarInfo = { x: 100, y: 0, z: 0, orientation_to_bar0: 7 };
    });
    const geometry = (await byType.kbr7.get('geometry_info')).geometry;
    assert.strictEqual(geometry.bar1_x, 100);
    assert.strictEqual(geometry.bar1_to_bar0_orientation, 'UNKNOWN');
});
