'use strict';
// The device object: its answers from the device's state, argument refusals, the emitters, and
// the promise methods' settlement, on copies of the bundled mock documents.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { performance } = require('perf_hooks');
const zelkor = require('../../index.js');
const { tempDirectory, waitFor, openDevices } = require('./helpers.js');

const bundled = path.join(__dirname, '..', '..', 'mock-devices');

function readDocument(file) {
    return JSON.parse(fs.readFileSync(file, 'utf8'));
}

test('device objects are made by the module only, with their own emitters', async (t) => {
    const { WrappedZelkorDevice, WrappedZelkorConnectionEmitter, WrappedZelkorDeviceStatusEmitter,
        WrappedZelkorVamMicRMSEmitter } = zelkor;
    assert.throws(() => new WrappedZelkorDevice(), { message: 'Objects of type zelkor::Device can only be constructed by native code.' });
    assert.throws(() => new WrappedZelkorDevice(42), { message: 'Objects of type zelkor::Device can only be constructed by native code.' });
    assert.throws(() => new WrappedZelkorConnectionEmitter(), { message: 'Objects of type ZelkorConnectionEmitter can only be constructed by native code.' });
    assert.throws(() => new WrappedZelkorDeviceStatusEmitter(1), { message: 'Objects of type WrappedDeviceStatusEmitter can only be constructed by native code.' });
    assert.throws(() => new WrappedZelkorVamMicRMSEmitter(), { message: 'Objects of type WrappedVamMicRMSEmitter can only be constructed by native code.' });

    const { byType } = await openDevices(t, ['kbr5']);
    const device = byType.kbr5;
    assert.ok(device.connection() instanceof WrappedZelkorConnectionEmitter);
    assert.strictEqual(device.connection(), device.connection());
    assert.strictEqual(device.status(), device.status());
    assert.ok(device.status() instanceof WrappedZelkorDeviceStatusEmitter);
    const methods = Object.getOwnPropertyNames(WrappedZelkorDevice.prototype).filter((n) => n !== 'constructor');
    for (const name of ['getFirmwareBuildType', 'isUpdatingFirmware', 'getFirmwareVersion', 'isConnected',
        'connection', 'status', 'getDeviceId', 'getDeviceType', 'getHardware', 'getGenericCameraInfo',
        'getCommands', 'hasCommand', 'get', 'set', 'readIotRegistration', 'writeIotRegistration',
        'isDefaultAudioDevice', 'getSystemUsbSpeed', 'setSystemUsbSpeed', 'resetAudioSettings',
        'postConfigResetSettingsCleanUp', 'voiceAmpMicRmsMonitor', 'readMixerEngineConfig',
        'writeMixerEngineConfig', 'isUsbConnected']) {
        assert.ok(methods.includes(name), name);
    }
});

test('answers from the device state', async (t) => {
    const { byType } = await openDevices(t, ['kbr5', 'kbr7', 'rk47']);
    const { kbr5, kbr7, rk47 } = byType;
    assert.strictEqual(kbr5.getDeviceId(), 'MK101K07A123456');
    assert.strictEqual(kbr5.getFirmwareBuildType(), 'release');
    assert.strictEqual(kbr5.isUpdatingFirmware(), false);
    assert.strictEqual(kbr5.isConnected(), true);
    assert.match(kbr5.getFirmwareVersion(), /^\d+\.\d+\.\d+$/);
    // USB speed from the documents' "usbSpeed".
    assert.strictEqual(kbr5.getSystemUsbSpeed(), Number(readDocument(path.join(bundled, 'kbr5.json')).state.usbSpeed));
    assert.strictEqual(rk47.getSystemUsbSpeed(), Number(readDocument(path.join(bundled, 'rk47.json')).state.usbSpeed));
    assert.strictEqual(kbr5.isUsbConnected(), false);
    assert.strictEqual(typeof kbr7.isUsbConnected(), 'boolean');
    assert.strictEqual(kbr5.isDefaultAudioDevice(), readDocument(path.join(bundled, 'kbr5.json')).state.defaultDeviceStatus === 'default');
    // An audio bar has no camera information: the text is no JSON.
    assert.throws(() => kbr7.getGenericCameraInfo(), SyntaxError);
    assert.deepStrictEqual(kbr5.getHardware(), [{
        hardwareIdentifier: 'MK101K07A123456',
        hardwareIdentifierType: 'serialNumber',
        hardwareType: 'KBR5',
        deviceId: 0,
        model: 'KBR5',
        serialNumber: 'MK101K07A123456',
    }]);
});

test('a document the reader refuses gives Errors, not an ended process', async (t) => {
    const { byType, file } = await openDevices(t, ['kbr5']);
    const device = byType.kbr5;
    const document = readDocument(file('kbr5'));
    document.state.defaultDeviceStatus = 7;
    fs.writeFileSync(file('kbr5'), JSON.stringify(document));
    assert.throws(() => device.isDefaultAudioDevice(), Error);
});

test('argument refusals are returned or thrown with their texts', async (t) => {
    const { byType } = await openDevices(t, ['kbr5']);
    const device = byType.kbr5;
    const returned = [
        [() => device.hasCommand(), 'HasCommand expects a single argument to be a string representing the command name.'],
        [() => device.hasCommand(1), 'HasCommand expects a single argument to be a string representing the command name.'],
        [() => device.hasCommand('a', 'b'), 'HasCommand expects a single argument to be a string representing the command name.'],
        [() => device.set('speaker_volume'), 'SetProperty expects the first argument to be a string representing the property name and the second argument to represent the desired value.'],
        [() => device.set(1, 2), 'SetProperty expects the first argument to be a string representing the property name.'],
        [() => device.set('speaker_volume', true), 'SetProperty expects the second argument to be either a string, a integer, an array of integers representing the desired value, or an NodeJS Date Object.'],
        [() => device.set('speaker_volume', {}), 'SetProperty expects the second argument to be either a string, a integer, an array of integers representing the desired value, or an NodeJS Date Object.'],
    ];
    for (const [call, message] of returned) {
        const result = call();
        assert.ok(result instanceof TypeError, message);
        assert.strictEqual(result.message, message);
    }
    assert.throws(() => device.get(5), { name: 'TypeError', message: 'GetProperty expects one string argument for the name of the property. Instead received: 1 arguments.' });
    assert.throws(() => device.get(), { name: 'TypeError', message: 'GetProperty expects one string argument for the name of the property. Instead received: 0 arguments.' });
    assert.throws(() => device.get('a', 'b'), { message: /Instead received: 2 arguments\.$/ });
    const list = device.set('speaker_volume', [1, 'x']);
    assert.ok(list instanceof TypeError);
    assert.strictEqual(list.message, 'SetProperty expects the second argument to be an array of integers; element 1 is a string.');
    const speed = { name: 'TypeError', message: 'SetSystemUsbSpeed expects one argument: the USB speed mode as a whole number.' };
    assert.throws(() => device.setSystemUsbSpeed('3'), speed);
    assert.throws(() => device.setSystemUsbSpeed(), speed);
    assert.throws(() => device.writeMixerEngineConfig(undefined), Error);
    assert.strictEqual(device.hasCommand('serial_number'), true);
    assert.strictEqual(device.hasCommand('SERIAL_NUMBER'), false);
});

test('get rejections are Errors with the reason as message; audio streams are refused at once', async (t) => {
    const { byType } = await openDevices(t, ['kbr5']);
    const device = byType.kbr5;
    await assert.rejects(device.get('audio_stream_frames'), (reason) => reason instanceof Error && reason.message === 'Audio stream properties cannot be read with get.');
    await assert.rejects(device.get('no_such_property'), (reason) => reason instanceof Error && reason.message.length > 0);
    await assert.rejects(device.set('no_such_property', 'x'), (error) => {
        assert.strictEqual(error.message, 'Failed to set value.');
        assert.strictEqual(error.code, 417);
        // A refusal without a message of its own names the command and its status.
        assert.strictEqual(error.details, 'Command: no_such_property: ErrorUnknownArgument');
        return true;
    });
    assert.deepStrictEqual(await device.get('serial_number'), { string: 'MK101K07A123456' });
});

test('getCommands lists every property with its access as booleans', async (t) => {
    const { byType } = await openDevices(t, ['kbr7']);
    const commands = byType.kbr7.getCommands();
    const names = Object.keys(commands);
    assert.ok(names.length > 0);
    for (const name of names) {
        const entry = commands[name];
        assert.strictEqual(entry.commandname, name);
        for (const key of ['readable', 'writable', 'readonly', 'writeonly']) {
            assert.strictEqual(typeof entry[key], 'boolean', `${name}.${key}`);
        }
        assert.strictEqual(entry.readonly, !entry.writable);
        assert.strictEqual(entry.writeonly, !entry.readable);
        assert.ok(!(entry.readonly && entry.writeonly), name);
        assert.strictEqual('min' in entry, entry.writable, name);
        if ('valuemap' in entry) {
            assert.ok(Object.keys(entry.valuemap).length > 0);
        }
    }
    assert.deepStrictEqual(Object.keys(commands.serial_number), ['readable', 'writable', 'readonly', 'writeonly', 'commandname']);
});

test('mixer engine calls on a device other than the room system hub reject with 418', async (t) => {
    const { byType } = await openDevices(t, ['kbr5']);
    for (const call of [() => byType.kbr5.readMixerEngineConfig(), () => byType.kbr5.writeMixerEngineConfig({ a: 1 })]) {
        await assert.rejects(call(), (error) => {
            assert.strictEqual(error.message, 'Mixer engine is only supported for QMX Systems.');
            assert.strictEqual(error.code, 418);
            assert.strictEqual(error.details, 'Mixer engine is only supported for  QMX Systems.');
            assert.ok(Object.prototype.hasOwnProperty.call(error, 'code'));
            return true;
        });
    }
});

test('connection events: removing and restoring the file', async (t) => {
    // A lower-case identifier: the device object keeps its case, the events upper-case it.
    const { byType, file, directory } = await openDevices(t, ['kbr5'],
        (name, document) => JSON.parse(JSON.stringify(document).split('MK101K07A123456').join('mk101k07a123456')));
    const device = byType.kbr5;
    assert.strictEqual(device.getDeviceId(), 'mk101k07a123456');
    const events = [];
    device.connection().on('connected', (id) => events.push(['connected', id]));
    device.connection().on('disconnected', (id) => events.push(['disconnected', id]));
    const aside = path.join(directory, 'kbr5.aside');
    fs.renameSync(file('kbr5'), aside);
    await waitFor(() => events.some(([name]) => name === 'disconnected'), 20000, 'disconnected');
    fs.renameSync(aside, file('kbr5'));
    await waitFor(() => events.some(([name]) => name === 'connected'), 20000, 'connected');
    assert.deepStrictEqual(events.slice(0, 2), [['disconnected', 'MK101K07A123456'], ['connected', 'MK101K07A123456']]);
});

test('requests in flight when the file goes, and across an unplug and replug, settle once', async (t) => {
    const { byType, file, directory } = await openDevices(t, ['kbr5']);
    const device = byType.kbr5;
    const aside = path.join(directory, 'kbr5.aside');
    const settled = new Array(200).fill(0);
    const requests = [];
    for (let i = 0; i < 200; i += 1) {
        const promise = i % 2 === 0 ? device.get('serial_number') : device.set('no_such_property', 1);
        requests.push(promise.then(() => { settled[i] += 1; }, () => { settled[i] += 1; }));
        if (i === 50) {
            fs.renameSync(file('kbr5'), aside);
        }
        if (i === 150) {
            fs.renameSync(aside, file('kbr5'));
        }
        if (i % 20 === 0) {
            await new Promise((resolve) => setTimeout(resolve, 10));
        }
    }
    await Promise.all(requests);
    await new Promise((resolve) => setImmediate(resolve));
    assert.ok(settled.every((count) => count === 1));
});

test('after cleanUp methods throw and promises reject without reaching the device', async (t) => {
    const { manager, byType } = await openDevices(t, ['kbr5']);
    const device = byType.kbr5;
    const inFlight = device.get('serial_number').then(() => 'resolved', () => 'rejected');
    manager.cleanUp();
    assert.ok(['resolved', 'rejected'].includes(await inFlight));
    assert.throws(() => device.getDeviceId(), { message: 'The current device has no active connection.' });
    assert.throws(() => device.getCommands(), { message: 'The current device has no active connection.' });
    await assert.rejects(device.get('serial_number'), (reason) => reason instanceof Error && reason.message === 'The current device has no active connection.');
    await assert.rejects(device.set('speaker_volume', 1), (error) => error.code === 499);
    await assert.rejects(device.resetAudioSettings(), (reason) => reason instanceof Error && reason.message === 'The current device has no active connection.');
    await assert.rejects(device.readIotRegistration(), (error) => error.code === 499);
});

test('IoT registration: write, read and delete on a kbr5', async (t) => {
    const { byType, file } = await openDevices(t, ['kbr5']);
    const device = byType.kbr5;
    assert.strictEqual(await device.writeIotRegistration(JSON.stringify({ deviceId: 'd1', accessKey: 'k1' })), 'success');
    assert.deepStrictEqual(JSON.parse(await device.readIotRegistration()), { accessKey: 'k1', deviceId: 'd1' });
    const state = readDocument(file('kbr5')).state;
    assert.strictEqual(state.deviceId, 'd1');
    assert.strictEqual(state.accessKey, 'k1');
    // "{}" deletes.
    assert.strictEqual(await device.writeIotRegistration('{}'), 'success');
    assert.strictEqual(readDocument(file('kbr5')).state.deviceId, '');
    assert.strictEqual(typeof await device.readIotRegistration(), 'string');
});

test('mixer engine: read and write on the room system hub', async (t) => {
    const { byType, file } = await openDevices(t, ['qmx-hub']);
    const hub = byType.QMX;
    const original = await hub.readMixerEngineConfig();
    assert.strictEqual(typeof original, 'object');
    const changed = { ...original, nonPCVolumeLevel: 31 };
    assert.strictEqual(await hub.writeMixerEngineConfig(changed), 'success');
    assert.deepStrictEqual(await hub.readMixerEngineConfig(), changed);
    // Serialised by JSON.stringify: a value it cannot serialise throws before any device step.
    const cyclic = {};
    cyclic.self = cyclic;
    assert.throws(() => hub.writeMixerEngineConfig(cyclic), TypeError);
    // A corrupted file: the parse failure rejects with its text instead of leaving the promise
    // pending.
    const document = readDocument(file('qmx-hub'));
    document.state['mixer-engine'] = '{"unterminated": ';
    fs.writeFileSync(file('qmx-hub'), JSON.stringify(document, null, 2));
    await assert.rejects(hub.readMixerEngineConfig(), (reason) => reason instanceof SyntaxError && reason.message.length > 0);
});

test('mixer engine: a JSON object is stored as JSON.stringify writes it; any other value is refused', async (t) => {
    const { byType, file } = await openDevices(t, ['qmx-hub']);
    const hub = byType.QMX;
    const stored = () => readDocument(file('qmx-hub')).state['mixer-engine'];
    const keyed = Object.create(null);
    keyed.b = 2;
    keyed.a = [1];
    const configurations = [
        {},
        { nonPCVolumeLevel: 25, eq: { low: -3, mid: 0.5, high: 12 }, list: [1, 'x', null, true, false, [], {}] },
        { numbers: [1e21, 1e-7, 1.5e-7, 0.1, -0, 5e-324, 1.7976931348623157e308, 123456789012345680000, -42, NaN, -Infinity, 2 ** 53] },
        { text: 'quote " backslash \\ line\n tab\t nul\u0000 unit\u001f del\u007f é € \ud83d\ude00 lone \ud800 end \udc00' },
        { left: undefined, action() {}, [Symbol('hidden')]: 1, holes: [undefined, () => 1, Symbol('s'), , 3] },
        { 2: 'two', 1: 'one', z: 'z', a: 'a', '': 'empty key', 'key "quoted"': 1 },
        { keyed, deep: [[[[{ deeper: [[[]]] }]]]] },
    ];
    for (const configuration of configurations) {
        const text = JSON.stringify(configuration);
        assert.strictEqual(await hub.writeMixerEngineConfig(configuration), 'success', text);
        assert.strictEqual(stored(), text);
        assert.deepStrictEqual(await hub.readMixerEngineConfig(), JSON.parse(text));
    }

    // Values whose written form would be no JSON object, or would hold what is no JSON data: refused
    // before anything is written.
    const written = stored();
    const shared = { a: 1 };
    const cyclic = { list: [] };
    cyclic.list.push({ back: cyclic });
    const refused = [
        ['a Date', new Date(0)],
        ['a String object', new String('abc')],
        ['an object whose toJSON gives 42', { toJSON() { return 42; } }],
        ['a Uint8Array', new Uint8Array([1, 2])],
        ['a Buffer', Buffer.alloc(16)],
        ['a Map', new Map([['a', 1]])],
        ['an instance of a class', new (class Settings { constructor() { this.a = 1; } })()],
        ['a nested Date', { when: new Date(0) }],
        ['a nested Buffer', { data: Buffer.alloc(4) }],
        ['a nested toJSON', { level: { toJSON: () => 1 } }],
        ['a BigInt', { big: 1n }],
        ['a cycle', cyclic],
    ];
    for (const [what, value] of refused) {
        assert.throws(() => hub.writeMixerEngineConfig(value), (error) => {
            assert.ok(error instanceof TypeError, `${what}: ${error}`);
            assert.match(error.message, what === 'a cycle' ? /circular/ : /JSON object/, what);
            return true;
        });
    }
    // The same value twice is no cycle.
    assert.strictEqual(await hub.writeMixerEngineConfig({ one: shared, two: [shared, shared] }), 'success');
    assert.strictEqual(stored(), '{"one":{"a":1},"two":[{"a":1},{"a":1}]}');
    assert.notStrictEqual(stored(), written);
});

test('mixer engine: a configuration whose text would pass the 16 MiB of a document is refused unconverted', async (t) => {
    const { byType, file } = await openDevices(t, ['qmx-hub']);
    const hub = byType.QMX;
    const before = readDocument(file('qmx-hub')).state['mixer-engine'];
    const mib = 1024 * 1024;
    const large = [
        ['a 64 MiB Buffer', Buffer.alloc(64 * mib)],
        ['a member of 9 Mi zeros', { data: new Array(9 * mib).fill(0) }],
        ['a member of 3,000,000 texts', { rows: new Array(3000000).fill('abcdef') }],
        ['a 17 MiB text', { text: 'x'.repeat(17 * mib) }],
        ['a 3 Mi text escaped sixfold', { text: '\u0001'.repeat(3 * mib) }],
        ['a nested 16 MiB Buffer', { firmware: Buffer.alloc(16 * mib) }],
    ];
    for (const [what, value] of large) {
        assert.throws(() => hub.writeMixerEngineConfig(value), (error) => {
            assert.ok(error instanceof TypeError, `${what}: ${error}`);
            assert.match(error.message, /JSON object|16 MiB/, what);
            return true;
        }, what);
    }
    assert.strictEqual(readDocument(file('qmx-hub')).state['mixer-engine'], before);
});

// What JSON.stringify does with values beyond plain data: the stored text is its text, or the call
// throws a TypeError and nothing is written.
test('mixer engine: proxies, boxed values, accessors and the rest are stored as JSON.stringify writes them', async (t) => {
    const { byType, file } = await openDevices(t, ['qmx-hub']);
    const hub = byType.QMX;
    const stored = () => readDocument(file('qmx-hub')).state['mixer-engine'];
    const plain = (object) => Object.setPrototypeOf(object, Object.prototype);
    const hidden = (object, name, value) => Object.defineProperty(object, name, { value, enumerable: false });
    // `levels` objects, each but the innermost holding the next.
    const nested = (levels) => {
        let value = { end: true };
        for (let i = 1; i < levels; i += 1) {
            value = { next: value };
        }
        return value;
    };
    const shared = { a: 1 };
    const kept = [
        ['a proxy of an array', { zones: new Proxy([{ gain: 1 }, { gain: 2 }], {}) }],
        ['a proxy of an empty array and of a sparse one', { none: new Proxy([], {}), holes: new Proxy([1, , 3], {}) }],
        ['proxies of proxies of arrays and objects', { rows: new Proxy(new Proxy([new Proxy({ a: [new Proxy([1], {})] }, {})], {}), {}) }],
        ['a proxy whose traps answer', {
            scaled: new Proxy({ low: 1, mid: 2 }, { get: (target, key) => (typeof target[key] === 'number' ? target[key] * 10 : target[key]) }),
            filtered: new Proxy({ kept: 1, dropped: 2 }, { ownKeys: () => ['kept'] }),
            list: new Proxy([1, 2, 3], { get: (target, key) => (key === 'length' ? 2 : target[key]) }),
        }],
        ['a proxy as the whole configuration', new Proxy({ a: 1, list: new Proxy([true], {}) }, {})],
        ['Number, Boolean and String objects of Object.prototype', {
            number: plain(new Number(5)), yes: plain(new Boolean(true)), no: plain(new Boolean(false)), text: plain(new String('abc')),
            list: [plain(new Number(1)), plain(new Boolean(false)), plain(new String(''))],
        }],
        ['boxed values of Object.prototype with their own conversions', {
            number: hidden(plain(new Number(5)), 'valueOf', () => 7),
            text: hidden(plain(new String('abc')), 'toString', () => 'own'),
            flag: hidden(plain(new Boolean(false)), 'valueOf', () => true),
        }],
        ['a Date and a Map of Object.prototype', { date: plain(new Date(0)), map: plain(new Map([[1, 2]])) }],
        ['getters', { get computed() { return { deep: [1, 2] }; }, list: Object.defineProperty([0], '0', { get: () => 'got', enumerable: true }) }],
        ['members that are not enumerable or have symbol keys', hidden({ [Symbol('s')]: 1, shown: 1 }, 'hidden', 2)],
        ['members left out, and null in arrays', { u: undefined, f() {}, s: Symbol('x'), list: [undefined, () => 1, Symbol('y'), null] }],
        ['sparse arrays and arrays with members of their own', { holes: [, 1, , ], extra: Object.assign([1, 2], { name: 'left out' }) }],
        ['numbers', { zero: -0, nan: NaN, inf: Infinity, ninf: -Infinity, tiny: 5e-324, big: 1e21, sum: 0.1 + 0.2, small: -1.5e-7, max: Number.MAX_VALUE }],
        ['keys in the order of the engine', { b: 1, 10: 'ten', 2: 'two', a: 2, '-1': 'minus', '01': 'lead', [2 ** 32]: 'big' }],
        ['texts', { '\u2028': 'separators \u2028 \u2029', lone: '\ud800 \udfff', emoji: '\ud83d\ude00', control: '\u0000\u001f\u007f "\\' }],
        ['objects without a prototype', Object.assign(Object.create(null), { a: [Object.create(null)] })],
        ['a member named __proto__', JSON.parse('{"__proto__": {"x": 1}, "y": 2}')],
        ['an arguments object and an array-like object', { args: (function () { return arguments; })(1, 'two'), like: { length: 2, 0: 'a', 1: 'b' } }],
        ['the same object twice', { one: shared, two: [shared, new Proxy(shared, {})] }],
        ['256 levels', nested(256)],
        ['256 levels through proxies of arrays', new Proxy({ list: new Proxy([nested(254)], {}) }, {})],
    ];
    for (const [what, configuration] of kept) {
        const text = JSON.stringify(configuration);
        assert.strictEqual(await hub.writeMixerEngineConfig(configuration), 'success', what);
        assert.strictEqual(stored(), text, what);
    }

    const before = stored();
    const revocable = Proxy.revocable({}, {});
    revocable.revoke();
    const loop = { list: [] };
    loop.list.push(new Proxy(loop, {}));
    const refused = [
        // JSON.stringify writes no object.
        ['a proxy of an array as the whole configuration', new Proxy([1, 2], {}), /JSON object\.$/],
        ['a Number object of Object.prototype as the whole configuration', plain(new Number(1)), /JSON object\.$/],
        ['a String object of Object.prototype as the whole configuration', plain(new String('{}')), /JSON object\.$/],
        // JSON.stringify throws.
        ['a BigInt object of Object.prototype', { big: plain(Object(1n)) }, /BigInt/],
        ['a Number object without a prototype', { number: Object.setPrototypeOf(new Number(1), null) }, /./],
        ['a revoked proxy', { gone: revocable.proxy }, /revoked/],
        ['a proxy of a Date', { when: new Proxy(new Date(0), {}) }, /JSON object of JSON data/],
        ['a value that holds itself through a proxy', loop, /circular/],
        // Refused as the values they stand for are.
        ['a proxy of a Map', { map: new Proxy(new Map(), {}) }, /the value at map is an object that is no plain object/],
        ['a proxy of an instance of a class', { settings: new Proxy(new (class Settings {})(), {}) }, /the value at settings is an object/],
        ['a Date in a proxy of an array', { list: new Proxy([new Date(0)], {}) }, /the value at list\[0\] is a Date/],
        ['a BigInt in a proxy of an array', { list: new Proxy([1, 2n], {}) }, /the value at list\[1\] is a BigInt/],
        ['257 levels', nested(257), /nested at most 256 levels/],
        ['257 levels through proxies of arrays', { list: new Proxy([nested(255)], {}) }, /nested at most 256 levels/],
        // 9 Mi elements (none there: each is written null) take more than 16 MiB.
        ['a proxy of an array whose length passes the bound', { data: new Proxy([], { get: (target, key) => (key === 'length' ? 9 * 1024 * 1024 : target[key]) }) }, /16 MiB/],
    ];
    for (const [what, value, message] of refused) {
        assert.throws(() => hub.writeMixerEngineConfig(value), (error) => {
            assert.ok(error instanceof TypeError, `${what}: ${error}`);
            assert.match(error.message, message, what);
            return true;
        }, what);
    }
    assert.strictEqual(stored(), before, 'nothing was written');
});

test('mixer engine: the 16 MiB bound counts the bytes of the text as JSON.stringify writes it', async (t) => {
    const { byType } = await openDevices(t, ['qmx-hub']);
    const hub = byType.QMX;
    const limit = 16 * 1024 * 1024;
    const cases = [
        // [what, configuration, whether it passes the bound]
        ['a text of exactly the bound', { t: 'x'.repeat(limit - 8) }, false],
        ['a text one byte beyond', { t: 'x'.repeat(limit - 7) }, true],
        ['two-byte characters to exactly the bound', { t: '\u00e9'.repeat((limit - 8) / 2) }, false],
        ['two-byte characters one byte beyond', { t: `${'\u00e9'.repeat((limit - 8) / 2)}x` }, true],
        ['escapes one byte beyond', { t: `${'\n'.repeat((limit - 8) / 2)}x` }, true],
        ['numbers whose count fits but whose digits do not', { data: new Array(720000).fill(-1.2345678901234567e-100) }, true],
    ];
    for (const [what, configuration, beyond] of cases) {
        assert.strictEqual(Buffer.byteLength(JSON.stringify(configuration)) > limit, beyond, what);
        if (beyond) {
            assert.throws(() => hub.writeMixerEngineConfig(configuration), (error) => error instanceof TypeError && /16 MiB/.test(error.message), what);
        } else {
            // Converted: the mock document that would hold it is too large, which the write says.
            await assert.rejects(hub.writeMixerEngineConfig(configuration), (error) => error.code === 407, what);
        }
    }
});

// The conversion checks the value in one walk and lets JSON.stringify write it: about twice what
// JSON.stringify alone takes for small containers (bench/mixer_text.js measures it), where a
// conversion member by member through Node-API takes 8 to 10 times as long. The bound keeps clear of both, since a busy machine
// (other tests beside this one) slows the call's copy of the text and its collections of garbage
// more than it slows JSON.stringify alone.
test('mixer engine: a hub without a configuration reads ""', async (t) => {
    const { byType, file } = await openDevices(t, ['qmx-hub']);
    const hub = byType.QMX;
    for (const [what, value] of [['no member', undefined], ['an empty text', ''], ['a number', 5], ['an object', { a: 1 }]]) {
        const document = readDocument(file('qmx-hub'));
        if (value === undefined) {
            delete document.state['mixer-engine'];
        } else {
            document.state['mixer-engine'] = value;
        }
        fs.writeFileSync(`${file('qmx-hub')}.part`, JSON.stringify(document, null, 2));
        fs.renameSync(`${file('qmx-hub')}.part`, file('qmx-hub'));
        assert.strictEqual(await hub.readMixerEngineConfig(), '', what);
    }
    // Once written, it reads back.
    assert.strictEqual(await hub.writeMixerEngineConfig({ nonPCVolumeLevel: 3 }), 'success');
    assert.deepStrictEqual(await hub.readMixerEngineConfig(), { nonPCVolumeLevel: 3 });
});

test('resetAudioSettings resolves with one result per property in name order', async (t) => {
    const { byType } = await openDevices(t, ['kbr5']);
    const results = await byType.kbr5.resetAudioSettings();
    assert.ok(Array.isArray(results) && results.length > 0);
    const names = results.map((entry) => entry.name);
    assert.deepStrictEqual(names, [...names].sort());
    for (const entry of results) {
        assert.deepStrictEqual(Object.keys(entry).sort(), ['code', 'message', 'name', 'success', 'value']);
        assert.strictEqual(entry.success, entry.code === 200);
    }
    // What was written reads back.
    const written = results.filter((entry) => entry.success);
    assert.ok(written.length > 0);
    for (const entry of written) {
        assert.strictEqual((await byType.kbr5.get(entry.name)).number, entry.value, entry.name);
    }
});

test('getHardware of a room system hub lists the hub, its bars and its pod with their ports', async (t) => {
    // A hub whose firmware answers its serial number, so that it has an id.
    const directory = tempDirectory(t);
    const text = fs.readFileSync(path.join(bundled, 'qmx-hub.json'), 'utf8').split('0.4.11952212').join('0.5.11952212');
    fs.writeFileSync(path.join(directory, 'qmx-hub.json'), text);
    const manager = new zelkor.WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    await manager.addMockDirectory(directory);
    await waitFor(() => manager.getDevices().length === 1, 20000, 'the hub');
    const hub = manager.getDevices()[0];
    assert.strictEqual(hub.getDeviceType(), 'QMX');
    const entry = (type, serial, port) => ({
        hardwareIdentifier: serial,
        hardwareIdentifierType: 'serialNumber',
        hardwareType: type,
        deviceId: 0,
        model: type,
        serialNumber: serial,
        ...(port === undefined ? {} : { portNumber: port }),
    });
    const expected = [entry('QMX_SystemHub', 'MK104K07A123459')];
    for (const component of JSON.parse(text).hardwareComponents.slice(1)) {
        expected.push(entry(component.model, component.serialNumber, component.portNumber));
    }
    assert.deepStrictEqual(hub.getHardware(), expected);
    assert.strictEqual(hub.getDeviceId(), 'MK104K07A123459');
    assert.strictEqual(hub.getSystemUsbSpeed(), Number(JSON.parse(text).state.usbSpeed));
    assert.strictEqual(typeof hub.isUsbConnected(), 'boolean');
});
