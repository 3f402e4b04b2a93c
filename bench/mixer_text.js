'use strict';
// How long writeMixerEngineConfig holds the JavaScript thread while it turns a configuration into
// its text, beside JSON.stringify of the same value in the same process (the floor). Goal: the
// call within 2 x JSON.stringify. Each shape is built once; both are timed over the same value,
// the best of a few rounds each (MIXER_BENCH_ROUNDS, 5 by default; the first rounds warm the
// engine up), and each call's write is awaited, so that every write is really stored.
//
//   node bench/mixer_text.js [shape ...]        (after a build; all shapes when none is named)
//
// The module is build/main/zelkor.node (or ZELKOR_ADDON_PATH).

const fs = require('fs');
const os = require('os');
const path = require('path');
const { performance } = require('perf_hooks');

const root = path.join(__dirname, '..');
const rounds = Number(process.env.MIXER_BENCH_ROUNDS || 5);

// Each shape's text stays under the 16 MiB a device document holds, so that every write is stored.
const shapes = {
    // Small containers: the per-container work dominates.
    'empty-objects-5M': () => ({ data: Array.from({ length: 5e6 }, () => ({})) }),
    'empty-arrays-5M': () => ({ data: Array.from({ length: 5e6 }, () => []) }),
    'records-150k': () => ({
        zones: Array.from({ length: 150000 }, (_, i) => ({ id: i, name: `zone ${i}`, gain: i / 7, muted: i % 2 === 0, bands: [1, -2.5, 3] })),
    }),
    'numbers-1M': () => ({ data: new Array(1024 * 1024).fill(1234567) }),
    'fractions-1M': () => ({ data: Array.from({ length: 1024 * 1024 }, (_, i) => i / 3) }),
    'texts-1M': () => ({ rows: new Array(1000000).fill('abcdef') }),
    'wide-object-500k': () => Object.fromEntries(Array.from({ length: 500000 }, (_, i) => [`member${i}`, i])),
    'proxy-records-100k': () => ({
        zones: new Proxy(Array.from({ length: 100000 }, (_, i) => new Proxy({ id: i, gain: i / 7 }, {})), {}),
    }),
};

// The best time of each over the rounds, taken in turn (JSON.stringify, then the call, whose
// write is awaited before the next round, so that no write runs beside a measurement).
async function measure(value, hub) {
    let floor = Infinity;
    let call = Infinity;
    let text = '';
    const outcomes = new Set();
    for (let i = 0; i < rounds; ++i) {
        let start = performance.now();
        text = JSON.stringify(value);
        floor = Math.min(floor, performance.now() - start);
        start = performance.now();
        const promise = hub.writeMixerEngineConfig(value);
        call = Math.min(call, performance.now() - start);
        outcomes.add(await promise.catch((error) => `${error.code} ${error.message}`));
    }
    return { floor, call, text, outcomes: [...outcomes] };
}

async function main() {
    const names = process.argv.slice(2).length > 0 ? process.argv.slice(2) : Object.keys(shapes);
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-mixer-bench-'));
    fs.copyFileSync(path.join(root, 'mock-devices', 'qmx-hub.json'), path.join(folder, 'qmx-hub.json'));
    const { WrappedZelkorDeviceManager } = require(path.join(root, 'index.js'));
    const manager = new WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    manager.initialize({ shouldMonitorFile: true });
    try {
        await manager.addMockDirectory(folder);
        const deadline = Date.now() + 60000;
        while (manager.getDevices().length === 0 && Date.now() < deadline) {
            await new Promise((resolve) => setTimeout(resolve, 10));
        }
        const [hub] = manager.getDevices();
        if (!hub) {
            throw new Error('the hub was not listed');
        }
        console.log(`best of ${rounds} rounds each; goal: writeMixerEngineConfig within 2 x JSON.stringify`);
        for (const name of names) {
            const value = shapes[name]();
            const { floor, call, text, outcomes } = await measure(value, hub);
            const mib = (Buffer.byteLength(text) / 1048576).toFixed(1);
            const ratio = call / floor;
            console.log(`${name.padEnd(20)} text ${mib.padStart(5)} MiB  JSON.stringify ${floor.toFixed(0).padStart(5)} ms` +
                `  writeMixerEngineConfig ${call.toFixed(0).padStart(5)} ms  x${ratio.toFixed(2)}` +
                `  ${ratio <= 2 ? 'ok' : 'over the goal'}  (${outcomes.join(', ')})`);
        }
    } finally {
        manager.cleanUp();
        fs.rmSync(folder, { recursive: true, force: true });
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
