'use strict';
// Stalls of the JavaScript thread: the longest time the event loop stood still while the module
// worked through each case below. Every case runs in a node process of its own (this script
// started again with the case's name), with a probe timer every 2 ms; a stall is the time between
// two turns of the loop beyond the probe's own period, and a synchronous call's own duration
// counts too. The floor is the same probe over an idle loop, in the same run. Goal: under 50 ms.
//
//   node bench/stall.js [case ...]        (after a build; all cases when none is named)
//
// Cases:
//   idle                 the floor: nothing but the probe, 2 s
//   no-accept            addMockServerSession with a server that never accepts a connection
//   unselectable-300     a server whose list holds 300 records it cannot serve (and one kbr7)
//   random-4096          a server whose list holds 4,096 records of random bytes
//   document-50mb        a 50 MB mock document: addMockDirectory until it is listed, one set, and
//                        (in a second manager) cleanUp while it is being set up
//   managed-200000       addManagedUvcProducts then removeManagedUvcProducts of 200,000 entries
//   managed-1000000      the same with 1,000,000 entries
//   level-monitor        voiceAmpMicRmsMonitor() on each of the four bundled devices, and 1.5 s after
//   load-unrecognised    loadFirmware of a 4-byte image on the bundled kbr5, to its final event
//   load-complete        loadFirmware of a 300,000-byte image that completes on the bundled kbr5
//   test-tone            playTestTone on the bundled kbr5, cancelled, to its final event
//   fast-calibration     fastCalibrateWithStatus on the bundled kbr5, to its final event
//   get-hardware         getHardware on each of the four bundled devices
//   power-cycle          powerCycle on the bundled kbr7
//   set-list-1000000     set of "speaker_bass_level" to a list of 1,000,000 numbers and to a text of
//                        100,000 digits on the bundled kbr5, until both are refused
//   mixer-buffer-N       writeMixerEngineConfig of an N MiB Buffer on the bundled QMX hub, to its
//                        outcome (mixer-buffer-16, -64 and -256 by default)
//   mixer-array          writeMixerEngineConfig of {data: an array of 8,388,608 numbers} (a text of
//                        64 MiB) on the bundled QMX hub, to its outcome
//   mixer-texts          the same with {rows: 3,000,000 texts of 6 letters} (a text of 26 MiB)
//   mixer-numbers        the same with {data: 1,048,576 numbers} (a text of 8 MiB, which is stored)
//   cleanup-N            cleanUp of a manager with N mock devices (the bundled documents in turn)
//                        at rest, and how long the process's threads take to be back to what
//                        they were before initialize (cleanup-1, -100, -300 and -4000 by default)
//
// The mock server program is build/main/mock_server (or ZELKOR_MOCK_SERVER_PROGRAM); the module
// is build/main/zelkor.node (or ZELKOR_ADDON_PATH).

const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');
const { performance } = require('perf_hooks');
const { startProbe, threadCount, writeBundledDevices } = require('../test/js/helpers.js');

const root = path.join(__dirname, '..');
const program = process.env.ZELKOR_MOCK_SERVER_PROGRAM || path.join(root, 'build', 'main', 'mock_server');
const goalMs = 50;
const cases = ['idle', 'no-accept', 'unselectable-300', 'random-4096', 'document-50mb', 'managed-200000', 'managed-1000000',
    'level-monitor', 'load-unrecognised', 'load-complete', 'test-tone', 'fast-calibration', 'get-hardware', 'power-cycle',
    'set-list-1000000', 'mixer-buffer-16', 'mixer-buffer-64', 'mixer-buffer-256', 'mixer-array', 'mixer-texts', 'mixer-numbers',
    'cleanup-1', 'cleanup-100', 'cleanup-300', 'cleanup-4000'];
const bundled = ['kbr5.json', 'kbr7.json', 'qmx-hub.json', 'rk47.json'];

// ---- In the case's own process -------------------------------------------------------------

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(condition, timeoutMs) {
    const deadline = Date.now() + timeoutMs;
    while (!condition()) {
        if (Date.now() > deadline) {
            return false;
        }
        await sleep(10);
    }
    return true;
}

function Manager() {
    const { WrappedZelkorDeviceManager } = require(path.join(root, 'index.js'));
    const manager = new WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    return manager;
}

// Starts the mock server program; resolves with the child and its session.
async function startServer(folder, args) {
    const child = spawn(program, [...args, folder], { stdio: ['pipe', 'pipe', 'inherit'] });
    const line = await new Promise((resolve, reject) => {
        readline.createInterface({ input: child.stdout }).once('line', resolve);
        child.once('exit', (code) => reject(new Error(`the mock server ended with ${code}`)));
    });
    return { child, session: JSON.parse(line) };
}

async function sessionCase(args, documents) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-stall-'));
    for (const name of documents) {
        fs.copyFileSync(path.join(root, 'mock-devices', name), path.join(folder, name));
    }
    const server = await startServer(folder, args);
    const manager = Manager();
    manager.initialize({});
    const rssBefore = process.memoryUsage().rss;
    const probe = startProbe();
    const start = performance.now();
    const promise = probe.step('addMockServerSession', () => manager.addMockServerSession(server.session));
    await promise;
    const settledMs = performance.now() - start;
    // What the open set off goes on for a while: two rescans more.
    await sleep(4500);
    const devices = manager.getDevices().length;
    const result = probe.stop();
    const rssGrowthMb = (process.memoryUsage().rss - rssBefore) / 1048576;
    probe.step('cleanUp', () => manager.cleanUp());
    server.child.stdin.end();
    fs.rmSync(folder, { recursive: true, force: true });
    return { ...result, settledMs, devices, rssGrowthMb };
}

function bigDocument() {
    const document = JSON.parse(fs.readFileSync(path.join(root, 'mock-devices', 'kbr7.json'), 'utf8'));
    // Padding of the user's own: 50 MB of members the system does not read.
    const padding = {};
    const chunk = 'x'.repeat(1000);
    for (let i = 0; i < 50 * 1024; ++i) {
        padding[`member${i}`] = chunk;
    }
    document.userPadding = padding;
    return JSON.stringify(document);
}

async function documentCase() {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-stall-'));
    const text = bigDocument();
    fs.writeFileSync(path.join(folder, 'big.json'), text);
    const result = { documentMb: text.length / 1048576 };

    const manager = Manager();
    manager.initialize({ shouldMonitorFile: true });
    let probe = startProbe();
    let start = performance.now();
    await probe.step('addMockDirectory', () => manager.addMockDirectory(folder));
    const listed = await until(() => probe.step('getDevices', () => manager.getDevices()).length === 1, 120000);
    result.listedMs = performance.now() - start;
    if (listed) {
        const [device] = manager.getDevices();
        start = performance.now();
        await probe.step('set', () => device.set('speaker_volume', 7)).catch(() => {});
        result.setMs = performance.now() - start;
    }
    result.listed = listed;
    Object.assign(result, { addAndSet: probe.stop() });
    manager.cleanUp();

    const second = Manager();
    second.initialize({ shouldMonitorFile: true });
    probe = startProbe();
    await probe.step('addMockDirectory', () => second.addMockDirectory(folder));
    await sleep(100);  // the document is being read and the device set up
    probe.step('cleanUp', () => second.cleanUp());
    await sleep(200);
    result.cleanUpDuringSetUp = probe.stop();
    result.stallMs = Math.max(result.addAndSet.stallMs, result.cleanUpDuringSetUp.stallMs);
    fs.rmSync(folder, { recursive: true, force: true });
    return result;
}

async function managedCase(count) {
    const manager = Manager();
    manager.initialize({ shouldMonitorFile: true, shouldMonitorUsb: true });
    const products = [];
    for (let i = 0; i < count; ++i) {
        products.push({ vid: 0x1000 + (i >> 16), pid: i & 0xffff });
    }
    const probe = startProbe();
    probe.step('addManagedUvcProducts', () => manager.addManagedUvcProducts(products));
    await sleep(100);
    probe.step('removeManagedUvcProducts', () => manager.removeManagedUvcProducts(products));
    await sleep(1000);  // the rescans that follow
    const result = probe.stop();
    manager.cleanUp();
    return result;
}

// The four bundled devices in a manager of their own; `run(byType, probe)` runs under the probe.
async function bundledCase(run) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-stall-'));
    for (const name of bundled) {
        fs.copyFileSync(path.join(root, 'mock-devices', name), path.join(folder, name));
    }
    const manager = Manager();
    manager.initialize({ shouldMonitorFile: true });
    await manager.addMockDirectory(folder);
    await until(() => manager.getDevices().length === bundled.length, 60000);
    const byType = {};
    for (const device of manager.getDevices()) {
        byType[device.getDeviceType()] = device;
    }
    const probe = startProbe();
    const start = performance.now();
    const extra = await run(byType, probe);
    const result = { ...probe.stop(), ...extra, ms: performance.now() - start };
    manager.cleanUp();
    fs.rmSync(folder, { recursive: true, force: true });
    return result;
}

// writeMixerEngineConfig of the value on the bundled QMX hub, to its outcome; the value is made
// before the probe starts.
async function mixerCase(value) {
    return bundledCase(async (byType, probe) => {
        const text = (error) => `${error.name} ${error.code || ''} ${error.message} ${error.details || ''}`.slice(0, 160);
        const start = performance.now();
        // A refusal thrown by the call counts as its outcome; the call's own time is a step.
        const result = probe.step('writeMixerEngineConfig', () => {
            try {
                return byType.QMX.writeMixerEngineConfig(value);
            } catch (error) {
                return error;
            }
        });
        const outcome = result instanceof Error ? text(result) : await result.catch(text);
        return { outcome, settledMs: performance.now() - start };
    });
}

// cleanUp of a manager with `count` devices that are at rest.
async function cleanUpCase(count) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-stall-'));
    writeBundledDevices(folder, count, 'STALL');
    await fs.promises.stat(folder);  // node's own pool threads start on first use
    const threadsBefore = threadCount();
    const manager = Manager();
    manager.initialize({ shouldMonitorFile: true });
    await manager.addMockDirectory(folder);
    const listed = await until(() => manager.getDevices().length === count, 300000);
    await sleep(2000);  // the devices' first requests settle
    const threadsListed = threadCount();
    const probe = startProbe();
    probe.step('cleanUp', () => manager.cleanUp());
    const start = performance.now();
    const threadsBack = await until(() => threadCount() <= threadsBefore, 60000);
    const threadsBackMs = performance.now() - start;
    await sleep(100);
    const result = probe.stop();
    fs.rmSync(folder, { recursive: true, force: true });
    return { ...result, devices: count, listed, threadsBefore, threadsListed, threadsBack, threadsBackMs };
}

const isFinal = (event) => ['complete', 'failure', 'canceled'].includes(event.phase);

// Starts the operation under the probe and resolves with its final event's phase once that has
// come (and 200 ms more, to see what follows it).
async function untilFinal(probe, name, start) {
    const events = [];
    const operation = probe.step(name, start);
    operation.on('data', (event) => events.push(event));
    await until(() => events.some(isFinal), 120000);
    await sleep(200);
    const final = events.find(isFinal);
    return { final: final ? final.phase : 'none', events: events.length };
}

async function runCase(name) {
    switch (name) {
        case 'idle': {
            const probe = startProbe();
            await sleep(2000);
            return probe.stop();
        }
        case 'no-accept':
            return sessionCase(['--no-accept'], []);
        case 'unselectable-300':
            return sessionCase(['--unselectable', '300'], ['kbr7.json']);
        case 'random-4096':
            return sessionCase(['--random', '4096'], []);
        case 'document-50mb':
            return documentCase();
        case 'managed-200000':
            return managedCase(200000);
        case 'managed-1000000':
            return managedCase(1000000);
        case 'level-monitor':
            return bundledCase(async (byType, probe) => {
                for (const [type, device] of Object.entries(byType)) {
                    probe.step(`voiceAmpMicRmsMonitor ${type}`, () => device.voiceAmpMicRmsMonitor());
                    await sleep(1500);  // the start behind the call
                }
            });
        case 'load-unrecognised':
            return bundledCase((byType, probe) =>
                untilFinal(probe, 'loadFirmware', () => byType.kbr5.loadFirmware(Buffer.from([1, 2, 3, 4]))));
        case 'load-complete':
            return bundledCase((byType, probe) =>
                untilFinal(probe, 'loadFirmware', () => byType.kbr5.loadFirmware(Buffer.alloc(300000, 0))));
        case 'test-tone':
            return bundledCase((byType, probe) => untilFinal(probe, 'playTestTone', () => {
                const tone = byType.kbr5.playTestTone();
                probe.step('cancel', () => tone.cancel());
                return tone;
            }));
        case 'fast-calibration':
            return bundledCase((byType, probe) =>
                untilFinal(probe, 'fastCalibrateWithStatus', () => byType.kbr5.fastCalibrateWithStatus()));
        case 'get-hardware':
            return bundledCase(async (byType, probe) => {
                for (const [type, device] of Object.entries(byType)) {
                    probe.step(`getHardware ${type}`, () => device.getHardware());
                    await sleep(50);
                }
            });
        case 'power-cycle':
            return bundledCase(async (byType, probe) => {
                probe.step('powerCycle', () => byType.kbr7.powerCycle());
                await sleep(500);
            });
        case 'set-list-1000000': {
            // Made before the probe runs: only the module's own work counts.
            const list = new Array(1000000).fill(1);
            const digits = '1'.repeat(100000);
            return bundledCase(async (byType, probe) => {
                const refused = (promise) => promise.then(() => false, () => true);
                const answers = [
                    probe.step('set of a 1,000,000-element list', () => refused(byType.kbr5.set('speaker_bass_level', list))),
                    probe.step('set of a 100,000-digit text', () => refused(byType.kbr5.set('speaker_bass_level', digits))),
                ];
                if (!(await Promise.all(answers)).every(Boolean)) {
                    throw new Error('a set that should be refused was taken');
                }
            });
        }
        case 'mixer-array':
            return mixerCase({ data: new Array(8 * 1024 * 1024).fill(1234567) });
        case 'mixer-texts':
            return mixerCase({ rows: new Array(3000000).fill('abcdef') });
        case 'mixer-numbers':
            return mixerCase({ data: new Array(1024 * 1024).fill(1234567) });
        default: {
            const mixer = /^mixer-buffer-(\d+)$/.exec(name);
            if (mixer) {
                return mixerCase(Buffer.alloc(Number(mixer[1]) * 1024 * 1024));
            }
            const cleanUp = /^cleanup-(\d+)$/.exec(name);
            if (cleanUp) {
                return cleanUpCase(Number(cleanUp[1]));
            }
            throw new Error(`unknown case ${name}`);
        }
    }
}

// ---- The driver --------------------------------------------------------------------------------

function runChild(name) {
    return new Promise((resolve) => {
        // The module's own texts go to standard output too: only the result line is taken.
        const child = spawn(process.execPath, [__filename, '--case', name], { stdio: ['ignore', 'pipe', 'inherit'] });
        let out = '';
        child.stdout.on('data', (chunk) => { out += chunk; });
        const timer = setTimeout(() => child.kill('SIGKILL'), 600000);
        child.on('exit', (code, signal) => {
            clearTimeout(timer);
            const line = out.split('\n').find((l) => l.startsWith('STALL '));
            resolve(line ? JSON.parse(line.slice(6)) : { error: `ended with ${code ?? signal}` });
        });
    });
}

async function main() {
    const index = process.argv.indexOf('--case');
    if (index >= 0) {
        const result = await runCase(process.argv[index + 1]);
        console.log(`STALL ${JSON.stringify(result)}`);
        return;
    }
    const names = process.argv.slice(2).length > 0 ? process.argv.slice(2) : cases;
    const floor = await runChild('idle');
    console.log(`floor (idle loop, same probe): ${floor.stallMs.toFixed(1)} ms; goal: under ${goalMs} ms`);
    for (const name of names.filter((n) => n !== 'idle')) {
        const result = await runChild(name);
        if (result.error) {
            console.log(`${name.padEnd(18)} ${result.error}`);
            continue;
        }
        const verdict = result.stallMs < goalMs ? 'ok' : 'over the goal';
        console.log(`${name.padEnd(18)} longest stall ${result.stallMs.toFixed(1).padStart(9)} ms (floor ${floor.stallMs.toFixed(1)} ms) ${verdict}`);
        console.log(`${' '.repeat(18)} ${JSON.stringify(result)}`);
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
