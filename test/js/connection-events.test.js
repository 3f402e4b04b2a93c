'use strict';
// The connection events of served devices whose reads fail in their first second: a device is
// announced "disconnected" once, when it goes, and nothing is said of its parts (a kbr7's bar, a
// QMX hub's bars and pod) that nobody removed.

const test = require('node:test');
const assert = require('node:assert');
const zelkor = require('../../index.js');
const { waitFor, startMockServer, reasonText } = require('./helpers.js');

const { WrappedZelkorDeviceManager: Manager } = zelkor;
const served = ['kbr5.json', 'kbr7.json', 'qmx-hub.json', 'rk47.json'];

// A manager on a session of the mock server serving the four bundled documents, once all are
// listed; `events(type)` gives the connection events of that device so far, as "name payload".
async function servedDevices(t, server) {
    const manager = new Manager();
    manager.on('device-list-change', () => {});
    manager.initialize({});
    t.after(() => manager.cleanUp());
    assert.strictEqual(await manager.addMockServerSession(server.session), null);
    await waitFor(() => manager.getDevices().length === served.length, 20000, 'the served devices');
    const byType = {};
    const log = new Map();
    for (const device of manager.getDevices()) {
        byType[device.getDeviceType()] = device;
        log.set(device, []);
        for (const name of ['connected', 'disconnected', 'resetting', 'reconnected']) {
            device.connection().on(name, (payload) => log.get(device).push(`${name} ${payload}`));
        }
    }
    assert.deepStrictEqual(Object.keys(byType).sort(), ['QMX', 'kbr5', 'kbr7', 'rk47']);
    return { manager, byType, events: (type) => log.get(byType[type]) };
}

const listed = (manager, device) => manager.getDevices().includes(device);

test('devices that leave before their first status poll are announced gone once, and back once', async (t) => {
    const server = await startMockServer(t, served);
    const { manager, byType, events } = await servedDevices(t, server);
    const { kbr7, QMX: hub } = byType;
    const ids = { kbr7: kbr7.getDeviceId(), QMX: hub.getDeviceId() };

    // Their reads fail from now on, their first status poll included, until they are given up.
    assert.strictEqual(await server.command('remove kbr7'), 'removed kbr7');
    assert.strictEqual(await server.command('remove qmx-hub'), 'removed qmx-hub');
    // A request meanwhile says what failed: the server's refusal, or, once the device has left,
    // that it has no connection.
    for (const request of [() => kbr7.get('speaker_bass_level'), () => kbr7.set('speaker_bass_level', 3)]) {
        await assert.rejects(request(), (reason) => {
            assert.match(reasonText(reason), /did not select the device \{.*DeviceIdNotFound|no active connection/);
            return true;
        });
    }
    for (const type of ['kbr7', 'QMX']) {
        await waitFor(() => !listed(manager, byType[type]) && events(type).length > 0, 20000, `${type} to leave`);
    }
    assert.strictEqual(await server.command('restore kbr7'), 'restored kbr7');
    assert.strictEqual(await server.command('restore qmx-hub'), 'restored qmx-hub');
    for (const type of ['kbr7', 'QMX']) {
        await waitFor(() => listed(manager, byType[type]) && events(type).length > 1, 20000, `${type} to return`);
        assert.deepStrictEqual(events(type), [`disconnected ${ids[type]}`, `connected ${ids[type]}`], type);
    }
    assert.deepStrictEqual(events('kbr5'), []);
    assert.deepStrictEqual(events('rk47'), []);
    assert.strictEqual((await kbr7.get('serial_number')).string, ids.kbr7);
});

test('a server that dies right after listing gives each device one "disconnected"', async (t) => {
    const server = await startMockServer(t, served);
    const { manager, byType, events } = await servedDevices(t, server);
    const ids = Object.fromEntries(Object.entries(byType).map(([type, device]) => [type, device.getDeviceId()]));

    assert.strictEqual(await server.command('die'), 'died');
    await waitFor(() => manager.getDevices().length === 0, 20000, 'the devices to leave');
    for (const type of Object.keys(byType)) {
        await waitFor(() => events(type).length > 0, 5000, `the event of ${type}`);
    }
    for (const [type, device] of Object.entries(byType)) {
        assert.strictEqual(device.isConnected(), false, type);
        assert.deepStrictEqual(events(type), [`disconnected ${ids[type]}`], type);
    }
});

// A restart of a kbr7 that has it (firmware 1.2.0) is answered once the bar is back and takes
// requests: a set asked on the answer is taken, and a restart asked on the answer, or on the
// "reconnected" of the one before, is one of its own, answered for itself. In a folder and on the
// mock server program.
test('a restart is answered once its bar is back, and one asked at that moment is its own', async (t) => {
    const { openBundledPair } = require('./helpers.js');
    const pair = await openBundledPair(t, ['kbr7'], (name, document) => {
        document.state.firmwareVersion = '1.2.0';
    });
    await Promise.all(Object.entries({ folder: pair.folder.kbr7, served: pair.served.kbr7 }).map(async ([source, bar]) => {
        const events = [];
        for (const name of ['connected', 'disconnected', 'resetting', 'reconnected']) {
            bar.connection().on(name, () => events.push(name));
        }
        // Asked on the answer of the one before.
        assert.strictEqual(await bar.set('devadmin_reset', 'soft'), 'success', source);
        assert.strictEqual(bar.isUpdatingFirmware(), false, source);
        assert.strictEqual(await bar.set('speaker_bass_level', 3), 'success', source);
        // Asked on the "reconnected" of the one before, from its listener (the first restart's
        // own has been heard by then).
        await waitFor(() => events.includes('reconnected'), 20000, `${source}: the first return`);
        const second = new Promise((resolve) => {
            bar.connection().once('reconnected', () => {
                resolve(bar.set('devadmin_reset', 'soft').then((value) => value, (error) => reasonText(error)));
            });
        });
        assert.strictEqual(await bar.set('devadmin_reset', 'soft'), 'success', source);
        assert.strictEqual(await second, 'success', source);
        await waitFor(() => events.filter((e) => e === 'reconnected').length === 3, 20000, `${source}: three returns`);
        assert.deepStrictEqual(events.filter((e) => e !== 'resetting'), ['reconnected', 'reconnected', 'reconnected'], source);
        assert.strictEqual(bar.isUpdatingFirmware(), false, source);
    }));
});
