'use strict';
// Device-count benchmark: N mock device files in a watched folder, each count in a fresh process.
// For every count it reports the time from "initialize" until all N devices are listed, the
// process's RSS and thread count with the devices listed (per device, against the same process
// before "initialize"), how long "cleanUp" takes, the thread count right after it and when the
// process ends, and how long the process takes to end by itself after "cleanUp". The floor is
// the same run with an empty watched folder.
// With the devices listed it also times one "getDevices()" call against copying the array it
// returns in the same process, element by element and with slice() (goal: within 3 times), and
// at the end compares the start-up time per device (from "initialize" until all are listed, less
// the empty folder's time) of each count with that of the smallest count (goal: 4,000 devices
// within 1.3 times 500). Run after a build:
//   node bench/devices.js [count ...] [--kind kbr5|kbr7|qmx-hub|rk47|mixed]
// (default counts 100 500, kind mixed: the bundled documents in turn).

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { performance } = require('perf_hooks');
const { writeBundledDevices } = require('../test/js/helpers.js');

const root = path.join(__dirname, '..');
const templates = ['kbr5', 'kbr7', 'qmx-hub', 'rk47'];

function threadCount() {
    return fs.readdirSync('/proc/self/task').length;
}

function rssKiB() {
    return Math.round(process.memoryUsage().rss / 1024);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function median(values) {
    const sorted = [...values].sort((a, b) => a - b);
    return sorted[Math.floor(sorted.length / 2)];
}

// The median time of one call of each operation, in ms: the two are sampled in alternation, in
// rounds of `batch` calls, so that a busy machine weighs on both alike.
function timeAlternating(operations, rounds, batch) {
    const samples = operations.map(() => []);
    for (let round = 0; round < rounds; round += 1) {
        operations.forEach((operation, which) => {
            const start = process.hrtime.bigint();
            for (let i = 0; i < batch; i += 1) {
                operation();
            }
            samples[which].push(Number(process.hrtime.bigint() - start) / 1e6 / batch);
        });
    }
    return samples.map(median);
}

// ---- One count, in its own process -------------------------------------------------------------

async function child(count, kind) {
    const zelkor = require(path.join(root, 'index.js'));
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-bench-devices-'));
    process.on('exit', () => fs.rmSync(directory, { recursive: true, force: true }));
    writeBundledDevices(directory, count, 'BENCH', kind);
    // Node's own pool threads start on first use; they are started here so that the baseline
    // holds them.
    await fs.promises.stat(directory);
    const threadsBefore = threadCount();
    const rssBefore = rssKiB();

    const manager = new zelkor.WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    const started = process.hrtime.bigint();
    manager.initialize({ shouldMonitorFile: true });
    await manager.addMockDirectory(directory);
    const deadline = Date.now() + 120000;
    while (manager.getDevices().length < count && Date.now() < deadline) {
        await sleep(10);
    }
    const listedMs = Number(process.hrtime.bigint() - started) / 1e6;
    const listed = manager.getDevices().length;
    // Each device's first requests settle, so that the figures show the devices at rest.
    await sleep(2000);
    const threadsListed = threadCount();
    const rssListed = rssKiB();

    // One getDevices() call against copying the array it returns: element by element into a new
    // array (what getDevices itself has to do), and with slice(). A sink keeps the results alive.
    const sink = [];
    const listedNow = manager.getDevices();
    const batch = Math.min(1000, Math.max(1, Math.ceil(20000 / Math.max(count, 1))));
    const [getDevicesMs, copyMs, sliceMs] = timeAlternating([
        () => { sink[0] = manager.getDevices(); },
        () => {
            const copy = [];
            for (let i = 0; i < listedNow.length; i += 1) {
                copy.push(listedNow[i]);
            }
            sink[1] = copy;
        },
        () => { sink[2] = listedNow.slice(); },
    ], 41, batch);

    const cleanUpStart = process.hrtime.bigint();
    manager.cleanUp();
    const cleanedAt = process.hrtime.bigint();
    // The parent times the rest: from here until the process has ended.
    process.stdout.write(`CLEANED ${performance.timeOrigin + performance.now()}\n`);
    const result = {
        count,
        kind,
        listed,
        listedMs,
        threadsBefore,
        threadsListed,
        rssBefore,
        rssListed,
        getDevicesMs,
        copyMs,
        sliceMs,
        cleanUpMs: Number(cleanedAt - cleanUpStart) / 1e6,
        threadsAfterCleanUp: threadCount(),
    };
    process.on('exit', () => {
        result.threadsAtExit = threadCount();
        result.exitEventAfterCleanUpMs = Number(process.hrtime.bigint() - cleanedAt) / 1e6;
        process.stdout.write(`RESULT ${JSON.stringify(result)}\n`);
    });
    // Nothing is left to keep the process alive: it ends by itself.
}

function runChild(count, kind) {
    return new Promise((resolve, reject) => {
        const process_ = spawn(process.execPath, [__filename, '--child', String(count), '--kind', kind],
            { stdio: ['ignore', 'pipe', 'inherit'] });
        let output = '';
        process_.stdout.on('data', (chunk) => { output += chunk; });
        const killer = setTimeout(() => process_.kill('SIGKILL'), 300000);
        process_.on('exit', (code, signal) => {
            const ended = performance.timeOrigin + performance.now();
            clearTimeout(killer);
            const line = output.split('\n').find((l) => l.startsWith('RESULT '));
            const cleaned = output.split('\n').find((l) => l.startsWith('CLEANED '));
            if (code !== 0 || !line || !cleaned) {
                reject(new Error(`count ${count}: exit ${code} ${signal || ''}\n${output}`));
                return;
            }
            const result = JSON.parse(line.slice('RESULT '.length));
            result.exitAfterCleanUpMs = ended - Number(cleaned.slice('CLEANED '.length));
            resolve(result);
        });
    });
}

// Start-up time per device: from "initialize" until every device is listed, less the time the
// empty folder takes.
function startUpPerDevice(result, floor) {
    return (result.listedMs - floor.listedMs) / Math.max(result.count, 1);
}

function report(result, floor) {
    const devices = Math.max(result.count, 1);
    const threads = result.threadsListed - result.threadsBefore;
    const rss = result.rssListed - result.rssBefore;
    const floorThreads = floor.threadsListed - floor.threadsBefore;
    const floorRss = floor.rssListed - floor.rssBefore;
    console.log(`${result.count} ${result.kind} mock devices (floor: an empty watched folder in the same run)`);
    console.log(`  listed ${result.listed} in ${result.listedMs.toFixed(0)} ms (floor ${floor.listedMs.toFixed(0)} ms): ` +
        `${startUpPerDevice(result, floor).toFixed(3)} ms per device beyond the floor`);
    console.log(`  getDevices() ${(result.getDevicesMs * 1000).toFixed(1)} us per call; copying its array (floors): ` +
        `element by element ${(result.copyMs * 1000).toFixed(1)} us, ${(result.getDevicesMs / result.copyMs).toFixed(2)} times; ` +
        `slice() ${(result.sliceMs * 1000).toFixed(1)} us, ${(result.getDevicesMs / result.sliceMs).toFixed(2)} times`);
    console.log(`  threads: ${result.threadsBefore} before initialize, ${result.threadsListed} listed: ` +
        `${threads} added, ${((threads - floorThreads) / devices).toFixed(2)} per device ` +
        `(floor: ${floorThreads} added)`);
    console.log(`  RSS: ${(rss / 1024).toFixed(1)} MiB added, ${((rss - floorRss) / devices).toFixed(0)} KiB per device ` +
        `(floor: ${(floorRss / 1024).toFixed(1)} MiB added)`);
    console.log(`  cleanUp ${result.cleanUpMs.toFixed(0)} ms (floor ${floor.cleanUpMs.toFixed(0)} ms); threads ` +
        `${result.threadsAfterCleanUp} after it, ${result.threadsAtExit} at exit (before initialize: ${result.threadsBefore})`);
    console.log(`  process ended ${result.exitAfterCleanUpMs.toFixed(0)} ms after cleanUp, its "exit" event ` +
        `after ${result.exitEventAfterCleanUpMs.toFixed(0)} ms (floor ${floor.exitAfterCleanUpMs.toFixed(0)} ms, ` +
        `${floor.exitEventAfterCleanUpMs.toFixed(0)} ms)`);
}

async function main() {
    const args = process.argv.slice(2);
    const kindAt = args.indexOf('--kind');
    const kind = kindAt >= 0 ? args[kindAt + 1] : 'mixed';
    if (kind !== 'mixed' && !templates.includes(kind)) {
        throw new Error(`unknown kind ${kind}`);
    }
    if (args[0] === '--child') {
        await child(Number(args[1]), kind);
        return;
    }
    const counts = args.filter((a, i) => /^\d+$/.test(a) && args[i - 1] !== '--kind').map(Number);
    const floor = await runChild(0, kind);
    const results = [];
    for (const count of counts.length > 0 ? counts : [100, 500]) {
        const result = await runChild(count, kind);
        report(result, floor);
        results.push(result);
    }
    if (results.length > 1) {
        const smallest = results.reduce((a, b) => (b.count < a.count ? b : a));
        const base = startUpPerDevice(smallest, floor);
        console.log(`start-up per device against ${smallest.count} devices (${base.toFixed(3)} ms, the floor):`);
        for (const result of results) {
            const perDevice = startUpPerDevice(result, floor);
            console.log(`  ${result.count}: ${perDevice.toFixed(3)} ms, ${(perDevice / base).toFixed(2)} times`);
        }
    }
}

main().catch((error) => {
    console.error(error && error.stack ? error.stack : error);
    process.exitCode = 1;
});
