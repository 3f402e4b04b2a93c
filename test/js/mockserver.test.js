'use strict';
// The manager's mock-server path against the project's mock server program, started as a child
// process over a folder of mock device documents: its devices appear, and a device the server
// removes and restores leaves and rejoins the list as the same object, with its "disconnected"
// and "connected" events.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zelkor = require('../../index.js');
const { spawn } = require('child_process');
const {
    waitFor, startMockServer, serveDevices, copyBundled, hubDocument, writeDocument, watchListChanges, connectionEvents,
} = require('./helpers.js');

const { WrappedZelkorDeviceManager: Manager } = zelkor;
const root = path.join(__dirname, '..', '..');
const bundled = path.join(root, 'mock-devices');

// Starts the mock server on a copy of the bundled documents, with the number of documents it
// serves and a promise of its exit code.
async function startServer(t) {
    const names = fs.readdirSync(bundled).filter((n) => n.endsWith('.json'));
    const server = await startMockServer(t, names);
    const exited = new Promise((resolve) => {
        if (server.child.exitCode !== null) {
            resolve(server.child.exitCode);
        } else {
            server.child.on('exit', (code) => resolve(code));
        }
    });
    return { ...server, exited, expected: names.length };
}

test('a mock-server session lists the served devices and follows removals and restorations', async (t) => {
    const server = await startServer(t);
    assert.strictEqual(server.session.address, '127.0.0.1');
    assert.strictEqual(typeof server.session.port, 'string');
    const sessionFile = path.join(server.folder, 'session.txt');
    fs.writeFileSync(sessionFile, JSON.stringify(server.session));

    const manager = new Manager();
    const lists = [];
    manager.on('device-list-change', (devices) => lists.push(devices));
    manager.initialize({});
    t.after(() => manager.cleanUp());
    assert.strictEqual(await manager.addMockServerSession(sessionFile), null);
    await waitFor(() => manager.getDevices().length === server.expected, 20000, 'the served devices');
    const devices = manager.getDevices();
    const types = devices.map((d) => d.getDeviceType()).sort();
    assert.strictEqual(new Set(devices.map((d) => d.getDeviceId())).size, server.expected);
    assert.ok(types.length === server.expected && types.every((type) => typeof type === 'string'), types.join());

    // The bundled kbr7 leaves the session ...
    const kbr7 = JSON.parse(fs.readFileSync(path.join(server.folder, 'kbr7.json'), 'utf8'));
    const before = manager.getDevices();
    const connection = new Map(before.map((d) => [d, []]));
    for (const device of before) {
        device.connection().on('connected', (id) => connection.get(device).push(['connected', id]));
        device.connection().on('disconnected', (id) => connection.get(device).push(['disconnected', id]));
    }
    assert.strictEqual(await server.command('remove kbr7.json'), 'removed kbr7.json');
    await waitFor(() => manager.getDevices().length === server.expected - 1, 20000, 'the removal');
    const remaining = new Set(manager.getDevices());
    const gone = before.filter((d) => !remaining.has(d));
    assert.strictEqual(gone.length, 1);
    const [removed] = gone;
    assert.strictEqual(removed.isConnected(), false);
    assert.strictEqual(manager.getDevice(removed.getDeviceId()), removed);
    await waitFor(() => lists.some((list) => list.length === server.expected - 1 && !list.includes(removed)),
        5000, 'a list change without the device');
    assert.strictEqual(removed.getFirmwareBuildType(), kbr7.buildType);
    const id = removed.getDeviceId();
    await waitFor(() => connection.get(removed).some(([name, at]) => name === 'disconnected' && at === id), 5000,
        'the disconnected event');
    // (Its components, a kbr7's bars, may be announced as well.)
    assert.ok(connection.get(removed).every(([name]) => name === 'disconnected'), JSON.stringify(connection.get(removed)));
    const disconnections = connection.get(removed).length;

    // ... and returns as the same object.
    assert.strictEqual(await server.command('restore kbr7'), 'restored kbr7');
    await waitFor(() => manager.getDevices().length === server.expected, 20000, 'the restoration');
    assert.ok(manager.getDevices().includes(removed));
    assert.strictEqual(removed.isConnected(), true);
    await waitFor(() => lists.length > 0 && lists[lists.length - 1].includes(removed), 5000, 'a list change with the device');
    await waitFor(() => connection.get(removed).slice(disconnections).some(([name, at]) => name === 'connected' && at === id),
        5000, 'the connected event');
    assert.ok(connection.get(removed).slice(disconnections).every(([name]) => name === 'connected'),
        JSON.stringify(connection.get(removed)));
    assert.strictEqual(removed.getDeviceId(), id);
    // The other devices saw nothing.
    assert.ok(before.filter((d) => d !== removed).every((d) => connection.get(d).length === 0));

    manager.cleanUp();
    server.child.stdin.end();
    assert.strictEqual(await server.exited, 0);
});

// One manager watches a folder and opens a session that serves the same device: the session adds
// a source to the listed device, and when the server removes the device, the device goes on
// through its document; once that goes too, it leaves the list.
test('a device served and found in a watched folder goes on through the folder when the server removes it', async (t) => {
    // The folder's copy tells its answers from the served one's (16).
    const directory = copyBundled(t, ['kbr7'], (name, document) => {
        document.state.speakerBassLevel = '37';
    });
    const { manager, lists, device } = await watchListChanges(t, directory);
    const id = device.getDeviceId();
    const events = connectionEvents(device);

    const server = await startMockServer(t, ['kbr7.json']);
    assert.strictEqual(await manager.addMockServerSession(server.session), null);
    assert.deepStrictEqual(manager.getDevices(), [device]);
    assert.strictEqual(await server.command('remove kbr7'), 'removed kbr7');
    const bass = () => device.get('speaker_bass_level').then((value) => value.number, () => null);
    await waitFor(async () => (await bass()) === 37, 20000, 'an answer from the document');
    assert.deepStrictEqual(manager.getDevices(), [device]);
    assert.strictEqual(device.isConnected(), true);
    assert.deepStrictEqual(events, []);
    // The list has not changed so far: the first list change announces a new document.
    writeDocument(directory, 'hub.json', hubDocument('HUBSERVED01'));
    await waitFor(() => lists.length > 1, 15000, 'the list change of the hub');
    assert.deepStrictEqual(lists, [[id], [id, 'HUBSERVED01']]);

    fs.rmSync(path.join(directory, 'kbr7.json'));
    await waitFor(() => !manager.getDevices().includes(device) && events.length > 0, 15000, 'the device to leave');
    assert.deepStrictEqual(events, [`disconnected ${id}`]);
    assert.strictEqual(device.isConnected(), false);
});

// A further source changes nothing anyone sees: the device keeps reading and writing the source it
// was set up on while that stays, whatever the further one holds, and whether it goes or comes
// back; a source of another product with the id of a listed device never joins it.
test('a further source of a listed device changes nothing it answers or writes, and another product never joins it', async (t) => {
    const directory = copyBundled(t, ['kbr5', 'kbr7'], (name, document) => {
        document.state.speakerBassLevel = '50';
    });
    const file = (name) => path.join(directory, `${name}.json`);
    const { manager, lists } = await watchListChanges(t, directory);
    await waitFor(() => manager.getDevices().length === 2, 15000, 'both bars');
    const byType = Object.fromEntries(manager.getDevices().map((d) => [d.getDeviceType(), d]));
    const { kbr5: bar, kbr7 } = byType;
    const ids = () => manager.getDevices().map((d) => d.getDeviceId());
    const bars = [bar.getDeviceId(), kbr7.getDeviceId()];
    const events = connectionEvents(bar);
    const bass = async () => (await bar.get('speaker_bass_level')).number;

    // The server serves a copy of the kbr5 that holds 16, and a hub whose comings and goings show
    // when the session has seen the server's changes.
    const served = JSON.parse(fs.readFileSync(path.join(bundled, 'kbr5.json'), 'utf8'));
    served.state.speakerBassLevel = '16';
    const server = await startMockServer(t, [], [], {
        'kbr5.json': JSON.stringify(served), 'hub.json': JSON.stringify(hubDocument('HUBSERVED02')),
    });
    assert.strictEqual(await manager.addMockServerSession(server.session), null);
    await waitFor(() => ids().length === 3, 15000, 'the served hub');
    assert.deepStrictEqual(ids(), [...bars, 'HUBSERVED02']);
    assert.strictEqual(await bass(), 50);
    assert.strictEqual(await bar.set('speaker_bass_level', 60), 'success');
    assert.strictEqual(JSON.parse(fs.readFileSync(file('kbr5'), 'utf8')).state.speakerBassLevel, '60');
    assert.strictEqual(await bass(), 60);
    // The served copy goes, and comes back: the device answers what it was set to all along.
    assert.strictEqual(await server.command('remove kbr5'), 'removed kbr5');
    assert.strictEqual(await server.command('remove hub'), 'removed hub');
    await waitFor(() => ids().length === 2, 15000, 'the session to see the removals');
    assert.strictEqual(await bass(), 60);
    assert.strictEqual(await server.command('restore kbr5'), 'restored kbr5');
    assert.strictEqual(await server.command('restore hub'), 'restored hub');
    await waitFor(() => ids().length === 3, 15000, 'the session to see the restorations');
    assert.strictEqual(await bass(), 60);
    assert.deepStrictEqual(events, []);
    assert.ok(lists.every((list) => list.includes(bar.getDeviceId())), JSON.stringify(lists));

    // A kbr5 document with the kbr7's serial number: the kbr7 stays what it is.
    const commands = Object.keys(kbr7.getCommands());
    const twin = JSON.parse(fs.readFileSync(file('kbr5'), 'utf8'));
    twin.serialNumber = kbr7.getDeviceId();
    twin.state.serialNumber = kbr7.getDeviceId();
    writeDocument(directory, 'twin.json', twin);
    // A document written after it is listed once everything seen before it is handled.
    writeDocument(directory, 'hub.json', hubDocument('HUBTWIN01'));
    await waitFor(() => ids().length === 4, 15000, 'the hub of the folder');
    assert.strictEqual(kbr7.getDeviceType(), 'kbr7');
    assert.deepStrictEqual(Object.keys(kbr7.getCommands()), commands);
    assert.strictEqual((await kbr7.get('speaker_bass_level')).number, 50);
    assert.deepStrictEqual(ids(), [...bars, 'HUBSERVED02', 'HUBTWIN01']);
});

test('the mock server program exits when its input closes', async (t) => {
    const server = await startServer(t);
    assert.strictEqual(await server.command('remove missing'), 'unknown missing');
    server.child.stdin.end();
    assert.strictEqual(await server.exited, 0);
});

test('the mock server program skips a document it cannot serve with a message and serves the others', async (t) => {
    // 100,000 levels in the state (a copy of it would recurse as deep), and one level past what the
    // server takes; the same document a few levels deep is served. A document of 17 MiB is larger
    // than a watched folder reads. A generic camera (as generateMockDeviceFile writes one) could
    // not become a device of a session: a client has no id for it.
    const nested = (levels) => `{"type":"kbr5","state":{"bass":${'['.repeat(levels)}${']'.repeat(levels)}}}`;
    const large = `{"type":"kbr5","state":{"bass":"${'x'.repeat(17 << 20)}"}}`;
    const camera = JSON.stringify({ buildType: 'release', friendlyName: 'desk', type: 'generic-uvc',
        state: { firmwareVersion: '0.0.0', pid: '4660', vid: '24219' } });
    const server = await startMockServer(t, ['kbr7.json'], [], { 'deep.json': nested(100000), 'past.json': nested(255),
        'shallow.json': nested(5), 'large.json': large, 'desk-cam.json': camera });
    for (const [name, why] of [['deep', 'nested deeper than'], ['past', 'nested deeper than'], ['large', 'larger than 16 MiB'],
        ['desk-cam', 'a generic camera']]) {
        assert.match(server.stderr(), new RegExp(`skipping ${name}\\.json: .*${why}`));
        assert.strictEqual(await server.command(`remove ${name}`), `unknown ${name}`);
    }
    assert.strictEqual(await server.command('remove shallow'), 'removed shallow');
    assert.strictEqual(await server.command('remove kbr7'), 'removed kbr7');
});

// Holds `file` as a restart under way holds its document aside: a lock of flock(2) on an open
// descriptor of it, taken here by flock(1) for a child that runs until its input closes (after the
// test). Resolves once the kernel lists the lock.
async function holdFile(t, file) {
    const holder = spawn('flock', ['-n', file, 'cat'], { stdio: ['pipe', 'ignore', 'inherit'] });
    t.after(() => holder.stdin.end());
    const inode = fs.statSync(file).ino;
    // A line of /proc/locks: "N: FLOCK ADVISORY WRITE PID MAJOR:MINOR:INODE START END".
    const held = () => fs.readFileSync('/proc/locks', 'utf8').split('\n').some((line) => {
        const fields = line.trim().split(/\s+/);
        return fields[1] === 'FLOCK' && fields[3] === 'WRITE' && fields[4] === String(holder.pid)
            && fields[5].endsWith(`:${inode}`);
    });
    await waitFor(() => held() || holder.exitCode !== null, 5000, 'the lock of the document aside');
    assert.strictEqual(holder.exitCode, null, 'the lock holder ended');
}

// A program killed in the middle of a restart leaves its document aside as NAME.json.power-cycle,
// held by nobody. The server, a next start as a watched folder's next monitor is, puts it back
// (beside its place as NAME.json.kept when that is taken: nothing is replaced) and serves what is
// at the place. One that a restart of another program still holds stays where it is, and is served
// under its place's name while that is free. `files` is the folder afterwards: each file and the
// document it holds, the one left aside or the other kbr7's that held the place.
const asideCases = [
    { held: false, taken: false, served: 'aside', files: { 'kbr7.json': 'aside' } },
    { held: false, taken: true, served: 'place', files: { 'kbr7.json': 'place', 'kbr7.json.kept': 'aside' } },
    { held: true, taken: false, served: 'aside', files: { 'kbr7.json.power-cycle': 'aside' } },
    { held: true, taken: true, served: 'place', files: { 'kbr7.json': 'place', 'kbr7.json.power-cycle': 'aside' } },
];
for (const { held, taken, served, files } of asideCases) {
    const what = `${held ? 'held by a restart under way' : 'left by a killed program'}, its place ${taken ? 'taken' : 'free'}`;
    test(`the mock server program serves a document set aside by a restart (${what})`, async (t) => {
        const aside = fs.readFileSync(path.join(bundled, 'kbr7.json'), 'utf8');
        const other = JSON.parse(aside);
        other.serialNumber = 'MK102K07A900001';
        other.state.serialNumber = other.serialNumber;
        const texts = { aside, place: JSON.stringify(other, null, 2) };
        const documents = { 'kbr7.json.power-cycle': texts.aside, ...(taken ? { 'kbr7.json': texts.place } : {}) };
        const hold = held ? (folder) => holdFile(t, path.join(folder, 'kbr7.json.power-cycle')) : null;
        const server = await startMockServer(t, [], [], documents, hold);

        const { manager } = await serveDevices(t, server, 1);
        assert.deepStrictEqual(manager.getDevices().map((d) => d.getDeviceId()), [JSON.parse(texts[served]).serialNumber]);
        const left = {};
        for (const name of fs.readdirSync(server.folder)) {
            const text = fs.readFileSync(path.join(server.folder, name), 'utf8');
            left[name] = Object.keys(texts).find((key) => texts[key] === text) ?? text;
        }
        assert.deepStrictEqual(left, files);
        // It is served under the name of its place.
        assert.strictEqual(await server.command('remove kbr7'), 'removed kbr7');
    });
}

// A device out of the session for its restart (a bar power-cycled by "devadmin_reset") can be
// removed with `remove`, which then keeps it from coming back by itself, and `restore` brings it
// back: the restart is answered as the device returns.
test('the mock server program removes and restores a device while it is out for its restart', async (t) => {
    const { openServedDevices, reasonText } = require('./helpers.js');
    const { server, byType } = await openServedDevices(t, ['kbr7'], (name, document) => {
        document.state.firmwareVersion = '1.2.0';
    });
    // A second client of the server sees the bar leave the session.
    const watcher = await serveDevices(t, server, 1);
    const restart = () => byType.kbr7.set('devadmin_reset', 'soft').then((value) => value, (error) => reasonText(error));
    const listed = (count, what) => waitFor(() => watcher.manager.getDevices().length === count, 20000, what);
    let answer = restart();
    await listed(0, 'the bar out for its restart');
    assert.strictEqual(await server.command('remove kbr7'), 'removed kbr7');
    assert.strictEqual(await server.command('restore kbr7'), 'restored kbr7');
    assert.strictEqual(await answer, 'success');
    await listed(1, 'the bar back');
    // Restored early during its restart, then removed: it leaves the session as well.
    answer = restart();
    await listed(0, 'the bar out for its second restart');
    assert.strictEqual(await server.command('restore kbr7'), 'restored kbr7');
    assert.strictEqual(await answer, 'success');
    await listed(1, 'the bar back early');
    assert.strictEqual(await server.command('remove kbr7'), 'removed kbr7');
    await listed(0, 'the bar removed');
});
