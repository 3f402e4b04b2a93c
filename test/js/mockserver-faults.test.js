'use strict';
// The manager's mock-server path against faulty servers, started from the project's mock server
// program: a server that never accepts, one that lists records it cannot serve, one whose replies
// are garbage, oversize, short or stalled, one that dies and comes back; and the mock file
// generator's one-second wait, which must not take a thread of the libuv pool.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const zelkor = require('../../index.js');
const { tempDirectory, waitFor, startMockServer, reasonText, runScript } = require('./helpers.js');

const { WrappedZelkorDeviceManager: Manager } = zelkor;

// Runs support/session-child.js for the session; resolves with its report and its output.
function openInChild(session, ...options) {
    return new Promise((resolve, reject) => {
        const child = spawn(process.execPath, [path.join(__dirname, 'support', 'session-child.js'), JSON.stringify(session), ...options],
            { stdio: ['ignore', 'pipe', 'inherit'] });
        let stdout = '';
        child.stdout.on('data', (chunk) => { stdout += chunk; });
        const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
        child.on('exit', (code) => {
            clearTimeout(timer);
            const line = stdout.split('\n').find((l) => l.startsWith('RESULT '));
            if (code !== 0 || !line) {
                reject(new Error(`the child ended with ${code}: ${stdout}`));
                return;
            }
            resolve({ ...JSON.parse(line.slice('RESULT '.length)), stdout });
        });
    });
}

async function sessionManager(t, server, count) {
    const manager = new Manager();
    manager.on('device-list-change', () => {});
    manager.initialize({});
    t.after(() => manager.cleanUp());
    assert.strictEqual(await manager.addMockServerSession(server.session), null);
    await waitFor(() => manager.getDevices().length === count, 20000, 'the served devices');
    return manager;
}

test('a server that never accepts leaves the JavaScript thread free; the session resolves with null', async (t) => {
    const server = await startMockServer(t, [], ['--no-accept']);
    const result = await openInChild(server.session);
    assert.strictEqual(result.value, null);
    // It says why, before it says that it failed.
    assert.match(result.stdout, new RegExp(`Connection to server failed\\. Cannot connect to 127\\.0\\.0\\.1:${server.session.port}: Connection timed out\\.\\nFailed to start mock client\\.\\n`));
    // The connect gives up after 5 s, and the event loop turns all the while.
    assert.ok(result.settledMs >= 4000 && result.settledMs < 20000, `settled after ${result.settledMs} ms`);
    assert.ok(result.longestGapMs < 2000, `the event loop stood still for ${result.longestGapMs} ms`);
    assert.strictEqual(result.devices, 0);
});

test('cleanUp while a session is being opened settles its promise with null at once', async (t) => {
    const server = await startMockServer(t, [], ['--no-accept']);
    const result = await openInChild(server.session, 'clean-up-at-once');
    assert.strictEqual(result.value, null);
    assert.match(result.stdout, /Failed to start mock client\.\n/);
    // The connect to the server is given up at once, not after its 5 s.
    assert.ok(result.settledMs < 2000, `settled after ${result.settledMs} ms`);
});

test('records the server lists but cannot serve hold nothing up; its devices are listed', async (t) => {
    const server = await startMockServer(t, ['kbr7.json'], ['--unselectable', '300']);
    const result = await openInChild(server.session);
    assert.strictEqual(result.value, null);
    assert.match(result.stdout, /success\.\n/);
    assert.strictEqual(result.devices, 1);
    assert.ok(result.longestGapMs < 2000, `the event loop stood still for ${result.longestGapMs} ms`);
    assert.ok(result.settledMs < 20000, `settled after ${result.settledMs} ms`);
});

test('a request the server answers with garbage, too much, too little or nothing is a rejection that says so', async (t) => {
    const server = await startMockServer(t, ['kbr7.json']);
    const manager = await sessionManager(t, server, 1);
    const [device] = manager.getDevices();
    const serial = await device.get('serial_number');
    assert.ok(typeof serial.string === 'string' && serial.string.length > 0, JSON.stringify(serial));

    for (const kind of ['garbage', 'oversize', 'short', 'hangup', 'stall']) {
        assert.strictEqual(await server.command(`fault ${kind}`), `fault ${kind}`);
        for (const name of ['serial_number', 'speaker_bass_level']) {
            const reason = await device.get(name).then(
                (value) => assert.fail(`${kind}: get('${name}') resolved ${JSON.stringify(value)}`),
                (error) => error);
            assert.match(reasonText(reason), /mock server/i, `${kind}: get('${name}')`);
        }
        assert.strictEqual(await server.command('fault none'), 'fault none');
        // Answered again once the client reaches the server again.
        let value;
        await waitFor(async () => {
            value = await device.get('serial_number').catch(() => undefined);
            return value !== undefined;
        }, 20000, `${kind}: an answer after the fault`);
        assert.deepStrictEqual(value, serial, kind);
    }
});

test('a server that dies takes its devices away after three rescans; they come back with it', async (t) => {
    const server = await startMockServer(t, ['kbr7.json']);
    const manager = await sessionManager(t, server, 1);
    const [device] = manager.getDevices();
    const id = device.getDeviceId();
    // Events under the device's id (a kbr7's bars may be announced with it as well).
    const events = [];
    device.connection().on('connected', (at) => at === id && events.push('connected'));
    device.connection().on('disconnected', (at) => at === id && events.push('disconnected'));

    assert.strictEqual(await server.command('die'), 'died');
    await waitFor(() => manager.getDevices().length === 0, 20000, 'the devices to leave');
    assert.strictEqual(device.isConnected(), false);
    await waitFor(() => events.includes('disconnected'), 5000, 'the disconnected event');
    const reason = await device.get('serial_number').then(() => assert.fail('a get resolved'), (error) => error);
    assert.ok(reasonText(reason).trim().length > 0, 'an empty reason');

    assert.ok(events.every((name) => name === 'disconnected'), events.join());
    const gone = events.length;

    assert.strictEqual(await server.command('revive'), 'revived');
    await waitFor(() => manager.getDevices().length === 1, 20000, 'the devices to return');
    assert.strictEqual(manager.getDevices()[0], device);
    assert.strictEqual(device.isConnected(), true);
    await waitFor(() => events.length > gone, 5000, 'the connected event');
    assert.ok(events.slice(gone).every((name) => name === 'connected'), events.join());
    assert.ok(typeof (await device.get('serial_number')).string === 'string');
});

test('devices that come back with their server take sets at once, while they are set up again', async (t) => {
    const server = await startMockServer(t, ['kbr5.json', 'kbr7.json', 'qmx-hub.json', 'rk47.json']);
    const manager = await sessionManager(t, server, 4);
    const bar = manager.getDevices().find((device) => device.getDeviceType() === 'kbr7');
    assert.strictEqual(await bar.set('fast_calibration', 1), 'success');

    assert.strictEqual(await server.command('die'), 'died');
    await waitFor(() => manager.getDevices().length === 0, 20000, 'the devices to leave');
    assert.strictEqual(await server.command('revive'), 'revived');
    await waitFor(() => manager.getDevices().length === 4, 20000, 'the devices to return');
    // The set of an action looks its name up in the device's property list, which each device
    // reads again once it is back; the devices are set up one after the other.
    assert.strictEqual(await bar.set('fast_calibration', 1), 'success');
    assert.strictEqual(await bar.set('speaker_bass_level', 20), 'success');
});

test('a served bar whose server spoils its replies as it comes back from its restart answers "success" only once it is set up', async (t) => {
    const server = await startMockServer(t, [], [], {
        'kbr7.json': JSON.stringify({ ...JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'mock-devices', 'kbr7.json'))),
            state: { firmwareVersion: '1.2.0' } }),
    });
    const manager = await sessionManager(t, server, 1);
    const [bar] = manager.getDevices();
    const commands = Object.keys(bar.getCommands()).length;
    assert.strictEqual(bar.getFirmwareVersion(), '1.2.0');
    const seen = [];
    bar.connection().on('resetting', () => seen.push('resetting'));
    // What a program sees as the bar says it is back: its firmware, every command, and a get taken.
    let atReconnected = null;
    bar.connection().on('reconnected', () => {
        atReconnected = { firmware: bar.getFirmwareVersion(), commands: Object.keys(bar.getCommands()).length,
            listed: manager.getDevices().includes(bar) };
    });
    const answer = bar.set('devadmin_reset', 1);
    await waitFor(() => seen.length > 0, 5000, 'the restart');
    // The server spoils its replies from 3.5 s after "resetting" for 4 s: it serves the bar again 5 s
    // after the restart's request, while it still spoils them.
    await new Promise((resolve) => setTimeout(resolve, 3500));
    assert.strictEqual(await server.command('fault garbage'), 'fault garbage');
    await new Promise((resolve) => setTimeout(resolve, 4000));
    assert.strictEqual(await server.command('fault none'), 'fault none');
    assert.strictEqual(await answer, 'success');
    assert.deepStrictEqual(atReconnected, { firmware: '1.2.0', commands, listed: true });
    assert.strictEqual(typeof (await bar.get('speaker_bass_level')).number, 'number');
});

test('devices whose server comes back spoiling its replies are all listed again, the QMX hub too, once it answers well', async (t) => {
    const server = await startMockServer(t, ['kbr5.json', 'kbr7.json', 'qmx-hub.json', 'rk47.json']);
    const manager = await sessionManager(t, server, 4);
    const devices = manager.getDevices();
    const firmware = devices.map((device) => device.getFirmwareVersion());
    assert.strictEqual(await server.command('die'), 'died');
    await waitFor(() => manager.getDevices().length === 0, 20000, 'the devices to leave');
    assert.strictEqual(await server.command('fault garbage'), 'fault garbage');
    assert.strictEqual(await server.command('revive'), 'revived');
    await new Promise((resolve) => setTimeout(resolve, 3000));
    assert.strictEqual(await server.command('fault none'), 'fault none');
    // Back within a rescan and their next look, as the same objects, set up whole.
    await waitFor(() => devices.every((device) => manager.getDevices().includes(device)), 15000, 'every device back');
    assert.deepStrictEqual(devices.map((device) => device.getFirmwareVersion()), firmware);
    for (const device of devices) {
        const commands = device.getCommands();
        const property = ['speaker_bass_level', 'camera_brightness', 'firmware_version'].find((name) => commands[name]?.readable);
        assert.ok(await device.get(property), `${device.getDeviceType()}: ${property}`);
    }
});

test('the one-second wait of generateMockDeviceFile takes no thread of the libuv pool', async (t) => {
    const directory = tempDirectory(t);
    const manager = new Manager();
    manager.initialize({});
    t.after(() => manager.cleanUp());
    const started = Date.now();
    const order = [];
    const generated = [];
    // More calls than the pool has threads (4 unless UV_THREADPOOL_SIZE says otherwise).
    for (let i = 0; i < 12; ++i) {
        generated.push(manager.generateMockDeviceFile({
            productType: 'kbr5', firmwareVersion: '1.2.3', firmwareBuildType: 'release', path: path.join(directory, `g${i}.json`),
        }).then((value) => {
            order.push('generated');
            return [value, Date.now() - started];
        }));
    }
    const read = fs.promises.readFile(path.join(directory, 'g0.json')).then(() => order.push('read'));
    const results = await Promise.all(generated);
    await read;
    assert.strictEqual(order[0], 'read', order.join());
    for (const [value, after] of results) {
        assert.strictEqual(value, null);
        assert.ok(after >= 990, `a promise settled after ${after} ms`);
    }
});

test('a server that dies with requests in flight brings the same devices back each time', async (t) => {
    const server = await startMockServer(t, ['kbr5.json', 'kbr7.json', 'rk47.json']);
    const manager = await sessionManager(t, server, 3);
    const devices = manager.getDevices();
    const property = (device) => (device.getDeviceType() === 'rk47' ? 'camera_serial_number' : 'serial_number');
    // Each device is asked for its serial number again and again, as an application polls it.
    const answered = new Map();
    let polling = true;
    const polls = devices.map(async (device) => {
        while (polling) {
            try {
                await device.get(property(device));
                answered.set(device, Date.now());
            } catch {
                // Refused at once while the device is away: the poller's pace, not a wait.
                await new Promise((resolve) => setTimeout(resolve, 50));
            }
        }
    });
    t.after(async () => {
        polling = false;
        await Promise.all(polls);
    });

    for (let outage = 0; outage < 2; ++outage) {
        // Device replies come late, so that a command waits for its reply when the server dies.
        assert.strictEqual(await server.command('fault slow'), 'fault slow');
        const slowFrom = Date.now();
        await waitFor(() => devices.some((device) => answered.get(device) > slowFrom), 20000, 'a slow reply');
        assert.strictEqual(await server.command('die'), 'died');
        assert.strictEqual(await server.command('fault none'), 'fault none');
        await waitFor(() => manager.getDevices().length === 0, 20000, `the devices to leave (outage ${outage})`);

        assert.strictEqual(await server.command('revive'), 'revived');
        const revived = Date.now();
        await waitFor(() => manager.getDevices().length === 3 && devices.every((device) => answered.get(device) > revived),
            20000, `the devices to come back and answer (outage ${outage})`);
        const back = new Set(manager.getDevices());
        assert.ok(devices.every((device) => back.has(device)), `outage ${outage}: not the same device objects`);
    }
});

test('a mock client that does not start says why, and says when a retry opens its session', async (t) => {
    // The child starts the server program itself, so that it can stop and revive it between its
    // calls; its standard output holds the module's lines and its own, in order.
    const program = process.env.ZELKOR_MOCK_SERVER_PROGRAM || path.join(__dirname, '..', '..', 'build', 'main', 'mock_server');
    const folder = tempDirectory(t);
    fs.copyFileSync(path.join(__dirname, '..', '..', 'mock-devices', 'kbr5.json'), path.join(folder, 'kbr5.json'));
    const code = `
        const { spawn } = require('child_process');
        const readline = require('readline');
        const zelkor = require(${JSON.stringify(path.join(__dirname, '..', '..', 'index.js'))});
        const server = spawn(${JSON.stringify(program)}, [${JSON.stringify(folder)}], { stdio: ['pipe', 'pipe', 'inherit'] });
        const answers = [];
        readline.createInterface({ input: server.stdout }).on('line', (line) => answers.push(line));
        const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        const next = async () => {
            for (let i = 0; i < 400 && answers.length === 0; i += 1) await pause(25);
            return answers.shift();
        };
        const command = async (text) => { server.stdin.write(text + '\\n'); return next(); };
        const open = async (what, session) => {
            const manager = new zelkor.WrappedZelkorDeviceManager();
            manager.on('device-list-change', () => {});
            manager.initialize({});
            console.log('CALL', what);
            console.log('RESOLVED', await manager.addMockServerSession(session));
            return manager;
        };
        (async () => {
            const session = JSON.parse(await next());
            console.log('PORT', session.port);
            console.log(await command('die'));
            // The port given as a number, as a session object may give it.
            const manager = await open('stopped', { ...session, port: Number(session.port) });
            console.log(await command('revive'));
            for (let i = 0; i < 400 && manager.getDevices().length === 0; i += 1) await pause(25);
            console.log('DEVICES', manager.getDevices().length);
            manager.cleanUp();
            (await open('again', session)).cleanUp();
            server.stdin.end();
        })();`;
    const child = await runScript(code);
    assert.strictEqual(child.code, 0, child.stderr);
    const port = /^PORT (\d+)$/m.exec(child.stdout)[1];
    const lines = child.stdout.split('\n').filter((line) => line !== '' && line !== 'pushing a socket monitor in');
    const from = (what) => lines.slice(lines.indexOf(`CALL ${what}`) + 1);
    // A server that does not listen: the reason, the failure; once it listens again the retried
    // set-up opens, and says so.
    assert.deepStrictEqual(from('stopped').slice(0, 7), [
        `Connection to server failed. Cannot connect to 127.0.0.1:${port}: Connection refused.`,
        'Failed to start mock client.',
        'RESOLVED null',
        'revived',
        'Session opened on a retry.',
        'DEVICES 1',
        'CALL again',
    ]);
    // A session that opens at once says nothing of a retry.
    assert.deepStrictEqual(from('again'), [
        'Connection to server started and initialized.', 'Session opened.', 'success.', 'RESOLVED null',
    ]);
});
