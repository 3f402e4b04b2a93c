'use strict';
// The main job: discover the bundled mock devices, list them, read a few properties of each, set
// one and read it back.
//
//   npm start [-- --mock-server <session file>]
//
// On a machine where the module is not built yet, the set-up script and the build run first.
// The bundled documents in mock-devices/ are copied to a new temporary directory (mock devices
// rewrite their files), which the device manager watches. With a mock server named (the option
// above or ZELKOR_MOCK_SERVER), its session's devices are opened and reported too.

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..');
const addonPath = process.env.ZELKOR_ADDON_PATH || path.join(root, 'build', 'main', 'zelkor.node');
const bundled = path.join(root, 'mock-devices');
const discoveryTimeoutMs = 20000;

function run(command, args) {
    const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
    if (result.status !== 0) {
        throw new Error(`${command} ${args.join(' ')} failed`);
    }
}

function buildWhenMissing() {
    if (fs.existsSync(addonPath)) {
        return;
    }
    console.log('The module is not built yet: setting up and building it first.');
    run('bash', [path.join('scripts', 'setup.sh')]);
    run('cmake', ['-S', '.', '-B', path.join('build', 'main'), '-G', 'Ninja',
        '-DCMAKE_BUILD_TYPE=RelWithDebInfo']);
    run('cmake', ['--build', path.join('build', 'main'), '--target', 'zelkor_addon']);
}

function mockServerFile() {
    const index = process.argv.indexOf('--mock-server');
    if (index >= 0) {
        if (!process.argv[index + 1]) {
            throw new Error('--mock-server needs the path of a session file');
        }
        return process.argv[index + 1];
    }
    return process.env.ZELKOR_MOCK_SERVER || null;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls the device list until it holds `count` devices or the time is up.
async function waitForDevices(manager, count, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    let devices = manager.getDevices();
    while (devices.length < count && Date.now() < deadline) {
        await sleep(100);
        devices = manager.getDevices();
    }
    return devices;
}

function describe(device) {
    return {
        id: device.getDeviceId(),
        type: device.getDeviceType(),
        firmware: device.getFirmwareVersion(),
        build: device.getFirmwareBuildType(),
        connected: device.isConnected(),
    };
}

function printDevices(title, devices) {
    console.log(title);
    for (const device of devices) {
        const d = describe(device);
        console.log(`  ${d.id || '(no id)'}  ${d.type}  firmware ${d.firmware} (${d.build})  ` +
            `${d.connected ? 'connected' : 'not connected'}`);
    }
}

// Properties read on every device that lists them, and the writable ones tried (first listed
// wins) for the set-and-read-back step.
const readNames = ['serial_number', 'firmware_version', 'speaker_volume', 'microphone_mute',
    'zoom_value', 'pan_value'];
const writeNames = ['speaker_volume', 'microphone_gain', 'zoom_value', 'camera_brightness'];

function describeValue(value) {
    if (value && typeof value === 'object') {
        if ('string' in value) {
            return JSON.stringify(value.string);
        }
        if ('number' in value) {
            return String(value.number);
        }
    }
    return JSON.stringify(value);
}

function failureText(error) {
    return error && error.message ? error.message : String(error);
}

// Reads a few properties, sets one and reads it back; one line each.
async function exerciseProperties(device) {
    const lines = [];
    const commands = device.getCommands();
    for (const name of readNames.filter((n) => commands[n] && commands[n].readable)) {
        try {
            lines.push(`${name} = ${describeValue(await device.get(name))}`);
        } catch (error) {
            lines.push(`${name}: read failed: ${failureText(error)}`);
        }
    }
    const target = writeNames.find((n) => commands[n] && commands[n].readable && commands[n].writable);
    if (target) {
        const { min, max } = commands[target];
        try {
            const before = (await device.get(target)).number;
            const wanted = before === max ? min : Math.min(max, Math.max(min, before + 1));
            await device.set(target, wanted);
            const after = (await device.get(target)).number;
            lines.push(`${target} set from ${before} to ${wanted}, read back ${after}` +
                (after === wanted ? '' : ' (MISMATCH)'));
        } catch (error) {
            lines.push(`${target}: set failed: ${failureText(error)}`);
        }
    }
    return lines;
}

async function main() {
    buildWhenMissing();
    const { WrappedZelkorDeviceManager } = require(path.join(root, 'index.js'));

    const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-mock-devices-'));
    fs.cpSync(bundled, directory, { recursive: true });
    const documents = fs.readdirSync(bundled).filter((name) => name.endsWith('.json')).sort();
    const expected = documents.length;
    console.log(`Mock device documents (${expected}):`);
    for (const name of documents) {
        const document = JSON.parse(fs.readFileSync(path.join(bundled, name), 'utf8'));
        const identity = document.serialNumber || document.boxAddress || '';
        console.log(`  ${name}  ${document.type}  ${identity}`);
    }

    const manager = new WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    try {
        manager.initialize({ shouldMonitorFile: true });
        await manager.addMockDirectory(directory);
        const devices = await waitForDevices(manager, expected, discoveryTimeoutMs);
        if (devices.length < expected) {
            console.error(`Only ${devices.length} of the ${expected} bundled mock devices were ` +
                `discovered within ${discoveryTimeoutMs / 1000} s.`);
            process.exitCode = 1;
        }
        printDevices(`Bundled mock devices (${devices.length}):`, devices);
        console.log('Properties:');
        for (const device of devices) {
            console.log(`  ${device.getDeviceId() || '(no id)'} (${device.getDeviceType()}):`);
            for (const line of await exerciseProperties(device)) {
                console.log(`    ${line}`);
            }
        }

        const sessionFile = mockServerFile();
        if (sessionFile) {
            const known = new Set(devices.map((d) => d.getDeviceId()));
            await manager.addMockServerSession(sessionFile);
            const all = manager.getDevices();
            const served = all.filter((d) => !known.has(d.getDeviceId()));
            printDevices(`Mock-server devices (${served.length}):`, served);
        }
        console.log(`Report: ${devices.length} bundled mock device(s) discovered and listed.`);
    } finally {
        manager.cleanUp();
        fs.rmSync(directory, { recursive: true, force: true });
    }
}

main().catch((error) => {
    console.error(error && error.message ? error.message : error);
    process.exitCode = 1;
});
