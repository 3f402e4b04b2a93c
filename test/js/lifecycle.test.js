'use strict';
// Process and environment ends: a program that cleans up ends by itself; process.exit during a
// flood of arrivals and a worker thread terminated mid-discovery end without a crash; process.exit
// and a worker's terminate amid firmware loads and requests, in the main thread and a worker at
// once, end promptly with nothing left running.

const test = require('node:test');
const assert = require('node:assert');
const path = require('path');
const { spawnSync } = require('child_process');
const { tempDirectory, hubDocument, writeDocument, copyBundled, runScript } = require('./helpers.js');

const indexPath = JSON.stringify(path.join(__dirname, '..', '..', 'index.js'));

function runChild(script, args = []) {
    return spawnSync(process.execPath, ['-e', script, ...args], {
        encoding: 'utf8',
        timeout: 90000,
        env: { ...process.env },
    });
}

function fillDirectory(t, count) {
    const directory = tempDirectory(t);
    for (let i = 0; i < count; i += 1) {
        writeDocument(directory, `hub${i}.json`, hubDocument(`HUBd${String(i).padStart(4, '0')}`));
    }
    return directory;
}

test('a program that discovers, cleans up and returns ends by itself with status 0', (t) => {
    const directory = fillDirectory(t, 2);
    const child = runChild(`
        const { WrappedZelkorDeviceManager } = require(${indexPath});
        const manager = new WrappedZelkorDeviceManager();
        manager.on('device-list-change', () => {});
        manager.initialize({ shouldMonitorFile: true });
        manager.addMockDirectory(process.argv[1]).then(async () => {
            const deadline = Date.now() + 20000;
            while (manager.getDevices().length < 2 && Date.now() < deadline) {
                await new Promise((resolve) => setTimeout(resolve, 50));
            }
            console.log('devices ' + manager.getDevices().length);
            manager.cleanUp();
        });`, [directory]);
    assert.strictEqual(child.signal, null, child.stderr);
    assert.strictEqual(child.status, 0, child.stderr);
    assert.match(child.stdout, /devices 2/);
});

// Seeds (documents without their identity, as generateMockDeviceFile writes them) read all at
// once get their identity at their first read: the next program started on the folder lists every
// device under the id the first one listed. ZELKOR_SEED_ROUNDS sets the rounds, for a longer run.
test('a second program on a folder of seeds lists the ids the first one listed', async (t) => {
    const fs = require('fs');
    const { WrappedZelkorDeviceManager } = require('../../index.js');
    const { waitFor } = require('./helpers.js');
    const rounds = Number(process.env.ZELKOR_SEED_ROUNDS) || 2;
    const seeds = 16;
    const listIds = `(async () => {
        const { WrappedZelkorDeviceManager } = require(${indexPath});
        const { waitFor } = require(${JSON.stringify(path.join(__dirname, 'helpers.js'))});
        const manager = new WrappedZelkorDeviceManager();
        manager.on('device-list-change', () => {});
        manager.initialize({ shouldMonitorFile: true });
        await manager.addMockDirectory(process.argv[1]);
        await waitFor(() => manager.getDevices().length >= ${seeds}, 30000, 'the seeds');
        console.log('ids ' + JSON.stringify(manager.getDevices().map((device) => device.getDeviceId()).sort()));
        manager.cleanUp();
    })();`;
    for (let round = 0; round < rounds; round += 1) {
        const directory = tempDirectory(t);
        const manager = new WrappedZelkorDeviceManager();
        manager.on('device-list-change', () => {});
        manager.initialize({ shouldMonitorFile: true });
        const kinds = [['kbr5', 'kbr5', '1.4.67187'], ['kbr7', 'kbr7', '1.1.206439'], ['qmxsys', 'hub-2-1-x', '0.4.11952212']];
        const written = [];
        for (let i = 0; i < seeds; i += 1) {
            const [productType, name, firmwareVersion] = kinds[i % kinds.length];
            written.push(manager.generateMockDeviceFile({
                productType, firmwareVersion, firmwareBuildType: 'release', path: path.join(directory, `${name}${i}.json`),
            }));
        }
        await Promise.all(written);
        assert.strictEqual(fs.readdirSync(directory).length, seeds);
        await manager.addMockDirectory(directory);
        await waitFor(() => manager.getDevices().length >= seeds, 30000, 'the seeds');
        const first = manager.getDevices().map((device) => device.getDeviceId()).sort();
        manager.cleanUp();

        const { status, stdout, stderr } = runChild(listIds, [directory]);
        assert.strictEqual(status, 0, stderr);
        const line = stdout.split('\n').find((text) => text.startsWith('ids '));
        assert.ok(line, stdout);
        assert.deepStrictEqual(JSON.parse(line.slice(4)), first, `round ${round}`);
    }
});

test('process.exit amid a flood of arrivals ends cleanly', (t) => {
    const directory = tempDirectory(t);
    const child = runChild(`
        const fs = require('fs');
        const path = require('path');
        const { WrappedZelkorDeviceManager } = require(${indexPath});
        const manager = new WrappedZelkorDeviceManager();
        let events = 0;
        manager.on('device-list-change', () => {
            events += 1;
            if (events === 2) process.exit(0);
        });
        manager.initialize({ shouldMonitorFile: true });
        manager.addMockDirectory(process.argv[1]).then(() => {
            for (let i = 0; i < 40; i += 1) {
                const document = { type: 'QMX_SystemHub', buildType: 'release', serialNumber: 'HUBe' + i,
                    QMX_SystemHub_count: 1, QMX_AudioBar_count: 0, QMX_MicPod_count: 0, state: {} };
                fs.writeFileSync(path.join(process.argv[1], 'hub' + i + '.json'), JSON.stringify(document));
            }
        });
        setTimeout(() => process.exit(0), 30000);`, [directory]);
    assert.strictEqual(child.signal, null, child.stderr);
    assert.strictEqual(child.status, 0, child.stderr);
});

test('a worker thread terminated mid-discovery ends cleanly', (t) => {
    const directory = fillDirectory(t, 20);
    const child = runChild(`
        const { Worker } = require('worker_threads');
        const worker = new Worker(\`
            const { parentPort, workerData } = require('worker_threads');
            const { WrappedZelkorDeviceManager } = require(${indexPath.replace(/\\/g, '\\\\')});
            const manager = new WrappedZelkorDeviceManager();
            manager.on('device-list-change', () => parentPort.postMessage('change'));
            manager.initialize({ shouldMonitorFile: true });
            parentPort.postMessage('started');
            manager.addMockDirectory(workerData);
        \`, { eval: true, workerData: process.argv[1] });
        worker.on('message', (message) => {
            if (message === 'change') worker.terminate();
        });
        worker.on('exit', () => console.log('worker ended'));
        worker.on('error', (error) => { console.error(error); process.exitCode = 3; });
        setTimeout(() => worker.terminate(), 20000).unref();`, [directory]);
    assert.strictEqual(child.signal, null, child.stderr);
    assert.strictEqual(child.status, 0, child.stderr);
    assert.match(child.stdout, /worker ended/);
});

// What an environment sets going before it is ended: the four bundled devices, a firmware load
// (past its start), and a request of each kind, the level monitor, a test tone and a calibration.
const busyEnvironment = `
    async function startBusy(zelkor, directory) {
        const manager = new zelkor.WrappedZelkorDeviceManager();
        manager.on('device-list-change', () => {});
        manager.initialize({ shouldMonitorFile: true });
        await manager.addMockDirectory(directory);
        while (manager.getDevices().length < 4) await new Promise((r) => setTimeout(r, 20));
        const byType = {};
        for (const device of manager.getDevices()) byType[device.getDeviceType()] = device;
        const load = byType.kbr5.loadFirmware(Buffer.alloc(300000, 0));
        await new Promise((resolve) => load.on('data', (e) => e.phase === 'loading blocks' && resolve()));
        for (const device of Object.values(byType)) {
            device.get('serial_number').catch(() => {});
            device.readIotRegistration().catch(() => {});
            device.fastCalibrate().catch(() => {});
            device.voiceAmpMicRmsMonitor();
        }
        byType.QMX.playTestTone().on('data', () => {});
        byType.kbr7.fastCalibrateWithStatus().on('data', () => {});
        return manager;
    }`;

test('process.exit and a worker terminate amid loads and requests in two environments end within 1 s', async (t) => {
    const cases = [
        { what: 'process.exit with the main thread and a worker busy', end: 'exit' },
        { what: 'a worker terminated amid its load, then process.exit', end: 'terminate' },
    ];
    for (const c of cases) {
        const directories = [copyBundled(t, ['kbr5', 'kbr7', 'qmx-hub', 'rk47']), copyBundled(t, ['kbr5', 'kbr7', 'qmx-hub', 'rk47'])];
        const started = Date.now();
        const child = await runScript(`
            const { Worker } = require('worker_threads');
            const zelkor = require(${indexPath});
            ${busyEnvironment}
            const [mainDirectory, workerDirectory] = ${JSON.stringify(directories)};
            const worker = new Worker(\`
                const { parentPort, workerData } = require('worker_threads');
                const zelkor = require(${indexPath.replace(/\\/g, '\\\\')});
                \${startBusy.toString()}
                startBusy(zelkor, workerData).then(() => parentPort.postMessage('busy'));
            \`, { eval: true, workerData: workerDirectory });
            worker.on('error', (error) => { console.error(error); process.exitCode = 3; });
            const workerBusy = new Promise((resolve) => worker.once('message', resolve));
            (async () => {
                await Promise.all([startBusy(zelkor, mainDirectory), workerBusy]);
                if (${JSON.stringify(c.end)} === 'terminate') {
                    const before = Date.now();
                    await worker.terminate();
                    console.log('TERMINATED ' + (Date.now() - before));
                }
                console.log('EXIT ' + Date.now());
                process.exit(0);
            })();`, { timeoutMs: 90000 });
        const ended = Date.now();
        assert.strictEqual(child.signal, null, `${c.what}: ${child.stderr}`);
        assert.strictEqual(child.code, 0, `${c.what}: ${child.stderr}`);
        assert.doesNotMatch(child.stderr, /Sanitizer|runtime error/, c.what);
        const exitAt = Number(/EXIT (\d+)/.exec(child.stdout)[1]);
        t.diagnostic(`${c.what}: ended ${ended - exitAt} ms after process.exit; ${child.stdout.match(/TERMINATED \d+/) || ''}`);
        assert.ok(ended - exitAt < 1000, `${c.what}: the process ended ${ended - exitAt} ms after process.exit (${ended - started} ms in all)`);
        if (c.end === 'terminate') {
            const terminateMs = Number(/TERMINATED (\d+)/.exec(child.stdout)[1]);
            assert.ok(terminateMs < 1000, `${c.what}: terminate took ${terminateMs} ms`);
        }
    }
});

// A program that keeps a device but not the manager it came from. Between the forced collections
// each round lets the loop turn, so that a weak reference's target is not kept by the turn itself.
test('an initialized manager that nothing references is never collected: its devices work and the process lives until cleanUp, then ends by itself', async (t) => {
    const directory = copyBundled(t, ['kbr7']);
    const child = await runScript(`
        const zelkor = require(${indexPath});
        let weak = null;
        async function collect() {
            for (let round = 0; round < 4; round += 1) {
                await new Promise((resolve) => setImmediate(resolve));
                let garbage = [];
                for (let i = 0; i < 200000; i += 1) garbage.push({ i });
                garbage = null;
                global.gc();
            }
        }
        async function firstDevice() {
            const manager = new zelkor.WrappedZelkorDeviceManager();
            manager.on('device-list-change', () => {});
            manager.initialize({ shouldMonitorFile: true });
            weak = new WeakRef(manager);
            await manager.addMockDirectory(${JSON.stringify(directory)});
            while (manager.getDevices().length < 1) await new Promise((r) => setTimeout(r, 20));
            return manager.getDevices()[0];
        }
        process.on('beforeExit', () => console.log('LOOP EMPTY ' + (weak.deref() ? 'manager held' : 'manager gone')));
        process.on('exit', () => console.log('EXIT'));
        (async () => {
            const device = await firstDevice();
            await collect();
            console.log('MANAGER ' + (weak.deref() ? 'kept' : 'collected'));
            try {
                console.log('CONNECTED ' + device.isConnected());
            } catch (error) {
                console.log('CONNECTED threw ' + error.message);
            }
            console.log('GET ' + await device.get('serial_number').then((v) => v.string, (e) => 'rejected ' + e.message));
            // Nothing of the program's own is pending now: the timer does not hold the loop, so
            // it fires only while the manager does.
            await new Promise((resolve) => setTimeout(resolve, 300).unref());
            console.log('ALIVE');
            weak.deref().cleanUp();
            await collect();
            console.log('AFTER CLEANUP ' + (weak.deref() ? 'kept' : 'collected'));
        })();`, { nodeArgs: ['--expose-gc'], timeoutMs: 60000 });
    const lines = child.stdout.split('\n');
    assert.strictEqual(child.signal, null, child.stderr);
    assert.strictEqual(child.code, 0, child.stderr);
    assert.doesNotMatch(child.stderr, /Sanitizer|runtime error/);
    for (const expected of ['MANAGER kept', 'CONNECTED true', 'GET MK102K07A123457', 'ALIVE',
        'AFTER CLEANUP collected', 'LOOP EMPTY manager gone', 'EXIT']) {
        assert.ok(lines.includes(expected), `"${expected}" missing from:\n${child.stdout}`);
    }
    assert.ok(lines.indexOf('ALIVE') < lines.indexOf('LOOP EMPTY manager gone'), child.stdout);
});

// Some frameworks remove every "exit" listener, the module's own included. Whatever way the
// process then ends, the module's shutdown must run before anything it uses is destroyed: the
// sanitizer build reports a use after free otherwise (a plain build rarely shows it).
test('without the module\'s exit listener the process ends cleanly however it ends', async (t) => {
    const cases = [
        { what: 'process.exit with every monitor running', end: 'exit', code: 0 },
        { what: 'an uncaught error', end: 'throw', code: 1 },
        { what: 'cleanUp, then the end of the event loop', end: 'cleanUp', code: 0 },
        { what: 'cleanUp, then process.exit at once (the devices still being let go)', end: 'cleanUp-exit', code: 0 },
        { what: 'process.exit with a worker thread busy too', end: 'worker', code: 0 },
    ];
    for (const c of cases) {
        const directories = [copyBundled(t, ['kbr5', 'kbr7', 'qmx-hub', 'rk47']), copyBundled(t, ['kbr5', 'kbr7', 'qmx-hub', 'rk47'])];
        const child = await runScript(`
            const { Worker } = require('worker_threads');
            const zelkor = require(${indexPath});
            async function startBusy(zelkor, directory) {
                const manager = new zelkor.WrappedZelkorDeviceManager();
                manager.on('device-list-change', () => {});
                manager.initialize();
                await manager.addMockDirectory(directory);
                while (manager.getDevices().length < 4) await new Promise((r) => setTimeout(r, 20));
                for (const device of manager.getDevices()) device.get('serial_number').catch(() => {});
                return manager;
            }
            process.removeAllListeners('exit');
            const [mainDirectory, workerDirectory] = ${JSON.stringify(directories)};
            const end = ${JSON.stringify(c.end)};
            let workerBusy = Promise.resolve();
            if (end === 'worker') {
                const worker = new Worker(\`
                    const { parentPort, workerData } = require('worker_threads');
                    const zelkor = require(${indexPath.replace(/\\/g, '\\\\')});
                    \${startBusy.toString()}
                    startBusy(zelkor, workerData).then(() => parentPort.postMessage('busy'));
                \`, { eval: true, workerData: workerDirectory });
                worker.on('error', (error) => { console.error(error); process.exitCode = 3; });
                workerBusy = new Promise((resolve) => worker.once('message', resolve));
            }
            Promise.all([startBusy(zelkor, mainDirectory), workerBusy]).then(([manager]) => {
                if (end === 'cleanUp') {
                    manager.cleanUp();
                } else if (end === 'cleanUp-exit') {
                    manager.cleanUp();
                    process.exit(0);
                } else if (end === 'throw') {
                    setImmediate(() => { throw new Error('ended by an uncaught error'); });
                } else {
                    process.exit(0);
                }
            });`, { timeoutMs: 90000 });
        assert.strictEqual(child.signal, null, `${c.what}: ${child.stderr}`);
        assert.strictEqual(child.code, c.code, `${c.what}: ${child.stderr}`);
        assert.doesNotMatch(child.stderr, /Sanitizer|runtime error/, c.what);
    }
});
