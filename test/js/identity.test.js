'use strict';
// A device is its product and its id, read one way by every program on its folder: this program,
// a second one (support/watch-child.js) and a mock server serving the same documents. Documents
// made with the mock_document program, as a user makes them: a kbr7 (its firmware restarts), a
// kbr6 whose box address is written with colons, a kbr5. A document of another id put in a
// device's place (renamed over it, with its "state" still naming the device; written in place; met
// by its restart) is another device for every program: the old one goes ("disconnected", and its
// requests are refused without touching the other document), the new one is listed under its id.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');
const { tempDirectory, waitFor, startWatchingProgram, startMockServer, serveDevices, reasonText } = require('./helpers.js');

const program = path.join(path.dirname(process.env.ZELKOR_ADDON_PATH || path.join(__dirname, '..', '..', 'build', 'main', 'zelkor.node')), 'mock_document');

// The default document of a product, as the mock_document program prints it.
function madeDocument(type, identity, firmware) {
    return JSON.parse(execFileSync(program, [type, 'release', identity, ...(firmware ? [firmware] : [])], { encoding: 'utf8' }));
}

function writeWhole(file, document) {
    fs.writeFileSync(`${file}.part`, JSON.stringify(document, null, 2));
    fs.renameSync(`${file}.part`, file);
}

// Writes the document into the file in place, without making it shorter first (as an editor that
// writes a file in place does; JSON takes blanks after the document).
function writeInPlace(file, document) {
    let text = JSON.stringify(document, null, 2);
    text = text.padEnd(fs.statSync(file).size, ' ');
    const fd = fs.openSync(file, 'r+');
    try {
        fs.writeSync(fd, text, 0);
    } finally {
        fs.closeSync(fd);
    }
}

const sorted = (entries) => [...entries].sort();
const listOf = (manager) => sorted(manager.getDevices().filter((d) => d.isConnected()).map((d) => `${d.getDeviceId()}|${d.getDeviceType()}`));

// Whether the promise rejects; its error, or null when it resolves.
async function rejection(promise) {
    try {
        await promise;
        return null;
    } catch (error) {
        return error;
    }
}

test('a document of another id in a device\'s place is another device for every program on the folder', async (t) => {
    const folder = tempDirectory(t);
    const kbr7 = path.join(folder, 'kbr7.json');
    const room = path.join(folder, 'room.json');
    writeWhole(kbr7, madeDocument('kbr7', 'MK102K07A880001', '1.2.0'));
    writeWhole(room, madeDocument('kbr6', '00:11:22:33:51:45'));
    writeWhole(path.join(folder, 'kbr5.json'), madeDocument('kbr5', 'MK101K07A880005'));

    const second = startWatchingProgram(t, folder);
    await second.ready();
    await second.watch();
    const { WrappedZelkorDeviceManager } = require('../../index.js');
    const manager = new WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    await manager.addMockDirectory(folder);

    // Both programs list exactly these, and go on doing so.
    const bothList = async (expected, what) => {
        const want = sorted(expected);
        const agree = async () => JSON.stringify(listOf(manager)) === JSON.stringify(want) &&
            JSON.stringify(sorted(await second.list())) === JSON.stringify(want);
        await waitFor(agree, 20000, `both programs to list ${want.join(' ')} ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 300));
        assert.deepStrictEqual(listOf(manager), want, `this program ${what}`);
        assert.deepStrictEqual(sorted(await second.list()), want, `the second program ${what}`);
    };
    await bothList(['MK102K07A880001|kbr7', '001122335145|kbr6', 'MK101K07A880005|kbr5'], 'at the start');

    // A copy of the kbr7's document whose serial number was changed at the top only, renamed over it.
    const old = manager.getDevice('MK102K07A880001');
    const events = [];
    old.connection().on('disconnected', () => events.push('disconnected'));
    const copy = JSON.parse(fs.readFileSync(kbr7, 'utf8'));
    copy.serialNumber = 'MK102K07A880002';
    copy.state.speakerBassLevel = '21';
    writeWhole(kbr7, copy);
    const refused = await rejection(old.set('speaker_bass_level', 77));
    assert.ok(refused, 'a set of the old device was answered "success"');
    await bothList(['MK102K07A880002|kbr7', '001122335145|kbr6', 'MK101K07A880005|kbr5'], 'once the copy took the kbr7\'s place');
    assert.deepStrictEqual(events, ['disconnected']);
    assert.strictEqual(JSON.parse(fs.readFileSync(kbr7, 'utf8')).state.speakerBassLevel, '21');
    assert.strictEqual(manager.getDevice('MK102K07A880002').getDeviceId(), 'MK102K07A880002');
    assert.notStrictEqual(manager.getDevice('MK102K07A880002'), old);

    // The kbr6's document written in place with another address, in lower case.
    const address = JSON.parse(fs.readFileSync(room, 'utf8'));
    address.boxAddress = '00:11:22:33:51:b9';
    address.state.boxAddress = '00:11:22:33:51:b9';
    writeInPlace(room, address);
    await bothList(['MK102K07A880002|kbr7', '0011223351B9|kbr6', 'MK101K07A880005|kbr5'], 'once the kbr6\'s document was written in place');

    // The kbr7 restarts; in the middle of its wait a document of another serial number (its
    // "state" still naming the kbr7) is renamed into the free place: the kbr7 did not come back,
    // and that document is a device of its own.
    const bar = manager.getDevice('MK102K07A880002');
    const restart = bar.set('devadmin_reset', 1);
    await waitFor(() => fs.existsSync(`${kbr7}.power-cycle`), 10000, 'the kbr7 to go aside');
    await new Promise((resolve) => setTimeout(resolve, 2000));
    const third = JSON.parse(fs.readFileSync(`${kbr7}.power-cycle`, 'utf8'));
    third.serialNumber = 'MK102K07A880003';
    fs.writeFileSync(`${kbr7}.new`, JSON.stringify(third, null, 2));
    fs.linkSync(`${kbr7}.new`, kbr7);  // into the free place only
    fs.unlinkSync(`${kbr7}.new`);
    const ended = await rejection(restart);
    assert.ok(ended && /did not return/.test(reasonText(ended)), `the restart ended ${ended ? reasonText(ended) : '"success"'}`);
    await bothList(['MK102K07A880003|kbr7', '0011223351B9|kbr6', 'MK101K07A880005|kbr5'], 'once the restart ended');
    assert.ok(fs.existsSync(`${kbr7}.kept`), 'the restarting document was not kept beside its place');
});

test('a mock server serves each document under the id that a watched folder lists it under', async (t) => {
    const documents = {
        'room.json': JSON.stringify(madeDocument('kbr6', '00:11:22:33:51:a5')),
        'kbr7.json': JSON.stringify({ ...madeDocument('kbr7', 'MK102K07A880011'), boxAddress: 'MK102K07A880019' }),
    };
    const server = await startMockServer(t, [], [], documents);
    const { manager: served } = await serveDevices(t, server, 2);
    const folder = tempDirectory(t);
    for (const [name, text] of Object.entries(documents)) {
        fs.writeFileSync(path.join(folder, name), text);
    }
    const { WrappedZelkorDeviceManager } = require('../../index.js');
    const watching = new WrappedZelkorDeviceManager();
    watching.on('device-list-change', () => {});
    watching.initialize({ shouldMonitorFile: true });
    t.after(() => watching.cleanUp());
    await watching.addMockDirectory(folder);
    await waitFor(() => listOf(watching).length === 2, 20000, 'the folder\'s devices');
    assert.deepStrictEqual(listOf(served), ['0011223351A5|kbr6', 'MK102K07A880011|kbr7']);
    assert.deepStrictEqual(listOf(watching), listOf(served));
});
