'use strict';
// Shared pieces of the JavaScript tests: temporary mock directories, mock device documents,
// waiting on a condition, child node processes and the texts of rejections.

const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');

function tempDirectory(t) {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-js-test-'));
    t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
    return directory;
}

// A mock QMX system hub: accepted by discovery whatever its id probe answers.
function hubDocument(serial) {
    return {
        type: 'QMX_SystemHub',
        buildType: 'release',
        firmwareVersion: '1.2.3',
        serialNumber: serial,
        friendlyName: 'Test hub',
        QMX_SystemHub_count: 1,
        QMX_AudioBar_count: 0,
        QMX_MicPod_count: 0,
        state: {},
    };
}

function writeDocument(directory, name, document) {
    const file = path.join(directory, name);
    // Written whole under another name first, so that the monitor never reads half a document.
    fs.writeFileSync(`${file}.part`, JSON.stringify(document));
    fs.renameSync(`${file}.part`, file);
    return file;
}

// Resolves once `condition()` is true (or resolves true: an attempt that is made again after a
// pause until it succeeds); rejects after `timeoutMs`.
async function waitFor(condition, timeoutMs = 15000, what = 'condition') {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        if (await condition()) {
            return;
        }
        if (Date.now() > deadline) {
            throw new Error(`timed out waiting for ${what}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

// A manager watching `directory`; resolves once `count` devices are found, with the manager and
// the devices by type. The manager is cleaned up after the test.
async function watchDevices(t, directory, count) {
    const { WrappedZelkorDeviceManager } = require('../../index.js');
    const manager = new WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    await manager.addMockDirectory(directory);
    await waitFor(() => manager.getDevices().length >= count, 20000, 'the mock devices');
    const byType = {};
    for (const device of manager.getDevices()) {
        byType[device.getDeviceType()] = device;
    }
    return { manager, byType };
}

const bundledDirectory = path.join(__dirname, '..', '..', 'mock-devices');

// A new temporary directory holding copies of the named bundled documents ("kbr5", "kbr7",
// "qmx-hub", "rk47"). `edit(name, document)` may change each parsed document, or return another
// one, before it is written; without it the files are copied as they are.
function copyBundled(t, names, edit = null) {
    const directory = tempDirectory(t);
    for (const name of names) {
        const source = path.join(bundledDirectory, `${name}.json`);
        const target = path.join(directory, `${name}.json`);
        if (edit) {
            const document = JSON.parse(fs.readFileSync(source, 'utf8'));
            const edited = edit(name, document) ?? document;
            fs.writeFileSync(target, JSON.stringify(edited, null, 2));
        } else {
            fs.copyFileSync(source, target);
        }
    }
    return directory;
}

// Writes `count` mock documents into `directory`: the bundled ones in turn ("kbr5", "kbr7",
// "qmx-hub", "rk47"), or only `kind` when it names one of them, each with its own serial number
// (`prefix` and the document's index, six digits).
function writeBundledDevices(directory, count, prefix, kind = 'mixed') {
    const templates = ['kbr5', 'kbr7', 'qmx-hub', 'rk47'];
    const documents = templates.map((name) => JSON.parse(fs.readFileSync(path.join(bundledDirectory, `${name}.json`), 'utf8')));
    for (let i = 0; i < count; i += 1) {
        const which = templates.includes(kind) ? templates.indexOf(kind) : i % templates.length;
        const document = { ...documents[which], serialNumber: `${prefix}${String(i).padStart(6, '0')}` };
        fs.writeFileSync(path.join(directory, `device${i}.json`), JSON.stringify(document));
    }
}

// A manager watching copies of the named bundled documents (see copyBundled); resolves once all
// are discovered with the manager, the directory, the devices by type and file(name), the path of
// a device's document.
async function openDevices(t, names, edit = null) {
    const directory = copyBundled(t, names, edit);
    const { manager, byType } = await watchDevices(t, directory, names.length);
    const file = (name) => path.join(directory, `${name}.json`);
    return { manager, directory, byType, file };
}

// A manager watching `directory` that keeps its list changes from the start, each as the array of
// the listed ids; resolves once the first list change came, with the manager, the list changes
// and the first device listed. The manager is cleaned up after the test.
async function watchListChanges(t, directory) {
    const { WrappedZelkorDeviceManager } = require('../../index.js');
    const manager = new WrappedZelkorDeviceManager();
    const lists = [];
    manager.on('device-list-change', (devices) => lists.push(devices.map((d) => d.getDeviceId())));
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    await manager.addMockDirectory(directory);
    await waitFor(() => lists.length > 0, 20000, 'the first list change');
    return { manager, lists, device: manager.getDevices()[0] };
}

// The connection events of a device from now on, as "name payload".
function connectionEvents(device) {
    const events = [];
    for (const name of ['connected', 'disconnected', 'resetting', 'reconnected']) {
        device.connection().on(name, (payload) => events.push(`${name} ${payload}`));
    }
    return events;
}

// A small seeded generator (mulberry32): below(n) draws an integer in [0, n), pick(list) an
// element, chance(p) true with probability p.
function seededRandom(seed) {
    let state = seed >>> 0;
    const next = () => {
        state = (state + 0x6D2B79F5) >>> 0;
        let t = state;
        t = Math.imul(t ^ (t >>> 15), t | 1);
        t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
        return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    return {
        below: (n) => Math.floor(next() * n),
        pick: (list) => list[Math.floor(next() * list.length)],
        chance: (p) => next() < p,
    };
}

// The text of a rejection, whatever its form: a string, or an error with a message and details.
function reasonText(reason) {
    if (typeof reason === 'string') {
        return reason;
    }
    return `${reason && reason.message} ${reason && reason.details !== undefined ? reason.details : ''}`;
}

// The number of threads of this process.
function threadCount() {
    return fs.readdirSync('/proc/self/task').length;
}

// Runs `code` in a child node process that reads it from its standard input (with this process's
// environment, so the same addon, unless `options.env` says otherwise). `nodeArgs` go to node
// before the script (e.g. ['--expose-gc']); the other `options` go to spawn (cwd, env, uid, ...);
// the child is killed after `timeoutMs`. Resolves with its exit code, signal and output.
function runScript(code, { timeoutMs = 60000, nodeArgs = [], ...options } = {}) {
    const { spawn } = require('child_process');
    return new Promise((resolve, reject) => {
        const child = spawn(process.execPath, [...nodeArgs, '-'], {
            stdio: ['pipe', 'pipe', 'pipe'],
            ...options,
        });
        let stdout = '';
        let stderr = '';
        child.stdout.on('data', (data) => { stdout += data; });
        child.stderr.on('data', (data) => { stderr += data; });
        const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
        child.on('error', reject);
        child.on('close', (code, signal) => {
            clearTimeout(timer);
            resolve({ code, signal, stdout, stderr });
        });
        child.stdin.end(code);
    });
}

// The text of each named bundled document ("kbr5", ...) as `edit(name, document)` leaves it (see
// copyBundled), by file name: the documents argument of startMockServer.
function editedBundled(names, edit) {
    const texts = {};
    for (const name of names) {
        const document = JSON.parse(fs.readFileSync(path.join(bundledDirectory, `${name}.json`), 'utf8'));
        texts[`${name}.json`] = JSON.stringify(edit(name, document) ?? document, null, 2);
    }
    return texts;
}

// Starts the project's mock server program (build/main/mock_server, or ZELKOR_MOCK_SERVER_PROGRAM)
// over a folder holding copies of the named bundled documents and the files of `documents` (file
// name to text), with the extra program arguments (faults: "--unselectable N", "--random N",
// "--no-accept"). `prepare(folder)`, when given, is awaited once the files are written and before
// the program starts (to hold one of them, say). Resolves with the child, its session ({address,
// port, session}), stderr(), what it wrote on its standard error so far (passed on to the test's
// own as well), and command(text), which sends one line to the program and resolves with its
// answer line. The program is killed after the test.
async function startMockServer(t, names = [], args = [], documents = {}, prepare = null) {
    const { spawn } = require('child_process');
    const readline = require('readline');
    const root = path.join(__dirname, '..', '..');
    const program = process.env.ZELKOR_MOCK_SERVER_PROGRAM || path.join(root, 'build', 'main', 'mock_server');
    const folder = tempDirectory(t);
    for (const name of names) {
        fs.copyFileSync(path.join(root, 'mock-devices', name), path.join(folder, name));
    }
    for (const [name, text] of Object.entries(documents)) {
        fs.writeFileSync(path.join(folder, name), text);
    }
    if (prepare) {
        await prepare(folder);
    }
    const child = spawn(program, [...args, folder], { stdio: ['pipe', 'pipe', 'pipe'] });
    t.after(() => {
        if (child.exitCode === null) {
            child.kill('SIGKILL');
        }
    });
    let stderr = '';
    child.stderr.on('data', (data) => {
        stderr += data;
        process.stderr.write(data);
    });
    let ended = null;  // once its output is closed, every line of it has been read
    child.on('close', (code, signal) => { ended = signal || code; });
    const lines = [];
    readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
    const next = async (what) => {
        await waitFor(() => lines.length > 0 || ended !== null, 15000, what);
        if (lines.length === 0) {
            throw new Error(`the mock server ended (${ended}) before ${what}`);
        }
        return lines.shift();
    };
    const session = JSON.parse(await next('the session line'));
    const command = async (text) => {
        child.stdin.write(`${text}\n`);
        return next(`the answer to ${text}`);
    };
    return { child, session, command, folder, stderr: () => stderr };
}

// A manager with a session of the project's mock server serving copies of the named bundled
// documents ("kbr5", "kbr7", "qmx-hub", "rk47"), edited as copyBundled edits them; resolves once all
// are listed, with the server (see startMockServer), the manager and the devices by type. The
// manager is cleaned up and the server killed after the test.
async function openServedDevices(t, names, edit = null) {
    const server = edit
        ? await startMockServer(t, [], [], editedBundled(names, edit))
        : await startMockServer(t, names.map((name) => `${name}.json`));
    return { server, ...(await serveDevices(t, server, names.length)) };
}

// A manager with a session of the started server (see startMockServer); resolves once `count`
// devices are listed, with the manager and the devices by type. The manager is cleaned up after
// the test.
async function serveDevices(t, server, count) {
    const { WrappedZelkorDeviceManager } = require('../../index.js');
    const manager = new WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    manager.initialize({});
    t.after(() => manager.cleanUp());
    await manager.addMockServerSession(server.session);
    await waitFor(() => manager.getDevices().length >= count, 20000, 'the served devices');
    const byType = {};
    for (const device of manager.getDevices()) {
        byType[device.getDeviceType()] = device;
    }
    return { manager, byType };
}

// The named bundled documents twice: copies in a watched folder and copies served by the mock
// server program, each followed by a manager of its own, both edited as copyBundled edits them.
// Resolves once both have every device, with { folder, served } (the devices by type of each),
// file(name) (the path of a folder device's document) and the server (see startMockServer).
async function openBundledPair(t, names, edit = null) {
    const { manager, directory, byType: folder } = await openDevices(t, names, edit);
    const { server, manager: served, byType } = await openServedDevices(t, names, edit);
    const file = (name) => path.join(directory, `${name}.json`);
    return { folder, served: byType, managers: { folder: manager, served }, file, server };
}

// The given documents (file name without ".json" to document, one a product type) twice: in a
// watched folder and served by the mock server program, each followed by a manager of its own.
// Resolves once both have every device, with { folder, served } (the devices by type of each),
// file(name) (the path of a folder device's document) and the server (see startMockServer).
async function openDocumentPair(t, documents) {
    const directory = tempDirectory(t);
    const texts = {};
    for (const [name, document] of Object.entries(documents)) {
        texts[`${name}.json`] = JSON.stringify(document, null, 2);
        fs.writeFileSync(path.join(directory, `${name}.json`), texts[`${name}.json`]);
    }
    const count = Object.keys(documents).length;
    const { manager, byType: folder } = await watchDevices(t, directory, count);
    const server = await startMockServer(t, [], [], texts);
    const { manager: served, byType } = await serveDevices(t, server, count);
    const file = (name) => path.join(directory, `${name}.json`);
    return { folder, served: byType, managers: { folder: manager, served }, file, server };
}

// The stall probe of the event loop: a timer every `periodMs`; the longest time between two of its
// turns beyond the period is the longest stall. step(name, fn) runs fn synchronously and keeps
// its duration, which counts as a stall too; stop() ends the probe and answers {stallMs, steps}.
function startProbe(periodMs = 2) {
    const { performance } = require('perf_hooks');
    let last = performance.now();
    let longest = 0;
    const timer = setInterval(() => {
        const now = performance.now();
        longest = Math.max(longest, now - last - periodMs);
        last = now;
    }, periodMs);
    const steps = {};
    return {
        step(name, fn) {
            const start = performance.now();
            const result = fn();
            steps[name] = Math.max(steps[name] || 0, performance.now() - start);
            return result;
        },
        stop() {
            clearInterval(timer);
            longest = Math.max(longest, performance.now() - last - periodMs);
            return { stallMs: Math.max(longest, ...Object.values(steps), 0), steps };
        },
    };
}

// A digest of the bundled mock documents (names and contents), to show that a run left them as
// they were.
function bundledFingerprint() {
    const crypto = require('crypto');
    const bundled = path.join(__dirname, '..', '..', 'mock-devices');
    const hash = crypto.createHash('sha256');
    for (const name of fs.readdirSync(bundled).sort()) {
        hash.update(name);
        hash.update(fs.readFileSync(path.join(bundled, name)));
    }
    return hash.digest('hex');
}

// The "data" reports of a long operation object, each with the time it arrived (ms after `t0`).
const finalPhases = ['complete', 'failure', 'canceled'];
function recordReports(operation, t0) {
    const reports = [];
    operation.on('data', (report) => reports.push({ ...report, at: Date.now() - t0 }));
    return reports;
}
const finalReports = (reports) => reports.filter((r) => finalPhases.includes(r.phase));
const hasEndedReports = (reports) => finalReports(reports).length > 0;
const plainReports = (reports) => reports.map(({ at, ...report }) => report);
const shownReports = (reports) => JSON.stringify(plainReports(reports));

// One final report, the last one.
function assertOneFinal(reports, what) {
    assert.strictEqual(finalReports(reports).length, 1, `${what}: ${shownReports(reports)}`);
    assert.strictEqual(reports[reports.length - 1], finalReports(reports)[0], `${what}: ${shownReports(reports)}`);
}

// A firmware image that a bar takes: a kbr7 image needs its signature word in front; the other
// bars take any bytes.
function firmwareImage(type, size) {
    const bytes = Buffer.alloc(size, 7);
    if (type === 'kbr7') {
        bytes.writeUInt32LE(0xBF098AC1, 0);
    }
    return bytes;
}

// A second program on a watched folder (support/watch-child.js), ended after the test: ready()
// once it runs, watch(at) starts its watching at the time `at` (Date.now() time) and resolves once
// it watches, list() resolves with its devices as "id|type".
function startWatchingProgram(t, folder, uvcProducts = []) {
    const { spawn } = require('child_process');
    const readline = require('readline');
    const child = spawn(process.execPath, [path.join(__dirname, 'support', 'watch-child.js'), folder, JSON.stringify(uvcProducts)],
        { stdio: ['pipe', 'pipe', 'inherit'] });
    let ended = false;
    const exited = new Promise((resolve) => child.on('close', () => { ended = true; resolve(); }));
    t.after(async () => {
        child.stdin.end();
        const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
        await exited;
        clearTimeout(timer);
    });
    const lines = [];
    readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
    // The next line of the child's that begins with `prefix` (what the module prints is passed over).
    const next = async (prefix) => {
        await waitFor(() => ended || lines.some((line) => line.startsWith(prefix)), 20000, `the second program's ${prefix}`);
        const at = lines.findIndex((line) => line.startsWith(prefix));
        assert.ok(at >= 0, `the second program ended before its ${prefix}`);
        return lines.splice(0, at + 1)[at].slice(prefix.length);
    };
    return {
        ready: () => next('READY'),
        watch: async (at = Date.now()) => {
            child.stdin.write(`watch ${at}\n`);
            await next('WATCHING');
        },
        list: async () => {
            child.stdin.write('list\n');
            return JSON.parse(await next('LIST '));
        },
    };
}

module.exports = {
    tempDirectory, hubDocument, writeDocument, waitFor, watchDevices, startMockServer, serveDevices, bundledFingerprint,
    copyBundled, writeBundledDevices, openDevices, openServedDevices, openBundledPair, openDocumentPair, reasonText,
    threadCount, runScript, startProbe, watchListChanges, connectionEvents, recordReports, finalReports,
    hasEndedReports, plainReports, shownReports, assertOneFinal, firmwareImage, seededRandom, startWatchingProgram,
};
