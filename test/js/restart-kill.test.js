'use strict';
// A program that ends by a signal while a mock device restarts loses nothing: each product that
// restarts (by "devadmin_reset" or after a firmware load) is restarted in a child process that is
// killed at a seeded moment of its restart, and a fresh start then finds every document back at
// its place, whole, and lists its device. ZELKOR_SEED repeats a run.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { spawn } = require('child_process');
const { tempDirectory, waitFor } = require('./helpers.js');

const seed = Number(process.env.ZELKOR_SEED || Date.now() % 100000);

// A small generator of the seeded moments (mulberry32).
function random(state) {
    return () => {
        state = (state + 0x6D2B79F5) | 0;
        let t = Math.imul(state ^ (state >>> 15), 1 | state);
        t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
}

// Every product that restarts, with the file name that makes it and how it is restarted.
const products = [
    { productType: 'kbr5', file: 'kbr5.json', version: '1.4.0', operation: 'load' },
    { productType: 'kbr6', file: 'room.json', version: '1.4.0', operation: 'load' },
    { productType: 'dual-kbr', file: 'dual-room.json', version: '1.4.0', operation: 'load' },
    { productType: 'kbr7', file: 'kbr7-room.json', version: '1.2.0', operation: 'restart' },
    { productType: 'kbr8', file: 'room.json', version: '1.2.0', operation: 'restart' },
    { productType: 'rk47', file: 'rk47.json', version: '9.1.78', operation: 'load' },
];
const signals = ['SIGKILL', 'SIGTERM', 'SIGINT'];

// Runs the restart child on `folder` and kills it with `signal` `delayMs` after its device's first
// "resetting". Resolves with the device's id and type as the child saw them.
function restartAndKill(folder, operation, signal, delayMs) {
    return new Promise((resolve, reject) => {
        const child = spawn(process.execPath, [path.join(__dirname, 'support', 'restart-child.js'), folder, operation],
            { stdio: ['ignore', 'pipe', 'inherit'] });
        let output = '';
        let device = null;
        let timer = null;
        const limit = setTimeout(() => child.kill('SIGKILL'), 60000);
        child.stdout.on('data', (data) => {
            output += data;
            const listed = /DEVICE (\S+) (\S+)/.exec(output);
            if (listed && !device) {
                device = { id: listed[1], type: listed[2] };
            }
            if (output.includes('RESETTING') && !timer) {
                timer = setTimeout(() => child.kill(signal), delayMs);
            }
        });
        child.on('error', reject);
        child.on('close', () => {
            clearTimeout(limit);
            clearTimeout(timer);
            if (!device || !timer) {
                reject(new Error(`the child did not restart its device: ${output}`));
            } else {
                resolve(device);
            }
        });
    });
}

test(`a program killed while its mock device restarts leaves every document for the next start (seed ${seed})`, async (t) => {
    const { WrappedZelkorDeviceManager } = require('../../index.js');
    const next = random(seed);
    const generator = new WrappedZelkorDeviceManager();
    generator.initialize({});
    const rounds = [];
    for (const product of products) {
        const folder = tempDirectory(t);
        await generator.generateMockDeviceFile({ productType: product.productType, firmwareVersion: product.version,
            firmwareBuildType: 'release', path: path.join(folder, product.file) });
        // Inside the 1 s before the document goes aside and the 5 s it waits there, or just after.
        const delayMs = Math.round(500 + next() * 6000);
        const signal = signals[Math.floor(next() * signals.length)];
        rounds.push({ ...product, folder, delayMs, signal });
    }
    generator.cleanUp();
    const devices = await Promise.all(rounds.map((r) => restartAndKill(r.folder, r.operation, r.signal, r.delayMs)));

    const manager = new WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    for (const r of rounds) {
        await manager.addMockDirectory(r.folder);
    }
    const listed = () => new Map(manager.getDevices().map((d) => [d.getDeviceId(), d.getDeviceType()]));
    await waitFor(() => devices.every((d) => listed().get(d.id) === d.type), 15000,
        `every device listed again: ${JSON.stringify([...listed()])}`).catch((error) => {
        const files = rounds.map((r) => `${r.productType} (${r.signal} after ${r.delayMs} ms): ${fs.readdirSync(r.folder)}`);
        throw new Error(`${error.message}; the folders hold ${files.join('; ')}`);
    });
    for (const [index, r] of rounds.entries()) {
        const what = `${r.productType}, ${r.signal} ${r.delayMs} ms after "resetting"`;
        // Nothing aside, nothing kept beside it (a killed writer may leave its folder's lock file).
        const files = fs.readdirSync(r.folder).filter((name) => name !== '.mock-writers.lock');
        assert.deepStrictEqual(files, [r.file], what);
        const document = JSON.parse(fs.readFileSync(path.join(r.folder, r.file), 'utf8'));
        assert.strictEqual(document.type, r.productType, what);
        assert.strictEqual(listed().get(devices[index].id), devices[index].type, what);
    }
});
