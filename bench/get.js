'use strict';
// Property-read benchmark on mock file devices (kbr5 and kbr7), each figure beside its floor
// from the same process:
// - sequential gets: p50 and p95 of one get against a plain 1 ms sleep that settles a promise
//   (a Node-API asynchronous worker on Node's pool; the figures of one native thread with one
//   thread-safe function sleeping 1 ms are shown as well). A mock get waits 1 ms itself, as the
//   configuration protocol waits before its first read, so the ratio shows what the request path
//   adds. Goal: p50 and p95 <= 1.10.
// - the JavaScript thread's own time per get (event-loop utilisation while the gets run), against
//   the same figure of the floors.
// - 64 gets in flight on one device against the serial floor: a device answers one get at a
//   time, each waiting its 1 ms, so the floor is one get per plain 1 ms sleep (the asynchronous
//   worker's mean). Goal: >= 0.95.
// The samples of the series are taken in interleaved blocks, so that a busy machine weighs on
// all of them alike. Run after a build:
//   node bench/get.js [property name] [count]

const fs = require('fs');
const os = require('os');
const path = require('path');
const { performance } = require('perf_hooks');

const root = path.join(__dirname, '..');
const zelkor = require(path.join(root, 'index.js'));
const floors = require(process.env.ZELKOR_BENCH_ADDON_PATH || path.join(root, 'build', 'main', 'zelkor_bench.node'));

const name = process.argv[2] || 'serial_number';
const count = Number(process.argv[3] || 1000);
const block = 50;
const inFlight = 64;
const sleepMs = 1;
const kinds = ['kbr5', 'kbr7'];

function percentile(sorted, p) {
    return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

function summary(samples) {
    const sorted = [...samples].sort((a, b) => a - b);
    const mean = sorted.reduce((a, b) => a + b, 0) / sorted.length;
    return { mean, p50: percentile(sorted, 50), p95: percentile(sorted, 95) };
}

// A series: an operation returning a promise, its durations and the event loop's active time.
function series(label, operation) {
    return { label, operation, times: [], activeMs: 0 };
}

async function runBlock(entry, n) {
    const elu = performance.eventLoopUtilization();
    for (let i = 0; i < n; i += 1) {
        const start = performance.now();
        await entry.operation();
        entry.times.push(performance.now() - start);
    }
    entry.activeMs += performance.eventLoopUtilization(elu).active;
}

async function throughput(operation, total, lanes) {
    let issued = 0;
    const started = performance.now();
    const lane = async () => {
        while (issued < total) {
            issued += 1;
            await operation();
        }
    };
    await Promise.all(Array.from({ length: lanes }, lane));
    return total / ((performance.now() - started) / 1000);
}

async function main() {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-bench-get-'));
    for (const kind of kinds) {
        fs.copyFileSync(path.join(root, 'mock-devices', `${kind}.json`), path.join(directory, `${kind}.json`));
    }
    const manager = new zelkor.WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    const thread = new floors.SleepThread();
    try {
        manager.initialize({ shouldMonitorFile: true });
        await manager.addMockDirectory(directory);
        const deadline = Date.now() + 20000;
        while (manager.getDevices().length < kinds.length && Date.now() < deadline) {
            await new Promise((resolve) => setTimeout(resolve, 50));
        }
        const devices = {};
        for (const device of manager.getDevices()) {
            devices[device.getDeviceType()] = device;
        }
        for (const kind of kinds) {
            if (!devices[kind]) {
                throw new Error(`the ${kind} mock device was not discovered`);
            }
            await devices[kind].get(name);  // warm-up
        }

        const worker = series('1 ms sleep, asynchronous worker', () => floors.sleepWorker(sleepMs));
        const native = series('1 ms sleep, own thread and one thread-safe function', () => thread.sleep(sleepMs));
        const gets = kinds.map((kind) => series(`get("${name}") on ${kind}`, () => devices[kind].get(name)));
        const all = [worker, native, ...gets];
        for (let done = 0; done < count; done += block) {
            for (const entry of all) {
                await runBlock(entry, Math.min(block, count - done));
            }
        }

        const floor = summary(worker.times);
        const perOperationUs = (entry) => (entry.activeMs * 1000) / entry.times.length;
        console.log(`${count} sequential operations per series, in blocks of ${block}`);
        for (const entry of all) {
            const s = summary(entry.times);
            console.log(`  ${entry.label}: mean ${s.mean.toFixed(3)} ms, p50 ${s.p50.toFixed(3)} ms, ` +
                `p95 ${s.p95.toFixed(3)} ms; JavaScript thread ${perOperationUs(entry).toFixed(1)} us per operation`);
        }
        for (const entry of gets) {
            const s = summary(entry.times);
            console.log(`  ${entry.label} / 1 ms sleep (asynchronous worker): p50 ${(s.p50 / floor.p50).toFixed(2)}, ` +
                `p95 ${(s.p95 / floor.p95).toFixed(2)} (goal <= 1.10)`);
        }

        const serial = 1000 / floor.mean;
        for (const [index, kind] of kinds.entries()) {
            const get = () => devices[kind].get(name);
            const sequential = 1000 / summary(gets[index].times).mean;
            const parallel = await throughput(get, count, inFlight);
            console.log(`  ${kind}: ${inFlight} in flight ${parallel.toFixed(0)} gets/s, serial floor ` +
                `${serial.toFixed(0)} gets/s (one per 1 ms sleep): ${(parallel / serial).toFixed(2)} of the floor ` +
                `(goal >= 0.95); one get at a time ${sequential.toFixed(0)} gets/s`);
        }
    } finally {
        thread.close();
        manager.cleanUp();
        fs.rmSync(directory, { recursive: true, force: true });
    }
}

main().catch((error) => {
    console.error(error && error.message ? error.message : error);
    process.exitCode = 1;
});
