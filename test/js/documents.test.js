'use strict';
// Mock documents and paths that come from outside the program: documents nested too deep to
// handle, links that lead out of the watched folder, the owner and mode of a rewritten document,
// and path arguments that hold a NUL.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zelkor = require('../../index.js');
const { tempDirectory, writeDocument, waitFor, watchDevices, reasonText, runScript } = require('./helpers.js');

const bundled = path.join(__dirname, '..', '..', 'mock-devices');
const isRoot = process.getuid && process.getuid() === 0;

// A copy of the bundled kbr5 document with its own serial number.
function kbr5Document(serial) {
    const document = JSON.parse(fs.readFileSync(path.join(bundled, 'kbr5.json'), 'utf8'));
    document.serialNumber = serial;
    document.state.serialNumber = serial;
    return document;
}

test('a document or a registration text nested too deep is refused, and the process lives on', async (t) => {
    const directory = tempDirectory(t);
    const file = writeDocument(directory, 'kbr5.json', kbr5Document('MKDEEP0000001'));
    // Another process, so that a crash shows as its end rather than this file's.
    const script = `
        const fs = require('fs');
        const { WrappedZelkorDeviceManager } = require(${JSON.stringify(path.join(__dirname, '..', '..', 'index.js'))});
        const { waitFor, writeDocument } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
        const text = (reason) => reason.message + ' ' + reason.details;
        const manager = new WrappedZelkorDeviceManager();
        manager.on('device-list-change', () => {});
        manager.initialize({ shouldMonitorFile: true });
        (async () => {
            await manager.addMockDirectory(${JSON.stringify(directory)});
            await waitFor(() => manager.getDevices().length === 1, 20000, 'the kbr5');
            const [device] = manager.getDevices();
            const outcomes = {};
            // A registration text is read as JSON for its two members: too deep, it is no JSON and
            // is refused, and what was stored stays.
            const nested = '['.repeat(100000) + ']'.repeat(100000);
            outcomes.registration = await device.writeIotRegistration(nested).then(() => 'resolved', text);
            outcomes.stored = await device.readIotRegistration();
            const document = JSON.parse(fs.readFileSync(${JSON.stringify(file)}, 'utf8'));
            const depth = 100000;
            const deep = JSON.stringify(document).replace(/}$/, ',"deep":' + '['.repeat(depth) + ']'.repeat(depth) + '}');
            fs.writeFileSync(${JSON.stringify(file)} + '.part', deep);
            fs.renameSync(${JSON.stringify(file)} + '.part', ${JSON.stringify(file)});
            outcomes.set = await device.set('speaker_bass_level', 26).then(() => 'resolved', text);
            outcomes.get = await device.get('speaker_bass_level').then(() => 'resolved', text);
            outcomes.bytes = fs.statSync(${JSON.stringify(file)}).size === deep.length;
            console.log(JSON.stringify(outcomes));
        })().finally(() => manager.cleanUp());`;
    const { code, signal, stdout, stderr } = await runScript(script);
    assert.strictEqual(signal, null, stderr.slice(-2000));
    assert.strictEqual(code, 0, stderr.slice(-2000));
    const outcomes = JSON.parse(stdout.trim().split('\n').pop());
    for (const request of ['set', 'get']) {
        assert.match(outcomes[request], /nested deeper than 256 levels/, request);
        assert.match(outcomes[request], /kbr5\.json/, request);
    }
    assert.strictEqual(outcomes.bytes, true, 'the document was written');
    assert.match(outcomes.registration, /not JSON text: nested deeper than 256 levels/);
    assert.strictEqual(outcomes.stored, '{}');
});

test('a link to a document outside the watched folder is read, never written', async (t) => {
    const outside = tempDirectory(t);
    const directory = tempDirectory(t);
    const target = path.join(outside, 'elsewhere.json');
    // Without some members: they are read as the product's defaults, which are not written.
    const document = kbr5Document('MKLINKED000001');
    delete document.state.selectedMotif;
    delete document.state.microphoneMute;
    fs.writeFileSync(target, JSON.stringify(document));
    const before = fs.readFileSync(target, 'utf8');
    const modified = fs.statSync(target).mtimeMs;
    fs.symlinkSync(target, path.join(directory, 'linked.json'));

    const { byType } = await watchDevices(t, directory, 1);
    const device = byType.kbr5;
    assert.strictEqual(device.getDeviceId(), 'MKLINKED000001');
    assert.deepStrictEqual(await device.get('speaker_bass_level'), { number: 25 });
    assert.deepStrictEqual(await device.get('selected_motif'), { number: 1, string: 'Dot' });
    assert.deepStrictEqual(await device.get('microphone_mute'), { number: 0, string: 'false' });
    await assert.rejects(device.set('speaker_bass_level', 26), (reason) => {
        assert.match(reasonText(reason), /outside its folder/);
        assert.match(reasonText(reason), /elsewhere\.json/);
        return true;
    });
    assert.deepStrictEqual(await device.get('speaker_bass_level'), { number: 25 });
    assert.strictEqual(fs.readFileSync(target, 'utf8'), before);
    assert.strictEqual(fs.statSync(target).mtimeMs, modified);
    assert.ok(fs.lstatSync(path.join(directory, 'linked.json')).isSymbolicLink());
});

test('a rewritten document keeps its owner and group, and of its mode only the read and write bits', { skip: !isRoot && 'needs root to give a document another owner' }, async (t) => {
    const directory = tempDirectory(t);
    const file = writeDocument(directory, 'kbr5.json', kbr5Document('MKOWNED0000001'));
    fs.chownSync(file, 12345, 12346);
    fs.chmodSync(file, 0o4666);
    const { byType } = await watchDevices(t, directory, 1);
    assert.strictEqual(await byType.kbr5.set('speaker_bass_level', 26), 'success');
    const after = fs.statSync(file);
    assert.strictEqual(after.uid, 12345);
    assert.strictEqual(after.gid, 12346);
    assert.strictEqual((after.mode & 0o7777).toString(8), '666');
    assert.strictEqual(JSON.parse(fs.readFileSync(file, 'utf8')).state.speakerBassLevel, '26');
});

test('path arguments that hold a NUL are refused with a TypeError and touch nothing', async (t) => {
    const directory = tempDirectory(t);
    const manager = new zelkor.WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    fs.writeFileSync(path.join(directory, 'session'), '{"address": "127.0.0.1", "port": "1", "session": "x"}');
    const seed = { productType: 'kbr5', firmwareVersion: '1.2.3', firmwareBuildType: 'release' };
    const calls = [
        ['generateMockDeviceFile', () => manager.generateMockDeviceFile({ ...seed, path: path.join(directory, 'profile\0.json') })],
        ['addMockDirectory', () => manager.addMockDirectory(`${directory}\0/elsewhere`)],
        ['removeMockDirectory', () => manager.removeMockDirectory(`${directory}\0/elsewhere`)],
        ['addMockServerSession', () => manager.addMockServerSession(path.join(directory, 'session\0.json'))],
    ];
    for (const [name, call] of calls) {
        const result = call();
        assert.ok(result instanceof TypeError, `${name} returned ${result}`);
        assert.match(result.message, /null bytes/, name);
    }
    assert.deepStrictEqual(fs.readdirSync(directory), ['session']);
    // The same calls without the NUL still work.
    assert.strictEqual(await manager.generateMockDeviceFile({ ...seed, path: path.join(directory, 'profile.json') }), null);
    await manager.addMockDirectory(directory);
    await waitFor(() => manager.getDevices().length === 1, 20000, 'the generated device');
});
