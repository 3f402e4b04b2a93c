'use strict';
// What README.md tells a new user, tried as that user would: the example program, taken from the
// file as it stands and run from the root of the checkout (it ends by itself with status 0,
// prints what it says it does, and leaves the bundled mock documents as they were); the minimal
// mock document, the table of generated file names and the mock server's answers, also taken
// from the file; and the behaviours the README describes in words.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zelkor = require('../../index.js');
const {
    bundledFingerprint, runScript, tempDirectory, writeDocument, copyBundled, watchDevices, openDevices,
    startMockServer, waitFor,
} = require('./helpers.js');

const root = path.join(__dirname, '..', '..');
const bundled = path.join(root, 'mock-devices');
const readme = () => fs.readFileSync(path.join(root, 'README.md'), 'utf8');

// The code block of the given language that follows the README's marker comment `<!-- NAME: ...`.
function markedBlock(name, language) {
    const match = new RegExp(`<!-- ${name}: [^>]*-->\\s*\`\`\`${language}\\n([\\s\\S]*?)\\n\`\`\``).exec(readme());
    assert.ok(match, `README.md holds the marked ${name}`);
    return match[1];
}

// The rows of the table that follows the README's marker comment, as arrays of cell texts
// without their quotes and backticks.
function markedTable(name) {
    const after = readme().split(`<!-- ${name}: `)[1];
    assert.ok(after, `README.md holds the marked ${name}`);
    const lines = after.split('\n').slice(1);
    const rows = lines.slice(0, lines.findIndex((line) => !line.startsWith('|'))).slice(2);
    return rows.map((row) => row.split('|').slice(1, -1).map((cell) => cell.trim().replace(/^["`]|["`]$/g, '')));
}

const rejectsWith = (code) => (error) => error instanceof Error && error.code === code;

test('the example program of the README runs against the bundled mock devices', async () => {
    const code = markedBlock('example', 'js');
    const before = bundledFingerprint();
    const child = await runScript(code, { cwd: root, timeoutMs: 90000 });
    const what = `${child.stdout}\n${child.stderr}`;
    assert.strictEqual(child.signal, null, what);
    assert.strictEqual(child.code, 0, what);
    for (const name of fs.readdirSync(bundled).filter((n) => n.endsWith('.json'))) {
        const { type, serialNumber } = JSON.parse(fs.readFileSync(path.join(bundled, name), 'utf8'));
        const shown = type === 'QMX_SystemHub' ? 'QMX' : type;
        assert.ok(child.stdout.includes(`${shown} ${serialNumber} `), `${name} is listed:\n${what}`);
    }
    assert.match(child.stdout, /^speaker_bass_level 0\.\.100: \{ number: \d+ \}$/m, what);
    assert.match(child.stdout, /^after set: \{ number: 60 \}$/m, what);
    assert.match(child.stdout, /^refused: .+ \(\d+\) .*!\(0<=101<=100\)$/m, what);
    assert.match(child.stdout, /^MK102K07A123457 disconnected$/m, what);
    assert.strictEqual(bundledFingerprint(), before);
});

test('the minimal mock document of the README is the bundled kbr5; without the state firmware a bare one', async (t) => {
    const minimal = JSON.parse(markedBlock('minimal document', 'json'));
    const directory = copyBundled(t, ['kbr5']);
    writeDocument(directory, 'minimal.json', minimal);
    // Type and identity only; and a firmware version at the top level, which is not read.
    writeDocument(directory, 'bare.json', { type: 'kbr5', serialNumber: 'MK555K07A000004' });
    writeDocument(directory, 'top.json', { type: 'kbr5', serialNumber: 'MK555K07A000005', firmwareVersion: '1.4.67187' });
    const { manager } = await watchDevices(t, directory, 4);

    const kbr5 = manager.getDevice('MK101K07A123456');
    const full = manager.getDevice(minimal.serialNumber);
    assert.strictEqual(full.getDeviceType(), 'kbr5');
    assert.strictEqual(full.getFirmwareVersion(), kbr5.getFirmwareVersion());
    assert.strictEqual(full.getFirmwareBuildType(), 'release');
    assert.deepStrictEqual(Object.keys(full.getCommands()).sort(), Object.keys(kbr5.getCommands()).sort());
    assert.deepStrictEqual(await full.get('speaker_volume'), await kbr5.get('speaker_volume'));

    for (const id of ['MK555K07A000004', 'MK555K07A000005']) {
        const bare = manager.getDevice(id);
        assert.strictEqual(bare.getFirmwareVersion(), '0.0.0', id);
        assert.strictEqual(Object.keys(bare.getCommands()).length, 3, id);
        await assert.rejects(bare.get('speaker_volume'), rejectsWith(418));
        assert.deepStrictEqual(await bare.get('firmware_version'), { string: '1.4.67187' });
    }
});

test('each file name of the README table gives the product and counts it says, and prints what it says', async () => {
    const rows = markedTable('generator names');
    assert.ok(rows.length >= 10, JSON.stringify(rows));
    // Generated in a child process, whose standard output carries the generator's lines; the
    // folder is not watched, so the seeds stay as written.
    const names = [...rows.map(([type, name]) => [type, name]), ['qmxsys', 'f-2-2.json']];
    const script = `
        const fs = require('fs'); const os = require('os'); const path = require('path');
        const zelkor = require(${JSON.stringify(path.join(root, 'index.js'))});
        const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-js-readme-'));
        const manager = new zelkor.WrappedZelkorDeviceManager();
        manager.initialize({});
        const seeds = ${JSON.stringify(names)}.map(([productType, name], i) => {
            const file = path.join(folder, String(i), name);
            manager.generateMockDeviceFile({ productType, firmwareVersion: '1.2.3', firmwareBuildType: 'release', path: file });
            return JSON.parse(fs.readFileSync(file, 'utf8'));
        });
        console.log('SEEDS ' + JSON.stringify(seeds));
        manager.cleanUp();
        fs.rmSync(folder, { recursive: true, force: true });`;
    const child = await runScript(script);
    const what = `${child.stdout}\n${child.stderr}`;
    assert.strictEqual(child.code, 0, what);
    const seeds = JSON.parse(/^SEEDS (.*)$/m.exec(child.stdout)[1]);
    rows.forEach(([productType, name, type, counts], i) => {
        const seed = seeds[i];
        assert.strictEqual(seed.type, type, `${productType} at ${name}`);
        if (counts) {
            const [hubs, bars, pods] = counts.split(',').map(Number);
            assert.deepStrictEqual([seed.QMX_SystemHub_count, seed.QMX_AudioBar_count, seed.QMX_MicPod_count],
                [hubs, bars, pods], `${productType} at ${name}`);
        }
    });
    const last = seeds[seeds.length - 1];
    assert.deepStrictEqual([last.QMX_SystemHub_count, last.QMX_AudioBar_count, last.QMX_MicPod_count], [1, 2, 0]);
    for (const lines of [
        'room\n2\n1\n"room-2-1-hub.json": 2 AudioBars, 1 MicPods.\n',
        '"SP-bar.json": 1 AudioBars, 0 MicPods.\n',
        '"MP-pod.json": 0 AudioBars, 1 MicPods.\n',
        'f\n2\nparsing component count failed\ninvalid vector subscript\n"f-2-2.json": 2 AudioBars, 0 MicPods.\n',
    ]) {
        assert.ok(child.stdout.includes(lines), `${JSON.stringify(lines)} in:\n${what}`);
    }
});

test('the generic camera of the README: listed, managed as a device, listed again', async (t) => {
    const folder = tempDirectory(t);
    const { manager } = await watchDevices(t, folder, 0);
    const camera = { vid: 24219, pid: 4660 };
    await manager.generateMockDeviceFile({
        productType: 'generic-uvc', firmwareVersion: '1.0.0', firmwareBuildType: 'release',
        path: path.join(folder, 'desk-cam.json'), pid: camera.pid,
    });
    await waitFor(() => manager.getGenericUvcProducts().length === 1, 15000, 'the camera listed');
    assert.deepStrictEqual(manager.getGenericUvcProducts(), [{ ...camera, name: 'desk' }]);
    assert.deepStrictEqual(manager.getDevices(), []);

    assert.strictEqual(manager.addManagedUvcProducts([camera]), null);
    await waitFor(() => manager.getDevices().length === 1, 15000, 'the camera as a device');
    const [device] = manager.getDevices();
    assert.strictEqual(device.getDeviceType(), 'generic-uvc');
    assert.match(device.getDeviceId(), /^MK.{13}\(desk\)$/);
    assert.deepStrictEqual(device.getGenericCameraInfo(), { friendlyName: 'desk', pid: 4660, vid: 24219 });
    assert.deepStrictEqual(manager.getGenericUvcProducts(), []);

    assert.strictEqual(manager.removeManagedUvcProducts([camera]), null);
    await waitFor(() => manager.getDevices().length === 0 && manager.getGenericUvcProducts().length === 1,
        15000, 'the device gone and the camera listed again');
});

test('the clock properties of the README take arrays or a Date', async (t) => {
    const { kbr5, QMX: hub } = (await openDevices(t, ['kbr5', 'qmx-hub'])).byType;
    for (const [value, text] of [[[2, 14, 5, 9], '14:05:09'], [[1, 22, 30, 0], '10:30:00 PM'],
        [new Date(2024, 5, 1, 14, 5, 9), '14:05:09']]) {
        assert.strictEqual(await kbr5.set('time', value), 'success');
        assert.deepStrictEqual(await kbr5.get('time'), { string: text });
    }
    for (const [device, name, value, code] of [
        [kbr5, 'time', [2, 24, 0, 0], 417],
        [kbr5, 'time', [2, 14, 5], 417],
        [kbr5, 'time', [2, 14, 5, 9, 0], 417],
        [kbr5, 'time', 7, 417],
        [hub, 'real_time_clock', [2024, 12, 31, 23, 59], 417],
        [hub, 'real_time_clock', [2024, 2, 30, 0, 0, 0], 417],
    ]) {
        await assert.rejects(device.set(name, value), rejectsWith(code), `${name} ${value}`);
    }
    assert.strictEqual(await hub.set('real_time_clock', new Date(2030, 0, 2, 3, 4, 5)), 'success');
    assert.match((await hub.get('real_time_clock')).string, /^2030-01-02 03:0[45]:/);
    assert.strictEqual(hub.hasCommand('real_time_clock'), false);
    assert.strictEqual(await hub.set('real_time_clock', [2024, 12, 31, 23, 59, 59]), 'success');
    // The mock's clock runs on from the date set, so the read may be a few seconds later.
    const { string } = await hub.get('real_time_clock');
    const ahead = Date.parse(string.replace(' ', 'T')) - Date.parse('2024-12-31T23:59:59');
    assert.ok(ahead >= 0 && ahead <= 60000, string);
});

test('the IoT registration of the README: any text on the kbr7, the id and key pair on the others', async (t) => {
    const { byType } = await openDevices(t, ['kbr5', 'kbr7', 'qmx-hub', 'rk47']);
    const pair = '{\n  "accessKey": "k1",\n  "deviceId": "d1"\n}';
    // The devices one beside the other: a kbr7 write waits for the bar's next status poll.
    await Promise.all(Object.entries(byType).map(async ([type, device]) => {
        const read = () => device.readIotRegistration();
        const write = async (text) => assert.strictEqual(await device.writeIotRegistration(text), 'success', type);
        assert.strictEqual(await read(), '{}', type);
        if (type === 'kbr7') {
            await write('not json');
            assert.strictEqual(await read(), 'not json');
            await write('');
            assert.strictEqual(await read(), '{}', 'kbr7 after writing ""');
            return;
        }
        for (const text of ['not json', '{"other":1}']) {
            await assert.rejects(device.writeIotRegistration(text), rejectsWith(417), `${type} ${text}`);
            assert.strictEqual(await read(), '{}', `${type} after ${text}`);
        }
        await write('{"deviceId":"d1"}');
        assert.strictEqual(await read(), '{}', `${type} after the id alone`);
        await write('{"accessKey":"k1"}');
        assert.strictEqual(await read(), pair, type);
        for (const text of ['', '{}']) {
            await write(pair);
            await write(text);
            assert.strictEqual(await read(), '{}', `${type} after writing ${JSON.stringify(text)}`);
        }
    }));
});

test('the level monitor of a device that cannot read the level returns its emitter and never emits', async (t) => {
    const { kbr5, kbr7 } = (await openDevices(t, ['kbr5', 'kbr7'], (name, document) => {
        if (name === 'kbr7') {
            document.state.firmwareVersion = '2.1.206439';
        }
    })).byType;
    assert.strictEqual(kbr5.hasCommand('voice_amp_rms_level'), false);
    assert.strictEqual(kbr7.hasCommand('voice_amp_rms_level'), true);
    await assert.rejects(kbr5.get('voice_amp_rms_level'), rejectsWith(418));

    const silent = kbr5.voiceAmpMicRmsMonitor();
    assert.ok(silent instanceof zelkor.WrappedZelkorVamMicRMSEmitter);
    const heard = [];
    silent.on('data', (level) => heard.push(level));
    silent.on('error', (error) => heard.push(error));
    // The kbr7, watched alongside, shows how long the kbr5 had to speak.
    const levels = [];
    const speaking = kbr7.voiceAmpMicRmsMonitor();
    speaking.on('data', (level) => levels.push(level));
    await waitFor(() => levels.length >= 5, 15000, 'levels of the kbr7');
    assert.deepStrictEqual(heard, []);
    assert.strictEqual(silent.cancel(), null);
    assert.strictEqual(speaking.cancel(), null);
});

test('the mock server program answers the README commands as the README says', async (t) => {
    const server = await startMockServer(t, ['kbr5.json', 'kbr7.json', 'qmx-hub.json', 'rk47.json']);
    const exchanges = markedBlock('mock_server answers', 'text').split('\n').map((line) => /^(.+?)\s+→ (.*)$/.exec(line));
    assert.ok(exchanges.length >= 10 && exchanges.every(Boolean));
    for (const [, command, answer] of exchanges) {
        assert.strictEqual(await server.command(command), answer, command);
    }
    // An empty line gets no answer, so the next answer is that of the next line: a line that
    // names nothing after its first word.
    server.child.stdin.write('\n');
    assert.strictEqual(await server.command('remove'), 'unknown ');
    assert.strictEqual(await server.command('list'), 'unknown ');
});

test('the mock_document program prints a product\'s default document, and names the types it knows for one it does not', () => {
    const { spawnSync } = require('child_process');
    // Beside the addon it is built with (build/main, or the sanitizer build's folder).
    const program = path.join(path.dirname(process.env.ZELKOR_ADDON_PATH || path.join(root, 'build', 'main', 'zelkor.node')), 'mock_document');
    const run = (...args) => spawnSync(program, args, { encoding: 'utf8' });
    // Each type the refusal below names, with the product its document is.
    const types = {
        kbr5: 'kbr5', kbr6: 'kbr6', 'dual-kbr': 'dual-kbr', kbr7: 'kbr7', kbr8: 'kbr8', rk47: 'rk47',
        'generic-uvc': 'generic-uvc', 'qmxsys-2-1': 'QMX_SystemHub', 'QMX_SystemHub-2-1': 'QMX_SystemHub',
        'qmxsys-SP': 'QMX_AudioBar', 'qmxsys-MP': 'QMX_MicPod',
    };
    for (const [type, product] of Object.entries(types)) {
        const made = run(type, 'development', type.startsWith('kbr6') || type === 'dual-kbr' ? 'AA0000000001' : 'MK101K07A000001');
        assert.strictEqual(made.status, 0, `${type}: ${made.stderr}`);
        assert.strictEqual(JSON.parse(made.stdout).type, product, type);
    }
    const unknown = run('kbr9', 'release', 'MK101K07A000001');
    assert.strictEqual(unknown.status, 1);
    assert.strictEqual(unknown.stdout, '');
    assert.strictEqual(unknown.stderr, 'mock_document: no product type "kbr9"; the types are kbr5, kbr6, dual-kbr, '
        + 'kbr7, kbr8, rk47, generic-uvc, and for a QMX system qmxsys-BARS-PODS or QMX_SystemHub-BARS-PODS (a hub '
        + 'with that many audio bars and microphone pods), qmxsys-SP (an audio bar) and qmxsys-MP (a microphone pod)\n');
    // A type it knows on a build type that it has no defaults for says so.
    const unsupported = run('kbr6', 'manufacturing', 'AA0000000001');
    assert.strictEqual(unsupported.status, 1);
    assert.strictEqual(unsupported.stderr, 'mock_document: no defaults for type kbr6 and build type manufacturing\n');
});

test('the common properties the README says a product does not list are not listed, and a get of them rejects 418', async (t) => {
    const directory = copyBundled(t, ['kbr5', 'rk47', 'qmx-hub']);
    fs.writeFileSync(path.join(directory, 'dual.json'), JSON.stringify({
        type: 'dual-kbr', buildType: 'release', boxAddress: 'AA0000000003', state: { firmwareVersion: '3.1.79' },
    }));
    const { byType } = await watchDevices(t, directory, 4);
    const unlisted = { rk47: ['serial_number', 'firmware_version'], QMX: ['serial_number'], 'dual-kbr': ['serial_number'] };
    for (const [type, names] of Object.entries(unlisted)) {
        const device = byType[type];
        for (const name of names) {
            assert.strictEqual(device.hasCommand(name), false, `${type} ${name}`);
            await assert.rejects(device.get(name), rejectsWith(418), `${type} ${name}`);
        }
    }
    assert.strictEqual(byType.QMX.getFirmwareVersion(), '0.4.11952212');
    assert.ok(byType['dual-kbr'].hasCommand('firmware_version') && byType['dual-kbr'].hasCommand('box_address'));
    for (const type of ['kbr5', 'rk47', 'QMX', 'dual-kbr']) {
        await assert.rejects(byType[type].get('no_such_property'), (error) => error.code === 418
            && error.message === 'no_such_property is not a command name that has been registered with the Zelkor Device SDK.', type);
        await assert.rejects(byType[type].set('no_such_property', 1), rejectsWith(418), type);
    }
});

test('the README\'s documents that cannot be used are each said once, in the lines it shows', async (t) => {
    const block = /<!-- unusable documents: [^>]*-->\s*```text\n([\s\S]*?)\n\s*```/.exec(readme());
    assert.ok(block, 'README.md holds the marked unusable documents');
    const directory = copyBundled(t, ['kbr5', 'kbr7', 'qmx-hub', 'rk47']);
    const expected = block[1].split('\n').map((line) => line.trim().replaceAll('/tmp/devices', directory));
    assert.strictEqual(expected.length, 2);
    writeDocument(directory, 'bar.json', { type: 'kbr7', serialNumber: 12345 });
    writeDocument(directory, 'hub.json', { type: 'QMX_SystemHub', serialNumber: 12345 });
    // Another process, whose standard output carries the module's lines: it lists the devices, asks
    // the hub of the unusable document for a property and ends once its standard input does.
    const { spawn } = require('child_process');
    const child = spawn(process.execPath, ['-e', `
        const { WrappedZelkorDeviceManager } = require(${JSON.stringify(path.join(root, 'index.js'))});
        const { waitFor } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
        const manager = new WrappedZelkorDeviceManager();
        manager.on('device-list-change', () => {});
        manager.initialize({ shouldMonitorFile: true });
        process.stdin.on('data', () => {});
        process.stdin.on('end', () => manager.cleanUp());
        (async () => {
            await manager.addMockDirectory(${JSON.stringify(directory)});
            await waitFor(() => manager.getDevices().length === 5, 30000, 'the bundled devices and the hub');
            const hub = manager.getDevice(${JSON.stringify(path.join(directory, 'hub.json'))});
            const answer = await hub.get('firmware_version').then(() => 'resolved', (e) => e.code + ' ' + e.message);
            console.log('GET ' + answer);
        })();`], { stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (data) => { stdout += data; });
    child.stderr.on('data', (data) => { stderr += data; });
    const closed = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
    t.after(() => child.kill('SIGKILL'));
    await waitFor(() => stdout.includes('GET ') && expected.every((line) => stdout.includes(line)), 30000,
        'the lines and the answer of the hub');
    child.stdin.end();
    const { code, signal } = await closed;
    assert.strictEqual(signal, null, stderr);
    assert.strictEqual(code, 0, stderr);
    const lines = stdout.trim().split('\n');
    assert.deepStrictEqual(lines.filter((line) => !line.startsWith('GET ')).sort(), expected.sort(), stdout);
    assert.deepStrictEqual(lines.filter((line) => line.startsWith('GET ')), [
        `GET 421 The mock document "${path.join(directory, 'hub.json')}" could not take "firmware_version": `
        + '"serialNumber" is a number, not a text',
    ]);
});
