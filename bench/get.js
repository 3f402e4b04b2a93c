'use strict';
// Property-read benchmark on a mock file device: the time of sequential gets (mean, p50, p95)
// against the 1 ms that the configuration protocol waits before a get's first read, the
// throughput with 8 gets in flight, and the event-loop delay meanwhile. Run after a build:
//   node bench/get.js [property name] [count]

const fs = require('fs');
const os = require('os');
const path = require('path');
const { monitorEventLoopDelay, performance } = require('perf_hooks');
const zelkor = require(path.join(__dirname, '..', 'index.js'));

const name = process.argv[2] || 'serial_number';
const count = Number(process.argv[3] || 500);
const mandatedMs = 1;

function percentile(sorted, p) {
    return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function main() {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-bench-get-'));
    fs.copyFileSync(path.join(__dirname, '..', 'mock-devices', 'kbr5.json'), path.join(directory, 'kbr5.json'));
    const manager = new zelkor.WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    try {
        manager.initialize({ shouldMonitorFile: true });
        await manager.addMockDirectory(directory);
        let devices = [];
        for (let i = 0; i < 200 && devices.length === 0; i += 1) {
            await new Promise((resolve) => setTimeout(resolve, 50));
            devices = manager.getDevices();
        }
        const device = devices[0];
        if (!device) {
            throw new Error('the mock device was not discovered');
        }
        await device.get(name);  // warm-up

        const times = [];
        for (let i = 0; i < count; i += 1) {
            const start = performance.now();
            await device.get(name);
            times.push(performance.now() - start);
        }
        times.sort((a, b) => a - b);
        const mean = times.reduce((a, b) => a + b, 0) / times.length;
        const p50 = percentile(times, 50);
        const p95 = percentile(times, 95);

        // The histogram's values include its own 1 ms timer period: an idle loop first, as the
        // baseline.
        const idle = monitorEventLoopDelay({ resolution: 1 });
        idle.enable();
        await new Promise((resolve) => setTimeout(resolve, 500));
        idle.disable();

        const delay = monitorEventLoopDelay({ resolution: 1 });
        delay.enable();
        const inFlight = 8;
        let issued = 0;
        const started = performance.now();
        const lane = async () => {
            while (issued < count) {
                issued += 1;
                await device.get(name);
            }
        };
        await Promise.all(Array.from({ length: inFlight }, lane));
        const seconds = (performance.now() - started) / 1000;
        delay.disable();

        console.log(`get("${name}") on a mock file device, ${count} gets`);
        console.log(`  sequential: mean ${mean.toFixed(3)} ms, p50 ${p50.toFixed(3)} ms, p95 ${p95.toFixed(3)} ms`);
        console.log(`  ratio to the mandated ${mandatedMs} ms wait: mean ${(mean / mandatedMs).toFixed(2)}, ` +
            `p50 ${(p50 / mandatedMs).toFixed(2)}, p95 ${(p95 / mandatedMs).toFixed(2)}`);
        console.log(`  ${inFlight} in flight: ${(count / seconds).toFixed(0)} gets/s`);
        console.log(`  event-loop delay meanwhile: mean ${(delay.mean / 1e6).toFixed(3)} ms, ` +
            `p99 ${(delay.percentile(99) / 1e6).toFixed(3)} ms, max ${(delay.max / 1e6).toFixed(3)} ms ` +
            `(idle loop: mean ${(idle.mean / 1e6).toFixed(3)} ms, p99 ${(idle.percentile(99) / 1e6).toFixed(3)} ms)`);
    } finally {
        manager.cleanUp();
        fs.rmSync(directory, { recursive: true, force: true });
    }
}

main().catch((error) => {
    console.error(error && error.message ? error.message : error);
    process.exitCode = 1;
});
