'use strict';
// The device manager object: its lifecycle, its answers without a native manager, the returned
// TypeErrors, the device-object cache and the "device-list-change" event.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zelkor = require('../../index.js');
const {
    tempDirectory, hubDocument, writeDocument, waitFor, runScript, startMockServer, copyBundled,
} = require('./helpers.js');

const { WrappedZelkorDeviceManager: Manager } = zelkor;

// A manager watching mock files only, with the events it delivered.
function fileManager(t) {
    const manager = new Manager();
    const events = [];
    manager.on('device-list-change', (devices) => events.push(devices));
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    return { manager, events };
}

test('without a native manager every method answers null or an empty list', () => {
    const manager = new Manager();
    const check = () => {
        assert.deepStrictEqual(manager.getDevices(), []);
        assert.strictEqual(manager.getDefaultDevice(), null);
        assert.strictEqual(manager.getDevice('any'), null);
        assert.strictEqual(manager.getDevice(42), null);
        assert.strictEqual(manager.addMockDirectory('/tmp'), null);
        assert.strictEqual(manager.removeMockDirectory('/tmp'), null);
        assert.strictEqual(manager.addMockServerSession('/tmp/session.json'), null);
        assert.strictEqual(manager.cleanUp(), null);
    };
    check();
    assert.strictEqual(manager.initialize({}), null);
    assert.strictEqual(manager.cleanUp(), null);
    check();
});

test('wrong arguments give returned TypeErrors with their texts', async (t) => {
    const manager = new Manager();
    manager.initialize({});
    t.after(() => manager.cleanUp());
    const cases = [
        [() => manager.getDevice(42), 'GetDevice requires a device identifier to be passed as a string.'],
        [() => manager.getDevice(), 'GetDevice requires a device identifier to be passed as a string.'],
        [() => manager.addMockDirectory(7), 'AddMockDirectory requires a string path.'],
        [() => manager.removeMockDirectory({}), 'RemoveMockDirectory requires a string path.'],
        [() => manager.addMockServerSession(5), 'AddMockServerSession requires a path to a config file or a config object.'],
        [() => manager.addMockServerSession({ address: '127.0.0.1', port: 1 }), 'AddMockServerSession address,  port, and session properties.'],
    ];
    for (const [call, message] of cases) {
        const result = call();
        assert.ok(result instanceof TypeError, `returned, not thrown: ${message}`);
        assert.strictEqual(result.message, message);
    }
});

// A manager class whose instances see `applyEmit` before the native constructor runs.
function managerWith(applyEmit) {
    class Custom extends Manager {}
    Custom.prototype.applyEmit = applyEmit;
    return new Custom();
}

test('without a callable applyEmit the manager cannot start', () => {
    // Not an object at all: the constructor cannot keep it.
    class Plain extends Manager {}
    Plain.prototype.applyEmit = 42;
    assert.throws(() => new Plain());
    // An object that is not a function: initialize throws and starts nothing.
    const manager = managerWith({});
    assert.throws(() => manager.initialize({}));
    assert.deepStrictEqual(manager.getDevices(), []);
    assert.strictEqual(manager.cleanUp(), null);
});

test('initialize with an empty object watches nothing; a second initialize changes nothing', async (t) => {
    const directory = tempDirectory(t);
    writeDocument(directory, 'hub.json', hubDocument('HUB0001'));
    const manager = new Manager();
    manager.initialize({});
    t.after(() => manager.cleanUp());
    assert.strictEqual(manager.initialize(), null);
    assert.strictEqual(await manager.addMockDirectory(directory), null);
    // The file monitor would have reported the hub within a second.
    await new Promise((resolve) => setTimeout(resolve, 1500));
    assert.deepStrictEqual(manager.getDevices(), []);
});

test('devices come and go as files; a device keeps its object', async (t) => {
    const directory = tempDirectory(t);
    const { manager, events } = fileManager(t);
    assert.strictEqual(await manager.addMockDirectory(directory), null);

    const file = writeDocument(directory, 'hub.json', hubDocument('HUBa0001'));
    await waitFor(() => events.some((list) => list.length === 1), 15000, 'the arrival');
    const [device] = manager.getDevices();
    assert.ok(device instanceof zelkor.WrappedZelkorDevice);
    assert.strictEqual(events.find((list) => list.length === 1)[0], device);
    assert.strictEqual(device.isConnected(), true);
    assert.strictEqual(device.getDeviceType(), 'QMX');
    const id = device.getDeviceId();
    assert.strictEqual(manager.getDevice(id), device);
    if (id.toUpperCase() !== id) {
        assert.strictEqual(manager.getDevice(id.toUpperCase()), null);
    }
    assert.strictEqual(manager.getDefaultDevice(), device);

    const before = events.length;
    fs.rmSync(file);
    await waitFor(() => events.length > before && events[events.length - 1].length === 0, 15000, 'the removal');
    assert.deepStrictEqual(manager.getDevices(), []);
    assert.strictEqual(manager.getDevice(id), device);
    assert.strictEqual(device.isConnected(), false);

    writeDocument(directory, 'hub.json', hubDocument('HUBa0001'));
    await waitFor(() => manager.getDevices().length === 1, 15000, 'the return');
    assert.strictEqual(manager.getDevices()[0], device);
    assert.strictEqual(device.isConnected(), true);
});

// The same objects in the same order (deepStrictEqual would take two device objects alike).
function assertSameObjects(actual, expected) {
    assert.strictEqual(actual.length, expected.length);
    expected.forEach((object, i) => assert.strictEqual(actual[i], object, `element ${i}`));
}

test('devices keep their places and objects as they leave and come back; each list is a new array', async (t) => {
    const directory = tempDirectory(t);
    const { manager, events } = fileManager(t);
    await manager.addMockDirectory(directory);
    const serials = ['HUBo0001', 'HUBo0002', 'HUBo0003'];
    for (const [i, serial] of serials.entries()) {
        writeDocument(directory, `${serial}.json`, hubDocument(serial));
        await waitFor(() => manager.getDevices().length === i + 1, 15000, `device ${serial}`);
    }
    const [a, b, c] = manager.getDevices();
    assert.strictEqual(new Set([a, b, c]).size, 3);

    // What the caller does with its array changes nothing that is answered later.
    const answered = manager.getDevices();
    assert.notStrictEqual(answered, manager.getDevices());
    answered.length = 0;
    answered.push('spoiled');
    assertSameObjects(manager.getDevices(), [a, b, c]);

    // The middle one leaves and comes back: same object, same place.
    const id = b.getDeviceId();
    const before = events.length;
    fs.rmSync(path.join(directory, `${serials[1]}.json`));
    await waitFor(() => events.length > before && events[events.length - 1].length === 2, 15000, 'the removal');
    assertSameObjects(events[events.length - 1], [a, c]);
    assertSameObjects(manager.getDevices(), [a, c]);
    assert.strictEqual(manager.getDevice(id), b);

    writeDocument(directory, `${serials[1]}.json`, hubDocument(serials[1]));
    await waitFor(() => manager.getDevices().length === 3, 15000, 'the return');
    assertSameObjects(manager.getDevices(), [a, b, c]);
    assert.strictEqual(manager.getDefaultDevice(), a);
});

// The ids of every list a manager delivers, from its start.
function listedIds(manager) {
    const lists = [];
    manager.on('device-list-change', (devices) => lists.push(devices.map((device) => device.getDeviceId())));
    return lists;
}

// No delivered list is the one delivered before it, the first included (before it, none).
function assertEveryListNew(lists) {
    lists.forEach((list, i) => assert.notDeepStrictEqual(list, i === 0 ? [] : lists[i - 1], `list ${i} of ${JSON.stringify(lists)}`));
}

// Documents that go at once (a folder of them moved away) leave in one rescan, which is one list
// change however their removals interleave; documents removed one after the other may leave in
// one rescan or in several, and no list change repeats the list before it.
test('documents that go together give one list change; no list change repeats the one before', async (t) => {
    const directory = tempDirectory(t);
    const manager = new Manager();
    const lists = listedIds(manager);
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    writeDocument(directory, 'stays.json', hubDocument('HUBSTAYS01'));
    await manager.addMockDirectory(directory);
    const kbr5 = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'mock-devices', 'kbr5.json'), 'utf8'));
    const group = path.join(directory, 'group');
    const write = () => {
        fs.mkdirSync(group);
        return [0, 1, 2, 3, 4, 5].map((i) => writeDocument(group, `kbr5-${i}.json`, { ...kbr5, serialNumber: `MKGOES00000${i}` }));
    };
    for (let round = 0; round < 4; round += 1) {
        const files = write();
        await waitFor(() => lists.length > 0 && lists[lists.length - 1].length === 7, 15000, 'the devices');
        const before = lists.length;
        if (round % 2 === 0) {
            fs.renameSync(group, path.join(tempDirectory(t), 'group'));
        } else {
            files.forEach((file) => fs.rmSync(file));
            fs.rmdirSync(group);
        }
        await waitFor(() => manager.getDevices().length === 1, 15000, 'the documents to leave');
        // A document written after them: its list change comes after theirs.
        writeDocument(directory, 'after.json', hubDocument('HUBAFTER01'));
        await waitFor(() => lists[lists.length - 1].length === 2, 15000, 'the list change of the later document');
        const after = lists.slice(before);
        if (round % 2 === 0) {
            assert.deepStrictEqual(after, [['HUBSTAYS01'], ['HUBSTAYS01', 'HUBAFTER01']]);
        }
        assertEveryListNew(lists);
        fs.rmSync(path.join(directory, 'after.json'));
        await waitFor(() => lists[lists.length - 1].length === 1, 15000, 'the later document to leave');
    }
});

// The devices of a mock server that stops answering leave together, in one list change.
test('the devices of a server that dies leave in one list change and come back in one', async (t) => {
    const server = await startMockServer(t, ['kbr5.json', 'kbr7.json', 'qmx-hub.json', 'rk47.json']);
    const manager = new Manager();
    const lists = listedIds(manager);
    manager.initialize({});
    t.after(() => manager.cleanUp());
    await manager.addMockServerSession(server.session);
    await waitFor(() => lists.length > 0 && lists[lists.length - 1].length === 4, 20000, 'the served devices');
    const before = lists.length;
    const ids = lists[before - 1];

    assert.strictEqual(await server.command('die'), 'died');
    await waitFor(() => manager.getDevices().length === 0, 20000, 'the devices to leave');
    assert.strictEqual(await server.command('revive'), 'revived');
    await waitFor(() => lists[lists.length - 1].length === 4, 20000, 'the devices to return');
    assert.deepStrictEqual(lists.slice(before), [[], ids]);
    assertEveryListNew(lists);
});

// A device object stands for one product all its life: a document of another product with the
// id of a device that has gone makes a new object, and the gone one stays what it was.
test('a device object never changes its product; another product under a gone id is a new object', async (t) => {
    const directory = copyBundled(t, ['kbr7']);
    const document = JSON.parse(fs.readFileSync(path.join(directory, 'kbr7.json'), 'utf8'));
    const manager = new Manager();
    const lists = listedIds(manager);
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    await manager.addMockDirectory(directory);
    await waitFor(() => manager.getDevices().length === 1, 15000, 'the kbr7');
    const [kbr7] = manager.getDevices();
    const id = kbr7.getDeviceId();
    assert.strictEqual(kbr7.getDeviceType(), 'kbr7');

    fs.rmSync(path.join(directory, 'kbr7.json'));
    await waitFor(() => manager.getDevices().length === 0, 15000, 'the kbr7 to leave');
    const kbr5 = JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'mock-devices', 'kbr5.json'), 'utf8'));
    kbr5.serialNumber = document.serialNumber;
    kbr5.state.serialNumber = document.serialNumber;
    writeDocument(directory, 'kbr5.json', kbr5);
    await waitFor(() => manager.getDevices().length === 1, 15000, 'the kbr5');
    const [device] = manager.getDevices();
    assert.notStrictEqual(device, kbr7);
    assert.strictEqual(device.getDeviceId(), id);
    assert.strictEqual(device.getDeviceType(), 'kbr5');
    assert.strictEqual(kbr7.getDeviceType(), 'kbr7');
    assert.strictEqual(kbr7.isConnected(), false);
    assert.strictEqual(manager.getDevice(id), device);
    await waitFor(() => lists[lists.length - 1].length === 1, 15000, 'the list change of the kbr5');
    assertEveryListNew(lists);
});

test('cleanUp ends delivery; initialize again makes new objects', async (t) => {
    const directory = tempDirectory(t);
    writeDocument(directory, 'hub.json', hubDocument('HUBb0001'));
    const manager = new Manager();
    const events = [];
    manager.on('device-list-change', (devices) => events.push(devices));
    manager.initialize({ shouldMonitorFile: true });
    await manager.addMockDirectory(directory);
    await waitFor(() => manager.getDevices().length === 1, 15000, 'the first device');
    const first = manager.getDevices()[0];

    // A second file arrives while cleanUp runs: its notice never reaches applyEmit.
    writeDocument(directory, 'hub2.json', hubDocument('HUBb0002'));
    manager.cleanUp();
    const delivered = events.length;
    assert.deepStrictEqual(manager.getDevices(), []);
    assert.throws(() => first.getDeviceId(), Error);

    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    await manager.addMockDirectory(directory);
    await waitFor(() => manager.getDevices().length === 2, 15000, 'both devices');
    for (const device of manager.getDevices()) {
        assert.notStrictEqual(device, first);
    }
    assert.ok(events.length >= delivered);
});

test('applyEmit is called with this undefined; a throwing one spoils no later event', async (t) => {
    const directory = tempDirectory(t);
    const receivers = [];
    const seen = [];
    let calls = 0;
    const manager = managerWith(function applyEmit(object, name, payload) {
        'use strict';
        receivers.push(this);
        seen.push([object, name, Array.isArray(payload)]);
        calls += 1;
        if (calls === 1) {
            throw new Error('listener failure');
        }
    });
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    await manager.addMockDirectory(directory);
    writeDocument(directory, 'a.json', hubDocument('HUBc0001'));
    await waitFor(() => calls >= 1, 15000, 'the first event');
    writeDocument(directory, 'b.json', hubDocument('HUBc0002'));
    await waitFor(() => calls >= 2, 15000, 'the second event');
    assert.ok(receivers.every((receiver) => receiver === undefined));
    assert.ok(seen.every(([object, name, isArray]) => object === manager && name === 'device-list-change' && isArray));
    assert.strictEqual(manager.getDevices().length, 2);
});

test('a session file whose port is a number is reported and resolves with null', async (t) => {
    const directory = tempDirectory(t);
    const session = path.join(directory, 'session.json');
    fs.writeFileSync(session, JSON.stringify({ address: '127.0.0.1', port: 5000, session: '{00000000-0000-0000-0000-000000000000}' }));
    const script = `
        const { WrappedZelkorDeviceManager } = require(${JSON.stringify(path.join(__dirname, '..', '..', 'index.js'))});
        const manager = new WrappedZelkorDeviceManager();
        manager.initialize({});
        manager.addMockServerSession(${JSON.stringify(session)}).then((value) => {
            console.log('resolved ' + value);
            manager.cleanUp();
        });`;
    const { spawnSync } = require('child_process');
    const child = spawnSync(process.execPath, ['-e', script], { encoding: 'utf8', timeout: 60000 });
    assert.strictEqual(child.status, 0, child.stderr);
    assert.match(child.stdout, /Failed to parse config file\. .*type must be string, but is number/);
    assert.match(child.stdout, /resolved null/);
});

test('a session file that is no small regular file, or is nested too deep, is refused at once', async (t) => {
    const directory = tempDirectory(t);
    const fifo = path.join(directory, 'session.fifo');
    require('child_process').execFileSync('mkfifo', [fifo]);
    const large = path.join(directory, 'large.json');
    fs.writeFileSync(large, JSON.stringify({ address: '127.0.0.1', port: '1', session: 'x'.repeat(1 << 20) }));
    const deep = path.join(directory, 'deep.json');
    const depth = 30000;
    fs.writeFileSync(deep, `{"address": ${'['.repeat(depth)}${']'.repeat(depth)}, "port": "1", "session": "x"}`);
    const cases = [
        { file: fifo, reason: /not a regular file/ },
        { file: '/dev/zero', reason: /not a regular file/ },
        { file: large, reason: /larger than 65536 bytes/ },
        { file: deep, reason: /nested deeper than 256 levels/ },
    ];
    const script = `
        const { WrappedZelkorDeviceManager } = require(${JSON.stringify(path.join(__dirname, '..', '..', 'index.js'))});
        const manager = new WrappedZelkorDeviceManager();
        manager.initialize({});
        (async () => {
            for (const file of ${JSON.stringify(cases.map((c) => c.file))}) {
                console.log('resolved ' + await manager.addMockServerSession(file));
            }
        })().finally(() => manager.cleanUp());`;
    const { code, signal, stdout, stderr } = await runScript(script, { timeoutMs: 20000 });
    assert.strictEqual(signal, null, stderr.slice(-2000));
    assert.strictEqual(code, 0, stderr.slice(-2000));
    const failures = stdout.split('\n').filter((line) => line.startsWith('Failed to parse config file.'));
    assert.strictEqual(failures.length, cases.length, stdout);
    cases.forEach(({ reason }, i) => assert.match(failures[i], reason));
    assert.strictEqual(stdout.split('\n').filter((line) => line === 'resolved null').length, cases.length);
});
