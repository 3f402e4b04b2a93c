'use strict';
// The main job: discover the bundled mock devices, list them, read a few properties of each, set
// one and read it back.
//
//   npm start [-- --mock-server <session file>]
//
// The option (or ZELKOR_MOCK_SERVER naming the file) is checked and the session file read before
// anything else; any other argument ends the run at once with the usage and status 2. On a machine where the module is not built yet, the set-up script and the build
// (configured from CMakePresets.json, as npm test configures it) run next. The bundled documents
// in mock-devices/ are copied to a new temporary directory (mock devices rewrite their files),
// which a device manager watches. The mock-server session is opened by a second device manager,
// so that the served devices are told apart from the bundled ones by where they came from, even
// when they are copies of the same documents. The run ends with status 1 when a bundled device
// is missing or the session does not open.

const { spawnSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const root = path.join(__dirname, '..');
const addonPath = process.env.ZELKOR_ADDON_PATH || path.join(root, 'build', 'main', 'zelkor.node');
const bundled = path.join(root, 'mock-devices');
const discoveryTimeoutMs = 20000;
// Served devices are counted once their number has held still this long (the mock-server monitor
// rescans every 2 s).
const settleMs = 2500;
const probeTimeoutMs = 5000;

const usage = 'usage: npm start [-- --mock-server SESSION_FILE]';

// A failure that ends the run with its message alone, and `status`.
class StartError extends Error {
    constructor(message, status = 1) {
        super(message);
        this.status = status;
    }
}

function run(command, args) {
    const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
    if (result.status !== 0) {
        throw new StartError(`${command} ${args.join(' ')} failed`);
    }
}

function buildWhenMissing() {
    if (fs.existsSync(addonPath)) {
        return;
    }
    console.log('The module is not built yet: setting up and building it first.');
    run('bash', [path.join('scripts', 'setup.sh')]);
    run('cmake', ['--preset', 'main']);
    const jobs = process.env.ZELKOR_JOBS ? ['--parallel', process.env.ZELKOR_JOBS] : [];
    run('cmake', ['--build', '--preset', 'main', '--target', 'zelkor_addon', ...jobs]);
}

// The text of a regular file of at most 64 KiB, as the module itself reads a session file: a
// device such as /dev/zero would fill the memory and a pipe without a writer would never end, so
// the file is opened without waiting and looked at before anything is read.
const kMaxSessionFile = 65536;
function readSmallFile(file) {
    const fd = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
    try {
        const stat = fs.fstatSync(fd);
        if (!stat.isFile()) {
            throw new Error('it is not a regular file');
        }
        if (stat.size > kMaxSessionFile) {
            throw new Error(`it is larger than ${kMaxSessionFile} bytes`);
        }
        return fs.readFileSync(fd, 'utf8');
    } finally {
        fs.closeSync(fd);
    }
}

// The session file named by --mock-server (or ZELKOR_MOCK_SERVER), read and checked; null when
// none is named. An argument that is no such option is refused with the usage.
function readSession(argv, env) {
    let file = null;
    for (let i = 0; i < argv.length; i += 1) {
        if (argv[i] !== '--mock-server') {
            const what = argv[i].startsWith('-') ? 'unknown option' : 'unexpected argument';
            throw new StartError(`npm start: ${what} ${argv[i]}\n${usage}`, 2);
        }
        file = argv[i + 1];
        if (!file || file.startsWith('--')) {
            throw new StartError('--mock-server needs the path of a session file');
        }
        i += 1;
    }
    if (file === null && env.ZELKOR_MOCK_SERVER) {
        file = env.ZELKOR_MOCK_SERVER;
    }
    if (!file) {
        return null;
    }
    let session;
    try {
        session = JSON.parse(readSmallFile(file));
    } catch (error) {
        throw new StartError(`cannot read the session file ${file}: ${error.message}`);
    }
    const members = ['address', 'port', 'session'];
    if (!session || typeof session !== 'object' || members.some((m) => typeof session[m] !== 'string')) {
        throw new StartError(`cannot read the session file ${file}: it needs the string members ` +
            '"address", "port" and "session"');
    }
    return { file, address: session.address, port: session.port };
}

// Resolves when the mock server accepts a connection; a server that cannot be reached ends the
// run at once instead of after the discovery time. A port given by a service name is left to the
// session itself.
function probeServer({ address, port }) {
    return new Promise((resolve, reject) => {
        if (!/^[0-9]+$/.test(port) || Number(port) > 65535) {
            resolve();
            return;
        }
        const socket = net.connect({ host: address, port: Number(port) });
        const fail = (reason) => {
            socket.destroy();
            reject(new StartError(`cannot reach the mock server ${address}:${port}: ${reason}`));
        };
        socket.setTimeout(probeTimeoutMs, () => fail(`no answer within ${probeTimeoutMs / 1000} s`));
        socket.once('error', (error) => fail(error.message));
        socket.once('connect', () => {
            socket.end();
            resolve();
        });
    });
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

// Polls the device list until it holds at least one device and its size has held still for
// `settleMs`, or the time is up.
async function waitForSettledDevices(manager, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    let devices = manager.getDevices();
    let stableSince = Date.now();
    while (Date.now() < deadline) {
        if (devices.length > 0 && Date.now() - stableSince >= settleMs) {
            break;
        }
        await sleep(100);
        const now = manager.getDevices();
        if (now.length !== devices.length) {
            stableSince = Date.now();
        }
        devices = now;
    }
    return devices;
}

function printDevices(title, devices) {
    console.log(title);
    for (const device of devices) {
        console.log(`  ${device.getDeviceId() || '(no id)'}  ${device.getDeviceType()}  ` +
            `firmware ${device.getFirmwareVersion()} (${device.getFirmwareBuildType()})  ` +
            `${device.isConnected() ? 'connected' : 'not connected'}`);
    }
}

// Properties read on every device that lists them as readable.
const readNames = ['serial_number', 'firmware_version', 'speaker_volume', 'microphone_mute',
    'zoom_value', 'pan_value'];
// Properties preferred for the set-and-read-back step where a device lists them.
const preferredNames = ['speaker_volume', 'speaker_bass_level', 'camera_brightness', 'zoom_value'];
// Names of actions and resets, which are never chosen even when listed as readable.
const actionPattern = /reset|restore|calibrat|zfwup|preset|button|power|update/;

// The properties a device lists as readable and writable with a numeric range, in the order in
// which they are tried: the preferred names, then plain ranges, then ranges with value labels.
function settableProperties(commands) {
    const candidates = Object.entries(commands)
        .filter(([name, c]) => c.readable && c.writable && Number.isInteger(c.min) &&
            Number.isInteger(c.max) && c.max > c.min && !actionPattern.test(name))
        .map(([name, c]) => ({ name, ...c }));
    const rank = (c) => {
        const preferred = preferredNames.indexOf(c.name);
        return preferred >= 0 ? preferred : preferredNames.length + (c.valuemap ? 1 : 0);
    };
    return candidates
        .map((c, order) => ({ c, order }))
        .sort((a, b) => rank(a.c) - rank(b.c) || a.order - b.order)
        .map(({ c }) => c);
}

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

// Reads a few properties, sets one and reads it back; one line each. `counts.sets` grows by one
// when the value set is read back.
async function exerciseProperties(device, counts) {
    const lines = [];
    const commands = device.getCommands();
    for (const name of readNames.filter((n) => commands[n] && commands[n].readable)) {
        try {
            lines.push(`${name} = ${describeValue(await device.get(name))}`);
        } catch (error) {
            lines.push(`${name}: read failed: ${failureText(error)}`);
        }
    }
    const candidates = settableProperties(commands);
    if (candidates.length === 0) {
        lines.push('(no property is listed as readable and writable with a numeric range)');
        return lines;
    }
    // The first candidate whose value reads as a number is set; a read that fails or gives no
    // number moves on to the next one.
    let lastFailure = null;
    for (const { name, min, max, step } of candidates.slice(0, 5)) {
        let before;
        try {
            before = (await device.get(name)).number;
        } catch (error) {
            lastFailure = `${name}: read failed: ${failureText(error)}`;
            continue;
        }
        if (typeof before !== 'number') {
            lastFailure = `${name}: read gave no number`;
            continue;
        }
        const stride = step > 0 ? step : 1;
        const wanted = before + stride <= max ? before + stride : Math.max(min, before - stride);
        try {
            await device.set(name, wanted);
            const after = (await device.get(name)).number;
            lines.push(`${name} set from ${before} to ${wanted}, read back ${after}` +
                (after === wanted ? '' : ' (MISMATCH)'));
            if (after === wanted) {
                counts.sets += 1;
            }
        } catch (error) {
            lines.push(`${name}: set failed: ${failureText(error)}`);
        }
        return lines;
    }
    lines.push(lastFailure);
    return lines;
}

async function printProperties(devices, counts) {
    console.log('Properties:');
    for (const device of devices) {
        console.log(`  ${device.getDeviceId() || '(no id)'} (${device.getDeviceType()}):`);
        for (const line of await exerciseProperties(device, counts)) {
            console.log(`    ${line}`);
        }
    }
}

function newManager(options) {
    const { WrappedZelkorDeviceManager } = require(path.join(root, 'index.js'));
    const manager = new WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    manager.initialize(options);
    return manager;
}

async function main() {
    const session = readSession(process.argv.slice(2), process.env);
    if (session) {
        await probeServer(session);
    }
    buildWhenMissing();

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

    const managers = [];
    const counts = { sets: 0 };
    try {
        const local = newManager({ shouldMonitorFile: true });
        managers.push(local);
        await local.addMockDirectory(directory);
        const devices = await waitForDevices(local, expected, discoveryTimeoutMs);
        if (devices.length < expected) {
            console.error(`Only ${devices.length} of the ${expected} bundled mock devices were ` +
                `discovered within ${discoveryTimeoutMs / 1000} s.`);
            process.exitCode = 1;
        }
        printDevices(`Bundled mock devices (${devices.length}):`, devices);
        await printProperties(devices, counts);

        let served = [];
        if (session) {
            // A manager of its own, with no monitor but the session's.
            const remote = newManager({});
            managers.push(remote);
            await remote.addMockServerSession(session.file);
            served = await waitForSettledDevices(remote, discoveryTimeoutMs);
            if (served.length === 0) {
                console.error(`The mock-server session of ${session.file} did not open: no device ` +
                    `was served within ${discoveryTimeoutMs / 1000} s.`);
                process.exitCode = 1;
            }
            printDevices(`Mock-server devices (${served.length}):`, served);
            await printProperties(served, counts);
        }
        const total = devices.length + served.length;
        console.log(`Report: ${devices.length} bundled mock device(s)` +
            (session ? ` and ${served.length} mock-server device(s)` : '') +
            ` discovered and listed; a property set and read back on ${counts.sets} of ${total}.`);
    } finally {
        for (const manager of managers) {
            manager.cleanUp();
        }
        fs.rmSync(directory, { recursive: true, force: true });
    }
}

main().catch((error) => {
    console.error(error instanceof StartError ? error.message : (error && error.stack) || error);
    process.exitCode = error instanceof StartError ? error.status : 1;
});
