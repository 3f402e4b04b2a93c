'use strict';
// Mock-server outage benchmark. Each try starts the project's mock server (build/main/mock_server)
// on copies of the bundled kbr5, kbr7 and rk47 documents and a fresh device manager with that
// session; while the application gets a property of each device every 500 ms, the server dies as
// soon as the three devices are listed and comes back on the same port 9 s later. A try counts
// as recovered when the three devices are listed again, as the same objects, and each has
// answered a get since the server came back. Reports every try and the number tried and
// recovered, with how long the devices took to come back. Run after a build:
//   node bench/outages.js [--tries N] [--away SECONDS] [--interval MS] [--bound SECONDS] [--verbose]
// (defaults: 30 tries, 9 s away, a get of each device every 500 ms, 60 s to come back;
// --verbose prints the device list changes and the connection events).

const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');

const root = path.join(__dirname, '..');
const program = process.env.ZELKOR_MOCK_SERVER_PROGRAM || path.join(root, 'build', 'main', 'mock_server');
process.env.ZELKOR_ADDON_PATH = process.env.ZELKOR_ADDON_PATH || path.join(root, 'build', 'main', 'zelkor.node');
const zelkor = require(path.join(root, 'index.js'));

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function option(name, fallback) {
    const at = process.argv.indexOf(name);
    return at >= 0 && at + 1 < process.argv.length ? Number(process.argv[at + 1]) : fallback;
}

const tries = option('--tries', 30);
const awayMs = option('--away', 9) * 1000;
const intervalMs = option('--interval', 500);
const boundMs = option('--bound', 60) * 1000;
const verbose = process.argv.includes('--verbose');

async function until(condition, ms) {
    for (const deadline = Date.now() + ms; !condition();) {
        if (Date.now() > deadline) {
            return false;
        }
        await sleep(20);
    }
    return true;
}

// The mock server on a folder of copies; `command` sends one line and resolves with its answer.
async function startServer(folder) {
    const child = spawn(program, [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
    const lines = [];
    readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
    const next = async () => {
        if (!(await until(() => lines.length > 0, 15000))) {
            throw new Error('the mock server did not answer');
        }
        return lines.shift();
    };
    const session = JSON.parse(await next());
    const command = async (text) => {
        child.stdin.write(`${text}\n`);
        return next();
    };
    const stop = () => new Promise((resolve) => {
        child.on('exit', resolve);
        child.stdin.end();
    });
    return { session, command, stop };
}

async function oneTry(number) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-bench-outages-'));
    for (const name of ['kbr5', 'kbr7', 'rk47']) {
        fs.copyFileSync(path.join(root, 'mock-devices', `${name}.json`), path.join(folder, `${name}.json`));
    }
    const server = await startServer(folder);
    const started = Date.now();
    const stamp = () => `${((Date.now() - started) / 1000).toFixed(1)} s`;
    const manager = new zelkor.WrappedZelkorDeviceManager();
    manager.on('device-list-change', (devices) => {
        if (verbose) {
            console.log(`  ${stamp()} list: ${devices.map((d) => d.getDeviceType()).join(', ') || '(none)'}`);
        }
    });
    manager.initialize({});
    let timer;
    try {
        if ((await manager.addMockServerSession(server.session)) !== null) {
            throw new Error('the session did not open');
        }
        if (!(await until(() => manager.getDevices().length === 3, 20000))) {
            throw new Error('the three devices were not listed');
        }
        const devices = manager.getDevices();
        for (const device of devices) {
            const type = device.getDeviceType();
            for (const event of ['connected', 'disconnected']) {
                device.connection().on(event, (id) => verbose && id === device.getDeviceId() && console.log(`  ${stamp()} ${type} ${event}`));
            }
        }
        // The application's gets: one of each device every interval, answered or not.
        const answered = new Map();
        let failed = 0;
        const getEach = () => {
            for (const device of devices) {
                const property = device.getDeviceType() === 'rk47' ? 'camera_serial_number' : 'serial_number';
                device.get(property).then(() => answered.set(device, Date.now()), () => { failed += 1; });
            }
        };
        getEach();
        timer = setInterval(getEach, intervalMs);

        // Dies as soon as the devices are listed; back after the outage.
        await server.command('die');
        if (verbose) {
            console.log(`  ${stamp()} server died`);
        }
        await sleep(awayMs);
        await server.command('revive');
        const revived = Date.now();
        if (verbose) {
            console.log(`  ${stamp()} server revived`);
        }
        const back = await until(() => {
            const listed = new Set(manager.getDevices());
            return listed.size === 3 && devices.every((device) => listed.has(device) && answered.get(device) > revived);
        }, boundMs);
        const took = Date.now() - revived;
        console.log(`try ${number}: ${back ? `back ${(took / 1000).toFixed(1)} s after the server` : `not back within ${boundMs / 1000} s (${manager.getDevices().length} listed)`}, ${failed} gets failed`);
        return back ? took : null;
    } finally {
        clearInterval(timer);
        manager.cleanUp();
        await server.stop();
        fs.rmSync(folder, { recursive: true, force: true });
    }
}

async function main() {
    console.log(`${tries} tries: the server dies as soon as the devices are listed and comes back ${awayMs / 1000} s later; gets every ${intervalMs} ms`);
    const times = [];
    let tried = 0;
    for (let i = 1; i <= tries; ++i) {
        tried += 1;
        const took = await oneTry(i);
        if (took !== null) {
            times.push(took);
        }
    }
    times.sort((a, b) => a - b);
    const seconds = (ms) => `${(ms / 1000).toFixed(1)} s`;
    console.log(`tried ${tried}, recovered ${times.length}` +
        (times.length ? `; back after ${seconds(times[Math.floor(times.length / 2)])} (median), ${seconds(times[times.length - 1])} (longest)` : ''));
    process.exitCode = times.length === tried ? 0 : 1;
}

main().catch((error) => {
    console.error(error);
    process.exit(2);
});
