'use strict';
// Watched mock folders and their documents, seen from JavaScript: what a folder walk meets,
// documents that change under a listed device, large documents, and the failures that an
// unusable document gives.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zelkor = require('../../index.js');
const {
    tempDirectory, hubDocument, writeDocument, waitFor, watchDevices, reasonText, runScript, openDevices, copyBundled,
    watchListChanges, connectionEvents,
} = require('./helpers.js');

const bundled = path.join(__dirname, '..', '..', 'mock-devices');
const addonPath = process.env.ZELKOR_ADDON_PATH || '';

// A copy of a bundled document with its own serial number.
function bundledDocument(name, serial) {
    const document = JSON.parse(fs.readFileSync(path.join(bundled, `${name}.json`), 'utf8'));
    document.serialNumber = serial;
    if (document.state && 'serialNumber' in document.state) {
        document.state.serialNumber = serial;
    }
    return document;
}

test('a subfolder that cannot be read hides no other document', { skip: process.getuid && process.getuid() !== 0 && 'needs root to run the walk as another user' }, async (t) => {
    // Root reads any folder whatever its mode: the watching process runs as an ordinary user,
    // with its own copy of the module (the work tree may be closed to that user).
    const directory = tempDirectory(t);
    fs.chmodSync(directory, 0o755);
    const module = tempDirectory(t);
    fs.chmodSync(module, 0o755);
    fs.copyFileSync(path.join(__dirname, '..', '..', 'index.js'), path.join(module, 'index.js'));
    fs.copyFileSync(addonPath || path.join(__dirname, '..', '..', 'build', 'main', 'zelkor.node'), path.join(module, 'zelkor.node'));
    fs.copyFileSync(path.join(__dirname, 'helpers.js'), path.join(module, 'helpers.js'));
    fs.chmodSync(path.join(module, 'index.js'), 0o644);
    fs.chmodSync(path.join(module, 'helpers.js'), 0o644);
    fs.chmodSync(path.join(module, 'zelkor.node'), 0o755);
    const names = ['a.json', 'm.json', 'z.json', 'deep/b.json', 'deep/y.json', 'zz/c.json'];
    for (const [index, name] of names.entries()) {
        fs.mkdirSync(path.dirname(path.join(directory, name)), { recursive: true, mode: 0o755 });
        writeDocument(directory, name, hubDocument(`HUBWALK${index}`));
    }
    for (const locked of ['b-locked', 'n-locked']) {
        fs.mkdirSync(path.join(directory, locked));
        writeDocument(directory, `${locked}/hidden.json`, hubDocument(`HUBHIDDEN${locked}`));
        fs.chmodSync(path.join(directory, locked), 0o000);
    }
    // A folder the watching user may write to, for the sentinel documents.
    const late = path.join(directory, 'late');
    fs.mkdirSync(late, { mode: 0o755 });
    fs.chownSync(late, 65534, 65534);
    const script = `
        const { WrappedZelkorDeviceManager } = require(${JSON.stringify(path.join(module, 'index.js'))});
        const { waitFor, writeDocument, hubDocument } = require(${JSON.stringify(path.join(module, 'helpers.js'))});
        const manager = new WrappedZelkorDeviceManager();
        manager.on('device-list-change', () => {});
        manager.initialize({ shouldMonitorFile: true });
        const ids = () => manager.getDevices().map((device) => device.getDeviceId()).sort();
        (async () => {
            await manager.addMockDirectory(${JSON.stringify(directory)});
            await waitFor(() => ids().length >= ${names.length}, 20000, 'the readable documents');
            // Nothing more may come: a sentinel document, then a second once the first is
            // listed. The pass that lists the second walked the whole folder after the first one
            // was written.
            for (const serial of ['HUBSENTINEL1', 'HUBSENTINEL2']) {
                writeDocument(${JSON.stringify(late)}, serial + '.json', hubDocument(serial));
                await waitFor(() => ids().includes(serial), 20000, serial);
            }
            console.log('listed ' + JSON.stringify(ids()));
        })().finally(() => manager.cleanUp());`;
    const { code, stdout, stderr } = await runScript(script, {
        uid: 65534, gid: 65534, cwd: module,
        env: { ...process.env, ZELKOR_ADDON_PATH: path.join(module, 'zelkor.node') },
    });
    assert.strictEqual(code, 0, stderr);
    const listed = stdout.split('\n').find((line) => line.startsWith('listed '));
    assert.ok(listed, stdout);
    const expected = [...names.map((_, index) => `HUBWALK${index}`), 'HUBSENTINEL1', 'HUBSENTINEL2'].sort();
    assert.deepStrictEqual(JSON.parse(listed.slice('listed '.length)), expected);
});

test('a document that comes back half-written and is completed in place is listed again', async (t) => {
    const directory = tempDirectory(t);
    const file = writeDocument(directory, 'hub.json', hubDocument('HUBBACK01'));
    const { manager } = await watchDevices(t, directory, 1);
    const [device] = manager.getDevices();

    fs.rmSync(file);
    await waitFor(() => manager.getDevices().length === 0, 15000, 'the removal');
    fs.writeFileSync(file, '{ not json');
    // A second document written after it: once that one is listed, the half one has been seen.
    writeDocument(directory, 'other.json', hubDocument('HUBBACK02'));
    await waitFor(() => manager.getDevices().length === 1, 15000, 'the other document');

    // Completed in place: the folder itself does not change.
    const handle = fs.openSync(file, 'r+');
    fs.ftruncateSync(handle, 0);
    fs.writeSync(handle, JSON.stringify(hubDocument('HUBBACK01')), 0);
    fs.closeSync(handle);
    await waitFor(() => manager.getDevices().length === 2, 15000, 'the completed document');
    assert.ok(manager.getDevices().includes(device));
});

// Another process edits the document by hand the safe way (a whole new text renamed over it) as
// fast as it can, while sets of the device follow one another: a set whose write would land over
// an edit is made again from the edited document, or rejects saying why; none is answered from a
// document its write never reached.
test('sets racing hand edits by rename resolve, or reject saying the document changed meanwhile', async (t) => {
    const { byType, file } = await openDevices(t, ['kbr7']);
    const device = byType.kbr7;
    const edits = 300;
    const editor = runScript(`
        const fs = require('fs');
        const file = ${JSON.stringify(file('kbr7'))};
        for (let made = 1; made <= ${edits}; made += 1) {
            const document = JSON.parse(fs.readFileSync(file, 'utf8'));
            document.state.handEdits = made;
            fs.writeFileSync(file + '.hand', JSON.stringify(document, null, 2));
            fs.renameSync(file + '.hand', file);
        }`);
    let editing = true;
    editor.finally(() => { editing = false; });
    const reasons = [];
    let resolved = 0;
    for (let i = 0; editing; i += 1) {
        try {
            await device.set('speaker_bass_level', i % 101);
            resolved += 1;
        } catch (error) {
            reasons.push(reasonText(error));
        }
    }
    const { code, stderr } = await editor;
    assert.strictEqual(code, 0, stderr);
    assert.ok(resolved > 0);
    for (const reason of reasons) {
        assert.match(reason, /changed meanwhile/);
    }
    // Once the edits stop, a set goes through, and the last edit stays.
    await device.set('speaker_bass_level', 42);
    assert.deepStrictEqual(await device.get('speaker_bass_level'), { number: 42 });
    assert.strictEqual(JSON.parse(fs.readFileSync(file('kbr7'), 'utf8')).state.handEdits, edits);
});

test('a large document is read while the JavaScript thread runs on', async (t) => {
    const directory = tempDirectory(t);
    // Parsing this takes a good fraction of a second; an unknown type makes no device of it.
    const entries = Array.from({ length: 150000 }, (_, i) => `"member${i}":{"a":[1,2,3],"b":"text ${i}"}`);
    fs.writeFileSync(path.join(directory, 'large.json'), `{"type":"unknown","buildType":"release",${entries.join(',')}}`);
    const manager = new zelkor.WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());

    let ticks = 0;
    const ticker = setInterval(() => { ticks += 1; }, 2);
    const started = process.hrtime.bigint();
    const added = manager.addMockDirectory(directory);
    const callMs = Number(process.hrtime.bigint() - started) / 1e6;
    await added;
    clearInterval(ticker);
    // The call returns before the folder is read; the timer ran while it was read.
    assert.ok(ticks >= 5, `the JavaScript thread stood still while the folder was read (call took ${callMs} ms)`);
});

test('a folder being read holds no thread of Node\'s pool', async (t) => {
    const directory = tempDirectory(t);
    const entries = Array.from({ length: 150000 }, (_, i) => `"member${i}":{"a":[1,2,3],"b":"text ${i}"}`);
    fs.writeFileSync(path.join(directory, 'large.json'), `{"type":"unknown","buildType":"release",${entries.join(',')}}`);
    // With a pool of one thread, a file read made while the folder is read comes back first.
    const script = `
        const fs = require('fs');
        const zelkor = require(${JSON.stringify(path.join(__dirname, '..', '..', 'index.js'))});
        const manager = new zelkor.WrappedZelkorDeviceManager();
        manager.on('device-list-change', () => {});
        manager.initialize({ shouldMonitorFile: true });
        const order = [];
        const added = manager.addMockDirectory(${JSON.stringify(directory)}).then(() => order.push('folder'));
        const read = fs.promises.readFile(${JSON.stringify(__filename)}).then(() => order.push('file'));
        Promise.all([added, read]).then(() => { console.log(order.join(' ')); manager.cleanUp(); });
    `;
    const result = await runScript(script, { env: { ...process.env, ZELKOR_ADDON_PATH: addonPath, UV_THREADPOOL_SIZE: '1' } });
    assert.strictEqual(result.code, 0, result.stderr);
    assert.strictEqual(result.stdout.trim(), 'file folder');
});

test('a document that is no object, or no JSON at all, answers every request with a reason', async (t) => {
    // A bar answers through the configuration path, the camera through the camera path.
    const products = [
        { name: 'kbr5', serial: 'MKUNUSABLE0001', get: 'speaker_volume', value: { number: 10 }, set: ['speaker_bass_level', 3] },
        { name: 'rk47', serial: 'MKUNUSABLE0002', get: 'zoom_value', value: { number: 0 }, set: ['zoom_value', 1] },
    ];
    const directory = tempDirectory(t);
    for (const product of products) {
        writeDocument(directory, `${product.name}.json`, bundledDocument(product.name, product.serial));
    }
    const { byType } = await watchDevices(t, directory, products.length);
    for (const product of products) {
        const device = byType[product.name];
        const file = path.join(directory, `${product.name}.json`);
        const named = new RegExp(`${product.name}\\.json`);
        assert.deepStrictEqual(await device.get(product.get), product.value, product.name);

        for (const [text, ...says] of [['[1]', /not a JSON object/, named], ['{{{{', named, /not valid JSON/], ['', named]]) {
            fs.writeFileSync(file, text);
            const what = `${product.name} on ${JSON.stringify(text)}`;
            await assert.rejects(device.get(product.get), (reason) => {
                assert.strictEqual(reason.code, 421, `get of ${what}`);
                for (const pattern of says) {
                    assert.match(reasonText(reason), pattern, `get of ${what}`);
                }
                return true;
            });
            await assert.rejects(device.set(...product.set), (reason) => {
                for (const pattern of says) {
                    assert.match(reasonText(reason), pattern, `set of ${what}`);
                }
                return true;
            });
            await assert.rejects(device.writeIotRegistration('{"deviceId":"d","accessKey":"k"}'), (reason) => {
                for (const pattern of says) {
                    assert.match(reasonText(reason), pattern, `registration write of ${what}`);
                }
                return true;
            });
        }
        // Nothing was written over the broken document, which still makes a device.
        assert.strictEqual(fs.readFileSync(file, 'utf8'), '');
        assert.strictEqual(device.isConnected(), true);
    }
});

// A listed device whose document turns unusable stays listed and answers with the reason, until
// the document is usable again or gone: other documents that come and go in the folder (each a
// rescan) change nothing of it.
test('a device whose document turns unusable answers with its reason whatever other documents do', async (t) => {
    const directory = copyBundled(t, ['kbr5']);
    const file = path.join(directory, 'kbr5.json');
    const { manager, lists, device } = await watchListChanges(t, directory);
    const id = device.getDeviceId();
    const events = connectionEvents(device);
    const document = fs.readFileSync(file, 'utf8');
    const rejectsNamingTheFile = async (what) => {
        await assert.rejects(device.get('speaker_bass_level'), (reason) => {
            assert.strictEqual(reason.code, 421, what);
            assert.match(reasonText(reason), /kbr5\.json/, what);
            return true;
        });
    };
    fs.writeFileSync(file, '{{{{');
    await rejectsNamingTheFile('before anything else changed');
    writeDocument(directory, 'hub.json', hubDocument('HUBUNUSABLE01'));
    await waitFor(() => manager.getDevices().length === 2, 15000, 'the hub');
    await rejectsNamingTheFile('after a document came');
    fs.rmSync(path.join(directory, 'hub.json'));
    await waitFor(() => manager.getDevices().length === 1, 15000, 'the hub to go');
    await rejectsNamingTheFile('after a document went');
    assert.deepStrictEqual(manager.getDevices(), [device]);
    assert.strictEqual(device.isConnected(), true);

    writeDocument(directory, 'kbr5.json', JSON.parse(document));
    await waitFor(async () => (await device.get('speaker_bass_level').catch(() => null)) !== null, 15000, 'the answer');
    assert.deepStrictEqual(events, []);
    assert.deepStrictEqual(lists, [[id], [id, 'HUBUNUSABLE01'], [id]]);
});

test('a folder removed while its add is still pending ends up not watched', async (t) => {
    const kept = tempDirectory(t);
    const dropped = tempDirectory(t);
    writeDocument(kept, 'kept.json', hubDocument('HUBKEPT0001'));
    writeDocument(dropped, 'dropped.json', hubDocument('HUBDROPPED01'));
    const { manager } = await watchDevices(t, kept, 1);
    // Asked back to back: the removal comes after the add, as it was asked.
    const added = manager.addMockDirectory(dropped);
    const removed = manager.removeMockDirectory(dropped);
    assert.strictEqual(await added, null);
    assert.strictEqual(await removed, null);
    // A new document in the folder still watched makes a pass; once it is listed, that pass has
    // seen the removal too.
    writeDocument(kept, 'later.json', hubDocument('HUBLATER0001'));
    const ids = () => manager.getDevices().map((device) => device.getDeviceId()).sort();
    await waitFor(() => ids().includes('HUBLATER0001'), 20000, 'the later document');
    await waitFor(() => !ids().includes('HUBDROPPED01'), 20000, 'the removed folder\'s device to go');
    assert.deepStrictEqual(ids(), ['HUBKEPT0001', 'HUBLATER0001']);
});

// A relative folder is the one under the working directory at the call, also when the program
// changes its working directory before the monitor carries the call out: here the monitor is still
// reading a large document of another folder when the working directory changes.
test('a relative folder is taken from the working directory of the call, for an add and a removal', async (t) => {
    const cwd = process.cwd();
    t.after(() => process.chdir(cwd));
    const here = tempDirectory(t);
    const there = tempDirectory(t);
    const busy = tempDirectory(t);
    for (const [parent, serial] of [[here, 'HUBHERE00001'], [there, 'HUBTHERE0001']]) {
        fs.mkdirSync(path.join(parent, 'mocks'));
        writeDocument(path.join(parent, 'mocks'), 'hub.json', hubDocument(serial));
    }
    // No device: a document without a type, long to read.
    writeDocument(busy, 'slow.json', { values: Array.from({ length: 1000000 }, (_, i) => i) });
    const manager = new zelkor.WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    const ids = () => manager.getDevices().map((device) => device.getDeviceId()).sort();

    const calls = [manager.addMockDirectory(busy)];
    process.chdir(here);
    calls.push(manager.addMockDirectory('mocks'));
    process.chdir(there);
    assert.deepStrictEqual(await Promise.all(calls), [null, null]);
    await waitFor(() => ids().length > 0, 20000, 'the device of the folder added');
    assert.deepStrictEqual(ids(), ['HUBHERE00001']);

    process.chdir(here);
    const removed = manager.removeMockDirectory('mocks/');
    process.chdir(there);
    assert.strictEqual(await removed, null);
    // A new document in the folder still watched makes a pass, which forgets the removed folder.
    writeDocument(busy, 'later.json', hubDocument('HUBLATER0001'));
    await waitFor(() => ids().includes('HUBLATER0001') && !ids().includes('HUBHERE00001'), 20000,
        'the removed folder\'s device to go');
    assert.deepStrictEqual(ids(), ['HUBLATER0001']);
});

// A copy of a listed device's document in its folder, and the folder watched once more under
// another path, are more sources of the same device: nothing changes that a program sees, and the
// device goes on through what remains when the document it was using goes.
test('a device found in several documents goes on through the one that remains, and leaves with the last', async (t) => {
    const directory = copyBundled(t, ['kbr5']);
    const file = (name) => path.join(directory, `${name}.json`);
    const { manager, lists, device } = await watchListChanges(t, directory);
    const id = device.getDeviceId();
    assert.deepStrictEqual(lists, [[id]]);
    const events = connectionEvents(device);
    const bass = async () => (await device.get('speaker_bass_level')).number;
    assert.strictEqual(await bass(), 25);

    const copy = JSON.parse(fs.readFileSync(file('kbr5'), 'utf8'));
    copy.state.speakerBassLevel = '77';
    writeDocument(directory, 'kbr5-copy.json', copy);
    const alias = path.join(tempDirectory(t), 'alias');
    fs.symlinkSync(directory, alias);
    assert.strictEqual(await manager.addMockDirectory(alias), null);
    // The list call waits (at most 2 s) until the sources the alias brought are handled.
    assert.deepStrictEqual(manager.getDevices(), [device]);
    // A new document written after them: its list change comes once everything seen before it
    // is handled, and is the first since the device was listed.
    writeDocument(directory, 'hub.json', hubDocument('HUBSOURCES01'));
    await waitFor(() => lists.length > 1, 15000, 'the list change of the hub');
    assert.deepStrictEqual(lists.slice(1), [[id, 'HUBSOURCES01']]);

    // Its document goes (under both paths): it answers from the copy, still listed, with no event.
    fs.rmSync(file('kbr5'));
    await waitFor(async () => (await bass().catch(() => null)) === 77, 15000, 'an answer from the copy');
    assert.deepStrictEqual(manager.getDevices().map((d) => d.getDeviceId()), [id, 'HUBSOURCES01']);
    assert.strictEqual(device.isConnected(), true);
    assert.deepStrictEqual(events, []);

    // The copy goes too: the device is gone, as one with a single document is. Its list change
    // is the first since the hub's.
    fs.rmSync(path.join(directory, 'kbr5-copy.json'));
    await waitFor(() => !manager.getDevices().includes(device), 15000, 'the device to leave');
    await waitFor(() => events.length > 0 && lists.length > 2, 5000, 'the event and the list change');
    assert.deepStrictEqual(events, [`disconnected ${id}`]);
    assert.strictEqual(device.isConnected(), false);
    assert.deepStrictEqual(lists.slice(2), [['HUBSOURCES01']]);
    await assert.rejects(device.get('speaker_bass_level'), (error) => error.code === 499);
});

// Renaming a document is a source that comes and one that goes, which discovery sees together:
// the device goes on through the new name, with no list change and no connection event.
test('a renamed document is the same device: no list change, no connection event', async (t) => {
    const directory = copyBundled(t, ['kbr5']);
    const { manager, lists, device } = await watchListChanges(t, directory);
    const events = connectionEvents(device);
    let name = 'kbr5.json';
    for (const next of ['renamed.json', 'again.json']) {
        fs.renameSync(path.join(directory, name), path.join(directory, next));
        name = next;
        // Until discovery has seen the rename, a request meets the name that went.
        const written = () => JSON.parse(fs.readFileSync(path.join(directory, name), 'utf8')).state.speakerBassLevel === String(next.length);
        await waitFor(async () => (await device.set('speaker_bass_level', next.length).catch(() => null)) === 'success' && written(),
            15000, `a set written through ${name}`);
    }
    // A document written after the renames: its list change is the next one.
    writeDocument(directory, 'hub.json', hubDocument('HUBRENAME01'));
    await waitFor(() => lists.length > 1, 15000, 'the list change of the hub');
    assert.deepStrictEqual(lists, [[device.getDeviceId()], [device.getDeviceId(), 'HUBRENAME01']]);
    assert.deepStrictEqual(manager.getDevices()[0], device);
    assert.deepStrictEqual(events, []);
});

// A document deleted, cut short, filled with garbage, emptied and put back at random while gets and
// sets run: once it is put back for good, the device is listed, the same object, and answers from
// it. ZELKOR_CHURN_RUNS and ZELKOR_CHURN_SECONDS make a longer run by hand (each run draws its own
// order from its seed).
test('a device whose document was churned answers from it once it is put back', async (t) => {
    const runs = Number(process.env.ZELKOR_CHURN_RUNS) || 1;
    const seconds = Number(process.env.ZELKOR_CHURN_SECONDS) || 3;
    for (let run = 0; run < runs; run += 1) {
        let seed = run + 1;
        const random = (n) => {
            seed = (seed * 1103515245 + 12345) % 2147483648;
            return seed % n;
        };
        const directory = copyBundled(t, ['kbr7']);
        const file = path.join(directory, 'kbr7.json');
        const text = fs.readFileSync(file, 'utf8');
        const bass = Number(JSON.parse(text).state.speakerBassLevel);
        const { manager, device } = await watchListChanges(t, directory);
        const id = device.getDeviceId();
        let churning = true;
        const requests = (async () => {
            for (let i = 0; churning; i += 1) {
                await (i % 2 === 0 ? device.get('speaker_bass_level') : device.set('speaker_bass_level', bass + 1)).catch(() => null);
            }
        })();
        const steps = [
            () => fs.rmSync(file, { force: true }),
            () => fs.writeFileSync(file, text.slice(0, 40)),
            () => fs.writeFileSync(file, 'garbage{{'),
            () => fs.writeFileSync(file, ''),
            () => fs.writeFileSync(file, text),
        ];
        const end = Date.now() + seconds * 1000;
        while (Date.now() < end) {
            steps[random(steps.length)]();
            await new Promise((resolve) => setTimeout(resolve, random(80)));
        }
        churning = false;
        await requests;
        fs.writeFileSync(file, text);
        await waitFor(async () => (await device.get('speaker_bass_level').catch(() => null))?.number === bass, 15000,
            `run ${run}: the device to answer`);
        assert.deepStrictEqual(manager.getDevices(), [device], `run ${run}`);
        assert.strictEqual(device.getDeviceId(), id);
        assert.strictEqual(device.getDeviceType(), 'kbr7');
        manager.cleanUp();
    }
});

// A mock document stands for the system's default-device setting of an audio device
// ("state"."defaultDeviceStatus"); a camera has no audio endpoint at all.
test('isDefaultAudioDevice answers from an audio device\'s document, and never for a camera', async (t) => {
    const { byType } = await openDevices(t, ['kbr5', 'kbr7', 'qmx-hub', 'rk47'], (name, document) => {
        if (name === 'kbr7') {
            document.state.defaultDeviceStatus = 'not_default';
        }
        if (name === 'rk47') {
            document.state.defaultDeviceStatus = 'default';
        }
    });
    const answers = Object.fromEntries(Object.entries(byType).map(([type, device]) => [type, device.isDefaultAudioDevice()]));
    assert.deepStrictEqual(answers, { kbr5: true, kbr7: false, QMX: true, rk47: false });
});

test('a folder that is not there, a file and a manager without a folder monitor are each named in a printed line', async (t) => {
    const directory = tempDirectory(t);
    writeDocument(directory, 'hub.json', hubDocument('HUBFILE00001'));
    fs.writeFileSync(path.join(directory, 'notes'), 'no folder');
    const missing = path.join(directory, 'later');
    const code = `
        const fs = require('fs');
        const path = require('path');
        const zelkor = require(${JSON.stringify(path.join(__dirname, '..', '..', 'index.js'))});
        const directory = ${JSON.stringify(directory)};
        (async () => {
            const manager = new zelkor.WrappedZelkorDeviceManager();
            manager.on('device-list-change', () => {});
            manager.initialize({ shouldMonitorFile: true });
            for (const name of ['later', 'hub.json', 'notes', 'gone.json', path.join('later', 'x.json'), '.']) {
                console.log('CALL', name);
                console.log('RESOLVED', await manager.addMockDirectory(path.join(directory, name)));
            }
            // The folder that was not there is watched: its document is taken in once it is made.
            fs.mkdirSync(path.join(directory, 'later'));
            fs.writeFileSync(path.join(directory, 'later', 'hub.json'), ${JSON.stringify(JSON.stringify(hubDocument('HUBLATER0001')))});
            const ids = () => manager.getDevices().map((device) => device.getDeviceId()).sort().join(' ');
            for (let i = 0; i < 400 && ids() !== 'HUBFILE00001 HUBLATER0001'; i += 1) {
                await new Promise((resolve) => setTimeout(resolve, 50));
            }
            console.log('IDS', ids());
            manager.cleanUp();
            const unwatched = new zelkor.WrappedZelkorDeviceManager();
            unwatched.initialize({});
            console.log('CALL unwatched');
            console.log('RESOLVED', await unwatched.addMockDirectory(directory));
            unwatched.cleanUp();
        })();`;
    const child = await runScript(code);
    assert.strictEqual(child.code, 0, child.stderr);
    const lines = child.stdout.split('\n').filter((line) => line !== '');
    // Each call's own lines, between its CALL and its RESOLVED line.
    const printed = {};
    let call = null;
    for (const line of lines) {
        if (line.startsWith('CALL ')) {
            call = line.slice(5);
            printed[call] = [];
        } else if (line.startsWith('RESOLVED ')) {
            assert.strictEqual(line, 'RESOLVED null', call);
            call = null;
        } else if (call !== null) {
            printed[call].push(line);
        }
    }
    const at = (name) => path.join(directory, name);
    assert.deepStrictEqual(printed, {
        later: [`"${missing}" does not exist: it is watched, and its documents are taken in once it does`],
        'hub.json': [`"${at('hub.json')}" is a file, not a folder: the folder that holds it, "${directory}", is watched`],
        notes: [`"${at('notes')}" is not a folder: it is watched, and its documents are taken in once a folder is there`],
        'gone.json': [`"${at('gone.json')}" does not exist: the folder that would hold it, "${directory}", is watched`],
        [path.join('later', 'x.json')]: [`"${at(path.join('later', 'x.json'))}" does not exist: the folder that would hold it, "${missing}", is watched, and its documents are taken in once it exists`],
        '.': [],
        unwatched: [`"${directory}" is not watched: the manager was initialized without shouldMonitorFile`],
    });
    assert.ok(lines.includes('IDS HUBFILE00001 HUBLATER0001'), child.stdout);
});
