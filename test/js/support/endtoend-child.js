'use strict';
// The end-to-end run, in a process of its own: bundled and generated documents in a watched
// directory, other bundled documents served by the mock server program; every device is found,
// read and written; one file device and one served device leave and come back; cleanUp; then the
// process must end by itself. Prints one line "ok" at the end, or throws.

const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');

const root = path.join(__dirname, '..', '..', '..');
const { WrappedZelkorDeviceManager: Manager } = require(path.join(root, 'index.js'));
const program = process.env.ZELKOR_MOCK_SERVER_PROGRAM || path.join(root, 'build', 'main', 'mock_server');
const bundled = path.join(root, 'mock-devices');

async function waitFor(condition, what, timeoutMs = 20000) {
    const deadline = Date.now() + timeoutMs;
    while (!condition()) {
        if (Date.now() > deadline) {
            throw new Error(`timed out waiting for ${what}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

function copy(names, folder) {
    fs.mkdirSync(folder, { recursive: true });
    for (const name of names) {
        fs.copyFileSync(path.join(bundled, name), path.join(folder, name));
    }
}

async function main() {
    const top = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-end-to-end-'));
    const watched = path.join(top, 'watched');
    const served = path.join(top, 'served');
    copy(['kbr5.json', 'kbr7.json'], watched);
    copy(['rk47.json', 'qmx-hub.json'], served);

    const server = spawn(program, [served], { stdio: ['pipe', 'pipe', 'inherit'] });
    const manager = new Manager();
    // Whatever happens, the manager is cleaned up and the server's input closed, so that the
    // process can end by itself.
    cleanUp = () => {
        manager.cleanUp();
        server.stdin.end();
        fs.rmSync(top, { recursive: true, force: true });
    };
    const serverLines = [];
    readline.createInterface({ input: server.stdout }).on('line', (line) => serverLines.push(line));
    const nextLine = async (what) => {
        await waitFor(() => serverLines.length > 0, what);
        return serverLines.shift();
    };
    const session = JSON.parse(await nextLine('the session line'));

    const lists = [];
    manager.on('device-list-change', (devices) => lists.push(devices));
    manager.initialize({ shouldMonitorFile: true });

    // A generated document joins the bundled ones.
    assert.strictEqual(await manager.generateMockDeviceFile({
        productType: 'kbr8', firmwareVersion: '1.1.5', firmwareBuildType: 'release',
        path: path.join(watched, 'kbr8.json'),
    }), null);
    assert.strictEqual(await manager.addMockDirectory(watched), null);
    assert.strictEqual(await manager.addMockServerSession(session), null);
    await waitFor(() => manager.getDevices().length === 5, 'five devices');
    const devices = manager.getDevices();
    const ids = devices.map((d) => d.getDeviceId());
    assert.ok(ids.every((id) => typeof id === 'string' && id.length > 0), ids.join());
    assert.strictEqual(new Set(ids).size, 5);

    // A get and a set with read-back on every device that has a writable number.
    for (const device of devices) {
        const commands = device.getCommands();
        const name = ['speaker_volume', 'microphone_gain', 'zoom_value', 'speaker_bass_level', 'speaker_mute']
            .find((n) => commands[n] && commands[n].readable && commands[n].writable);
        assert.ok(name, `${device.getDeviceType()} has a writable number`);
        const { min, max } = commands[name];
        const before = (await device.get(name)).number;
        const wanted = before === max ? min : before + 1;
        await device.set(name, wanted);
        assert.strictEqual((await device.get(name)).number, wanted, `${device.getDeviceType()} ${name}`);
    }

    // One device of each source leaves and comes back as the same object.
    const leaveAndReturn = async (device, leave, back) => {
        const seen = [];
        device.connection().on('disconnected', (id) => seen.push(['disconnected', id]));
        device.connection().on('connected', (id) => seen.push(['connected', id]));
        const listsBefore = lists.length;
        await leave();
        await waitFor(() => !manager.getDevices().includes(device), 'the device gone');
        await back();
        await waitFor(() => manager.getDevices().includes(device), 'the device back');
        await waitFor(() => seen.some(([name]) => name === 'connected'), 'its connected event');
        const id = device.getDeviceId().toUpperCase();
        assert.deepStrictEqual(seen.filter(([, who]) => who === id).map(([name]) => name),
            ['disconnected', 'connected']);
        await waitFor(() => lists.slice(listsBefore).some((list) => !list.includes(device)),
            'a device-list-change without it');
        await waitFor(() => lists.length > listsBefore && lists[lists.length - 1].includes(device),
            'a device-list-change with the same object again');
    };
    const kbr5 = devices.find((d) => d.getDeviceType() === 'kbr5');
    const kbr5File = path.join(watched, 'kbr5.json');
    const kept = `${kbr5File}.kept`;
    await leaveAndReturn(kbr5, async () => fs.renameSync(kbr5File, kept),
        async () => fs.renameSync(kept, kbr5File));
    const rk47 = devices.find((d) => d.getDeviceType() === 'rk47');
    const answer = async (text) => {
        server.stdin.write(`${text}\n`);
        return nextLine(`the answer to ${text}`);
    };
    await leaveAndReturn(rk47, async () => assert.strictEqual(await answer('remove rk47'), 'removed rk47'),
        async () => assert.strictEqual(await answer('restore rk47'), 'restored rk47'));

    console.log('ok');
}

let cleanUp = () => {};
main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
}).finally(() => cleanUp());
