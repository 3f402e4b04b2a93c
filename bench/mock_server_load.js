'use strict';
// Load on the mock server program from clients that misbehave. Each case starts the program
// (build/main/mock_server, or ZELKOR_MOCK_SERVER_PROGRAM) on copies of the bundled documents and
// talks to it through raw TCP connections:
//
//   memory       24 clients each identify and send one 8 MiB request without having opened a
//                session (it is refused), then hang up: the server's resident memory before, at
//                its peak, and 1 s and 3 s after they left.
//   flood        clients that send list requests as fast as they can and never read a reply, one
//                after another on new connections for 10 s, while a second client opens a session
//                on a new connection (init, open, list) again and again: that client's times
//                with and without the flood, and how many of its rounds failed.
//   descriptors  the server with at most 64 descriptors (ulimit -n 64) and 75 idle connections:
//                its CPU time over 3 s, and what a new client's init gets (an answer, a closed
//                connection, or nothing within 2 s); then the same with a server whose limit is
//                lowered to 32 after it started (prlimit), so that accepting runs out of
//                descriptors before the server's own bound on connections is reached.
//
//   hold         connections that hold the server's slots without the session token, as many as
//                it takes (256): ones that send nothing, then ones that each sent 20 bytes of an
//                init (each connection the server closes is made again at once): another client's
//                session set-up (20 rounds), a client whose session was open before that connects
//                again and lists (5 times), the server's CPU time over 2 s in which nothing else
//                asks anything of it, and the reads of a client whose session stays open (3 s);
//                then the same with connections that each send 20 bytes of no request, which the
//                server closes at once, also on a server of its own where only that reader is
//                connected. The holders run in a process of their own.
//   burst        bursts of 64, then of 17, connects at once, each followed by another client's
//                session set-up on a new connection (20 rounds each): its times.
//   pipeline     a served document at the bound of 1,000,000 values: one connection pipelines
//                value sets (then resets of a value to its default) to it while another client
//                reads a value of it: that client's times.
//   grow         a client grows the bundled kbr5 document by sets of 8 KiB until the server refuses
//                one (how many, how long), then 8 connections pipeline resets of a value to its
//                default while another client reads a value: that client's times.
//   registration a client grows the IoT registration of the bundled kbr5 (members of "credentials",
//                which a restore of the defaults keeps) by small sets until the server refuses
//                one, then 8 connections pipeline restores of the defaults while another client
//                reads a value: that client's times.
//   churn        a process at the lowest priority that connects and closes as fast as it can, then
//                one that makes bursts of 64 connects, one burst after the other, each for 8 s: 30
//                session set-ups of another client on new connections (init, open, list) spread
//                over the attack, how many failed and when the last was done after the attack
//                ended, then the reads of a client whose session stays open (3 s, under the same
//                attack); and 12 sessions of the module (addMockServerSession, one manager each,
//                asked over the attack): how many listed their devices, and when, counted from the
//                end of the attack.
//   served       a session of the module with the bundled kbr5, kbr7 and rk47: gets of the idle
//                kbr7, alone and while the kbr5 loads firmware, and while the rk47 does; then the
//                kbr5 and the kbr7 load at once, each with its restart: how each load ends.
//
// Every load figure comes with the same measurement without the load, on the same server.
//
//   node bench/mock_server_load.js [memory] [flood] [descriptors] [hold] [burst] [pipeline] [grow]
//                                  [registration] [churn] [served]      (all when none is named)

const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const readline = require('readline');
const { spawn } = require('child_process');
const { performance } = require('perf_hooks');

const root = path.join(__dirname, '..');
const program = process.env.ZELKOR_MOCK_SERVER_PROGRAM || path.join(root, 'build', 'main', 'mock_server');
const cases = ['memory', 'flood', 'descriptors', 'hold', 'burst', 'pipeline', 'grow', 'registration', 'churn', 'served'];
const bundled = ['kbr5.json', 'kbr7.json', 'qmx-hub.json', 'rk47.json'];

const kRequestMagic = 0x5A4D4353;
// The server's bound on connections (MockServer::kMaxConnections).
const kServerBound = 256;
const kRecordSize = 181;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- The server ------------------------------------------------------------------------------

// Starts the program (through the shell when `shellPrefix` is given, e.g. "ulimit -n 64 &&") on a
// folder of copies of the bundled documents `names` and the files of `documents` (file name to
// text); resolves with the child, its pid and its session.
async function startServer(shellPrefix, names = bundled, documents = {}) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-load-'));
    for (const name of names) {
        fs.copyFileSync(path.join(root, 'mock-devices', name), path.join(folder, name));
    }
    for (const [name, text] of Object.entries(documents)) {
        fs.writeFileSync(path.join(folder, name), text);
    }
    const child = shellPrefix
        ? spawn('/bin/sh', ['-c', `${shellPrefix} exec "$0" "$1"`, program, folder], { stdio: ['pipe', 'pipe', 'inherit'] })
        : spawn(program, [folder], { stdio: ['pipe', 'pipe', 'inherit'] });
    const line = await new Promise((resolve, reject) => {
        readline.createInterface({ input: child.stdout }).once('line', resolve);
        child.once('exit', (code, signal) => reject(new Error(`the mock server ended (${code ?? signal})`)));
    });
    let ended = null;
    child.on('exit', (code, signal) => { ended = code ?? signal; });
    const stop = () => new Promise((resolve) => {
        fs.rmSync(folder, { recursive: true, force: true });
        if (child.exitCode !== null || child.signalCode !== null) {
            resolve();
            return;
        }
        child.once('exit', resolve);
        child.stdin.end();
        setTimeout(() => child.kill('SIGKILL'), 2000).unref();
    });
    return { child, pid: child.pid, session: JSON.parse(line), stop, ended: () => ended };
}

// Resident and peak memory of a process in MiB.
function memoryOf(pid) {
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [0, 0])[1]) / 1024;
    return { rss: field('VmRSS'), peak: field('VmHWM') };
}

// User and system CPU time of a process in seconds.
function cpuOf(pid) {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) / 100;  // utime and stime, in ticks of 10 ms
}

// ---- A raw client of the session protocol ---------------------------------------------------

function guidBytes(text) {
    const hex = text.replace(/[{}-]/g, '');
    const b = Buffer.from(hex, 'hex');
    // Data1, Data2 and Data3 travel least significant byte first.
    return Buffer.concat([Buffer.from(b.subarray(0, 4)).reverse(), Buffer.from(b.subarray(4, 6)).reverse(),
        Buffer.from(b.subarray(6, 8)).reverse(), b.subarray(8, 16)]);
}

function header(state, clientId, type, payloadLength) {
    const out = Buffer.alloc(32);
    out.writeUInt32LE(kRequestMagic, 0);
    out.writeUInt32LE(state, 4);
    clientId.copy(out, 8);
    out.writeUInt32LE(type, 24);
    out.writeUInt32LE(payloadLength, 28);
    return out;
}

class RawClient {
    constructor(port) {
        this.port = port;
        this.clientId = crypto.randomBytes(16);
        this.buffer = Buffer.alloc(0);
        this.closed = false;
        this.waiter = null;
    }

    // Resolves once connected; rejects when the connection fails.
    connect() {
        return new Promise((resolve, reject) => {
            this.socket = net.connect({ host: '127.0.0.1', port: this.port }, resolve);
            this.socket.on('data', (data) => {
                this.buffer = Buffer.concat([this.buffer, data]);
                this.check();
            });
            this.socket.on('error', (error) => { this.closed = true; reject(error); this.check(); });
            this.socket.on('close', () => { this.closed = true; this.check(); });
        });
    }

    check() {
        if (this.waiter) {
            this.waiter();
        }
    }

    // Sends `bytes` and resolves with the reply, whose size `sizeOf(buffer)` answers (0 while it
    // cannot tell yet); rejects when the connection closes or after `timeoutMs`.
    exchange(bytes, sizeOf, timeoutMs = 10000) {
        return new Promise((resolve, reject) => {
            const timer = setTimeout(() => { this.waiter = null; reject(new Error('no answer')); }, timeoutMs);
            this.waiter = () => {
                const size = sizeOf(this.buffer);
                if (size > 0 && this.buffer.length >= size) {
                    clearTimeout(timer);
                    this.waiter = null;
                    const reply = this.buffer.subarray(0, size);
                    this.buffer = this.buffer.subarray(size);
                    resolve(reply);
                } else if (this.closed) {
                    clearTimeout(timer);
                    this.waiter = null;
                    reject(new Error('closed'));
                }
            };
            if (bytes) {
                this.socket.write(bytes);
            }
            this.check();
        });
    }

    init(timeoutMs) {
        const request = Buffer.alloc(36);
        request.writeUInt32LE(kRequestMagic, 0);
        this.clientId.copy(request, 4);
        return this.exchange(request, () => 36, timeoutMs);
    }

    open(token, timeoutMs) {
        const request = Buffer.concat([header(1, this.clientId, 3, 0).subarray(0, 28), guidBytes(token)]);
        return this.exchange(request, () => 32, timeoutMs);
    }

    list(timeoutMs) {
        const sizeOf = (b) => (b.length < 36 ? 0 : b.readUInt32LE(24) !== 0 ? 32 : 36 + b.readUInt32LE(32) * kRecordSize);
        return this.exchange(header(2, this.clientId, 1, 0), sizeOf, timeoutMs);
    }

    select(deviceId, timeoutMs) {
        const sizeOf = (b) => (b.length < 32 ? 0 : b.readUInt32LE(24) !== 0 ? 32 : 32 + kRecordSize);
        return this.exchange(Buffer.concat([header(2, this.clientId, 9, 16), deviceId]), sizeOf, timeoutMs);
    }

    // One device command of the selected device; resolves with its status byte.
    async command(payload, timeoutMs) {
        const reply = await this.exchange(commandRequest(this.clientId, payload), commandReplySize, timeoutMs);
        return reply.length > 37 ? reply[37] : -1;
    }

    close() {
        this.socket.destroy();
    }
}

// The size of a device command reply that `b` begins with (0 while it cannot tell yet).
const commandReplySize = (b) => (b.length < 32 ? 0 : b.readUInt32LE(24) !== 0 ? 32 : b.length < 36 ? 0 : 36 + b.readUInt32LE(32));

function commandRequest(clientId, payload) {
    return Buffer.concat([header(4, clientId, 1, payload.length), payload]);
}

// Document requests: a query (code, key path) and a change (code, key path, value).
function query(code, name) {
    const head = Buffer.alloc(5);
    head[0] = code;
    head.writeUInt32BE(Buffer.byteLength(name), 1);
    return Buffer.concat([head, Buffer.from(name)]);
}

function change(code, name, value = Buffer.alloc(0)) {
    const head = Buffer.alloc(9);
    head[0] = code;
    head.writeUInt32BE(Buffer.byteLength(name), 1);
    head.writeUInt32BE(value.length, 5);
    return Buffer.concat([head, Buffer.from(name), value]);
}

const kReadVolume = query(5, 'state\\speakerVolume');
const kLoads = {
    set: change(35, 'state\\speakerVolume', Buffer.from('12')),
    reset: change(34, 'state\\speakerVolume'),
    restore: change(33, ''),
};

// The id under which the program serves the document of file `stem`.json: its name's MD5 digest.
const servedId = (stem) => crypto.createHash('md5').update(stem).digest();

// A client with a session and the served device of file `stem`.json selected.
async function selectedClient(port, token, stem) {
    const client = new RawClient(port);
    await client.connect();
    await client.init();
    await client.open(token);
    await client.select(servedId(stem));
    return client;
}

// Reads a value of the selected device one request after the other for `ms`: how long each took.
async function readTimes(client, ms) {
    const times = [];
    for (const end = performance.now() + ms; performance.now() < end;) {
        const start = performance.now();
        let ok = true;
        try {
            ok = (await client.command(kReadVolume, 10000)) === 0;
        } catch (error) {
            ok = false;
        }
        times.push({ ms: performance.now() - start, ok });
        if (!ok && client.closed) {
            break;
        }
    }
    return times;
}

function readSummary(times) {
    return `${summary(times, 'reads')}, ${times.filter((r) => r.ms > 800).length} past 800 ms`;
}

// Connections that pipeline one kind of device command (this script started again as
// "loader PORT TOKEN STEM KIND CONNECTIONS DEPTH"): each selects the device of STEM.json and keeps
// DEPTH requests of KIND ("set" or "reset") on their way until it is told to end. Prints a line
// once all of them pipeline, and {answered, refused} at the end.
async function loaderProcess(port, token, stem, kind, connections, depth) {
    let running = true;
    let answered = 0;
    let refused = 0;
    const ended = new Promise((resolve) => process.on('SIGTERM', () => { running = false; resolve(); }));
    const clients = await Promise.all(Array.from({ length: connections }, () => selectedClient(port, token, stem)));
    const request = (client) => commandRequest(client.clientId, kLoads[kind]);
    for (const client of clients) {
        client.socket.removeAllListeners('data');
        let buffer = Buffer.alloc(0);
        const one = request(client);
        client.socket.on('data', (data) => {
            buffer = Buffer.concat([buffer, data]);
            let size;
            while ((size = commandReplySize(buffer)) > 0 && buffer.length >= size) {
                answered += 1;
                if (size <= 37 || buffer[37] !== 0) {
                    refused += 1;
                }
                buffer = buffer.subarray(size);
                if (running) {
                    client.socket.write(one);
                }
            }
        });
        client.socket.write(Buffer.concat(Array.from({ length: depth }, () => one)));
    }
    process.stdout.write('pipelining\n');
    await ended;
    for (const client of clients) {
        client.close();
    }
    process.stdout.write(`${JSON.stringify({ answered, refused })}\n`);
}

// Runs this script again as `args` (a mode of main) while `measure()` runs: the child prints a
// line once its load runs and its report as its last line when it is told to end. Resolves with
// what measure resolved, that report and when (Date.now()) the child was told to end. `lowest`:
// the child runs at the lowest priority.
async function withChild(args, measure, lowest = false) {
    const command = [process.execPath, __filename, ...args.map(String)];
    const child = lowest ? spawn('nice', ['-n', '19', ...command], { stdio: ['ignore', 'pipe', 'inherit'] })
        : spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
    let report = '';
    child.stdout.on('data', (data) => { report += data; });
    const childEnded = new Promise((resolve) => child.on('close', resolve));
    await new Promise((resolve) => child.stdout.once('data', resolve));
    const result = await measure();
    const endedAt = Date.now();
    child.kill('SIGTERM');
    await childEnded;
    return { result, report: report.trim().split('\n').pop(), endedAt };
}

// Runs this script again as `args` (a mode of main that uses the module) and resolves with the
// report it prints on a line of its own after "RESULT ", and how many of its lines say that a
// session did not start.
function moduleChild(args) {
    return new Promise((resolve, reject) => {
        const child = spawn(process.execPath, [__filename, ...args.map(String)], { stdio: ['ignore', 'pipe', 'inherit'] });
        let output = '';
        child.stdout.on('data', (data) => { output += data; });
        child.on('close', (code) => {
            const line = output.split('\n').find((l) => l.startsWith('RESULT '));
            if (!line) {
                reject(new Error(`the module's process ended (${code}) without a result:\n${output}`));
                return;
            }
            const failed = output.split('\n').filter((l) => l === 'Failed to start mock client.').length;
            resolve({ ...JSON.parse(line.slice('RESULT '.length)), failed });
        });
    });
}

// Runs `loaderProcess` in a child process while `measure()` runs; resolves with what measure
// resolved and the loader's report.
async function withLoader(port, token, stem, kind, connections, depth, measure) {
    const { result, report } = await withChild(['loader', port, token, stem, kind, connections, depth], measure);
    return { result, load: JSON.parse(report) };
}

// ---- Cases -----------------------------------------------------------------------------------

async function memoryCase() {
    const server = await startServer();
    const before = memoryOf(server.pid);
    const size = 8 * 1024 * 1024;
    const clients = [];
    const outcomes = { refused: 0, closed: 0 };
    await Promise.all(Array.from({ length: 24 }, async () => {
        const client = new RawClient(server.session.port);
        clients.push(client);
        await client.connect();
        await client.init();
        // A list request while no session is open: refused whatever it carries.
        const request = Buffer.concat([header(2, client.clientId, 1, size), Buffer.alloc(size)]);
        try {
            await client.exchange(request, () => 32, 30000);
            outcomes.refused += 1;
        } catch (error) {
            outcomes.closed += 1;
        }
    }));
    const during = memoryOf(server.pid);
    for (const client of clients) {
        client.close();
    }
    await sleep(1000);
    const after1 = memoryOf(server.pid);
    await sleep(2000);
    const after3 = memoryOf(server.pid);
    // A fresh client is still served.
    const check = new RawClient(server.session.port);
    await check.connect();
    await check.init();
    await check.open(server.session.session);
    const listed = (await check.list()).readUInt32LE(32);
    check.close();
    await server.stop();
    const mb = (v) => `${v.toFixed(1)} MiB`;
    console.log(`memory: resident ${mb(before.rss)} before, ${mb(during.rss)} with the 24 requests sent, `
        + `peak ${mb(after3.peak)}, ${mb(after1.rss)} 1 s and ${mb(after3.rss)} 3 s after the clients left `
        + `(requests answered with a refusal ${outcomes.refused}, connections closed ${outcomes.closed}; `
        + `a new client then lists ${listed} devices)`);
    return { before: before.rss, peak: after3.peak, after: after3.rss };
}

// One client's session set-up on a new connection: init, open, list (each answer awaited at
// most 10 s): {ms, ok}.
async function sessionRound(port, token) {
    const client = new RawClient(port);
    const start = performance.now();
    let ok = true;
    let step = 'connect';
    let why;
    try {
        await client.connect();
        step = 'init';
        await client.init();
        step = 'open';
        await client.open(token);
        step = 'list';
        await client.list();
    } catch (error) {
        ok = false;
        why = `${step}: ${error.message} after ${(performance.now() - start).toFixed(1)} ms`;
    } finally {
        client.close();
    }
    return { ms: performance.now() - start, ok, why };
}

function summary(rounds, noun = 'rounds') {
    const times = rounds.map((r) => r.ms).sort((a, b) => a - b);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(2);
    const reasons = rounds.filter((r) => r.why).map((r) => r.why);
    return `${rounds.length} ${noun}, ${rounds.filter((r) => !r.ok).length} failed`
        + `${reasons.length ? ` (${reasons.slice(0, 5).join('; ')})` : ''}, median ${at(0.5)} ms, `
        + `99th percentile ${at(0.99)} ms, longest ${at(1)} ms`;
}

async function floodCase() {
    const server = await startServer();
    const { port, session: token } = server.session;
    const rounds = async (ms) => {
        const times = [];
        for (const end = performance.now() + ms; performance.now() < end;) {
            times.push(await sessionRound(port, token));
        }
        return times;
    };
    const quiet = await rounds(2000);

    // The flooders run in a process of their own, so that their writing takes no turn of the
    // measuring client's event loop.
    const flooder = spawn(process.execPath, [__filename, 'flooder', port, token], { stdio: ['ignore', 'pipe', 'inherit'] });
    let report = '';
    flooder.stdout.on('data', (data) => { report += data; });
    const flooderEnded = new Promise((resolve) => flooder.on('close', resolve));
    await new Promise((resolve) => flooder.stdout.once('data', resolve));  // the first one floods
    const flooded = await rounds(10000);
    flooder.kill('SIGTERM');
    await flooderEnded;
    const { flooders, dropped } = JSON.parse(report.trim().split('\n').pop());
    const memory = memoryOf(server.pid);
    await server.stop();
    console.log(`flood: without it: ${summary(quiet)}`);
    console.log(`flood: during it:  ${summary(flooded)} (${flooders} flooding clients, ${dropped} dropped by the server; `
        + `server peak memory ${memory.peak.toFixed(1)} MiB)`);
}

// Clients that flood the server (this script started again as "flooder PORT TOKEN"): each opens a
// session, stops reading and writes list requests until the server drops it; then the next one
// starts. Prints a line when the first one floods, and {flooders, dropped} when it is told to end.
async function flooderProcess(port, token) {
    let flooding = true;
    let flooders = 0;
    let dropped = 0;
    process.on('SIGTERM', () => { flooding = false; });
    const burst = Buffer.concat(Array.from({ length: 1024 }, () => header(2, Buffer.alloc(16), 1, 0)));
    while (flooding) {
        const client = new RawClient(port);
        flooders += 1;
        try {
            await client.connect();
            await client.init();
            await client.open(token);
        } catch (error) {
            client.close();
            continue;
        }
        client.socket.pause();  // never reads again
        const requests = Buffer.from(burst);
        for (let i = 0; i < 1024; ++i) {
            client.clientId.copy(requests, i * 32 + 8);
        }
        if (flooders === 1) {
            process.stdout.write('flooding\n');
        }
        while (flooding && !client.closed) {
            if (!client.socket.write(requests)) {
                await new Promise((resolve) => {
                    const done = () => {
                        clearTimeout(timer);
                        client.socket.off('drain', done);
                        client.socket.off('close', done);
                        resolve();
                    };
                    const timer = setTimeout(done, 100);
                    client.socket.once('drain', done);
                    client.socket.once('close', done);
                });
            }
        }
        if (client.closed) {
            dropped += 1;
        }
        client.close();
    }
    process.stdout.write(`${JSON.stringify({ flooders, dropped })}\n`);
}

async function descriptorsCase(lowerTo) {
    const server = await startServer('ulimit -n 64 &&');
    if (lowerTo) {
        await new Promise((resolve, reject) => {
            spawn('prlimit', ['--pid', String(server.pid), `--nofile=${lowerTo}:${lowerTo}`], { stdio: 'inherit' })
                .on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`prlimit ended with ${code}`))));
        });
    }
    // One connection after the other, each given up to 500 ms to be made (a burst would overflow
    // the server's accept queue, and the kernel would make the rest wait for their retries).
    const idle = [];
    for (let i = 0; i < 75; ++i) {
        const socket = net.connect({ host: '127.0.0.1', port: server.session.port });
        socket.on('error', () => {});
        idle.push(socket);
        await new Promise((resolve) => {
            const timer = setTimeout(resolve, 500);
            socket.once('connect', () => { clearTimeout(timer); resolve(); });
            socket.once('close', () => { clearTimeout(timer); resolve(); });
        });
    }
    const cpuStart = cpuOf(server.pid);
    const start = performance.now();
    await sleep(3000);
    const cpu = cpuOf(server.pid) - cpuStart;
    const elapsed = (performance.now() - start) / 1000;

    const client = new RawClient(server.session.port);
    const asked = performance.now();
    let outcome;
    try {
        await Promise.race([client.connect(), sleep(2000).then(() => { throw new Error('no answer'); })]);
        await client.init(2000);
        outcome = `answered in ${(performance.now() - asked).toFixed(1)} ms`;
    } catch (error) {
        outcome = error.message === 'closed' ? `a closed connection after ${(performance.now() - asked).toFixed(1)} ms`
            : 'no answer within 2 s';
    }
    client.close();
    const open = idle.filter((s) => !s.destroyed && s.readyState === 'open').length;
    for (const socket of idle) {
        socket.destroy();
    }
    const ended = server.ended();
    await server.stop();
    const limit = lowerTo ? `64 descriptors, lowered to ${lowerTo} after the start` : '64 descriptors';
    console.log(`descriptors: ${cpu.toFixed(2)} s of CPU in ${elapsed.toFixed(1)} s with 75 idle connections `
        + `(${open} still open) and ${limit}; a new client's init got ${outcome}`
        + `${ended !== null ? `; the server ended (${ended})` : ''}`);
}

// Connections that send `bytes` (nothing, or a part of an init) and are made again whenever the
// server closes them, `count` at a time, until stop() is called. They are made one after the other
// (a burst would overflow the accept queue of a server that keeps it short, and the kernel would
// make the rest wait for their retries).
async function holdSlots(port, count, bytes) {
    let holding = true;
    let made = 0;
    let connected = 0;
    const sockets = new Set();
    const hold = () => {
        if (!holding) {
            return;
        }
        made += 1;
        const socket = net.connect({ host: '127.0.0.1', port }, () => {
            connected += 1;
            socket.write(bytes);
        });
        sockets.add(socket);
        socket.on('error', () => {});
        socket.on('close', () => {
            sockets.delete(socket);
            setTimeout(hold, 1);
        });
    };
    for (let i = 0; i < count; ++i) {
        hold();
        for (const end = performance.now() + 2000; connected <= i && performance.now() < end;) {
            await sleep(1);
        }
    }
    return {
        made: () => made,
        connected: () => connected,
        stop() {
            holding = false;
            for (const socket of sockets) {
                socket.destroy();
            }
        },
    };
}

// Runs kServerBound holders sending `bytes` (holdSlots in a process of its own, so that they connect again
// as fast as the server closes them, whatever the measuring client's event loop does) while
// `measure()` runs; resolves with what measure resolved and how many connections were made.
async function withHolders(port, bytes, measure) {
    const { result, report } = await withChild(['holder', port, bytes.toString('hex'), kServerBound], measure);
    return { result, made: report };
}

// The server's CPU time over 2 s in which nothing asks anything of it but what loads it.
async function idleCpu(pid) {
    const before = cpuOf(pid);
    const start = performance.now();
    await sleep(2000);
    return `${(cpuOf(pid) - before).toFixed(2)} s of ${((performance.now() - start) / 1000).toFixed(1)} s`;
}

async function holdCase() {
    const server = await startServer();
    const { port: portText, session: token } = server.session;
    const port = Number(portText);
    const rounds = async (count) => {
        const times = [];
        for (let i = 0; i < count; ++i) {
            times.push(await sessionRound(port, token));
        }
        return times;
    };
    // A client whose session was open before the hold, and whose connection then breaks: it
    // connects again and lists (its session is known to the server).
    const settled = new RawClient(port);
    await settled.connect();
    await settled.init();
    await settled.open(token);
    const relist = async (count) => {
        let ok = 0;
        for (let i = 0; i < count; ++i) {
            if (!settled.closed) {
                const closed = new Promise((resolve) => settled.socket.once('close', resolve));
                settled.close();
                await closed;
            }
            settled.buffer = Buffer.alloc(0);
            settled.closed = false;
            try {
                await settled.connect();
                ok += (await settled.list(2000)).readUInt32LE(24) === 0 ? 1 : 0;
            } catch (error) {
                // counted as failed
            }
        }
        return `${ok} of ${count}`;
    };
    // A client whose session stays open on its connection reads a value, one read after the other.
    const reader = await selectedClient(port, token, 'kbr5');
    console.log(`hold: without it: set-up ${summary(await rounds(20))}; a session connected again lists: ${await relist(5)}; `
        + `an open session: ${readSummary(await readTimes(reader, 3000))}`);
    const init = Buffer.alloc(36);
    init.writeUInt32LE(kRequestMagic, 0);
    // 20 bytes that begin no request: the server closes such a connection at once.
    const refused = Buffer.alloc(20, 0x55);
    for (const [what, bytes] of [[`${kServerBound} connections that send nothing`, Buffer.alloc(0)],
        [`${kServerBound} connections that sent 20 bytes of an init`, init.subarray(0, 20)],
        [`${kServerBound} connections that each send 20 bytes of no request`, refused]]) {
        const { result: [setUps, again, seconds, cpu, reads], made } = await withHolders(port, bytes, async () => {
            const start = performance.now();
            const measured = [await rounds(20), await relist(5)];
            measured.push((performance.now() - start) / 1000);
            return [...measured, await idleCpu(server.pid), await readTimes(reader, 3000)];
        });
        console.log(`hold: ${what} (${made} made in all): set-up ${summary(setUps)}; `
            + `a session connected again lists: ${again} (${seconds.toFixed(1)} s); the server's CPU time with nothing else `
            + `to do: ${cpu}; an open session then: ${readSummary(reads)}`);
        await sleep(500);
    }
    settled.close();
    reader.close();
    await server.stop();

    // The last kind on a server of its own, where only a reader with its session is connected.
    const alone = await startServer();
    const lone = await selectedClient(Number(alone.session.port), alone.session.session, 'kbr5');
    const { result: [cpu, reads], made } = await withHolders(alone.session.port, refused,
        async () => [await idleCpu(alone.pid), await readTimes(lone, 3000)]);
    console.log(`hold: ${kServerBound} connections that each send 20 bytes of no request, on a server of their own `
        + `(${made} made in all): the server's CPU time with nothing else to do: ${cpu}; `
        + `an open session then: ${readSummary(reads)}`);
    lone.close();
    await alone.stop();
}

async function burstCase() {
    const server = await startServer();
    const { port: portText, session: token } = server.session;
    const port = Number(portText);
    const rounds = async (count, burst) => {
        const times = [];
        for (let i = 0; i < count; ++i) {
            const sockets = Array.from({ length: burst }, () => {
                const socket = net.connect({ host: '127.0.0.1', port });
                socket.on('error', () => {});
                return socket;
            });
            times.push(await sessionRound(port, token));
            for (const socket of sockets) {
                socket.destroy();
            }
            await sleep(50);
        }
        return times;
    };
    console.log(`burst: without bursts: ${summary(await rounds(20, 0))}`);
    for (const burst of [64, 17]) {
        console.log(`burst: after bursts of ${burst} connects: ${summary(await rounds(20, burst))}`);
    }
    await server.stop();
}

async function pipelineCase() {
    // The bundled kbr5 with an array that takes it to the bound of 1,000,000 values.
    const document = JSON.parse(fs.readFileSync(path.join(root, 'mock-devices', 'kbr5.json'), 'utf8'));
    document.serialNumber = 'MK101K07A999999';
    const text = JSON.stringify(document, null, 2);
    const values = (text.match(/[,{[]/g) || []).length + 2;  // an upper estimate of its own values
    document.state.bulk = new Array(1000000 - 1 - values).fill(0);
    const server = await startServer(undefined, [], { 'bulk.json': JSON.stringify(document, null, 2) });
    const { port, session: token } = server.session;
    const reader = await selectedClient(Number(port), token, 'bulk');
    console.log(`pipeline: reads of a value of a document of 1,000,000 values, one after the other:`);
    console.log(`pipeline:   alone:                               ${readSummary(await readTimes(reader, 3000))}`);
    for (const kind of ['set', 'reset']) {
        const { result, load } = await withLoader(port, token, 'bulk', kind, 1, 16, () => readTimes(reader, 5000));
        console.log(`pipeline:   beside one connection pipelining ${kind === 'set' ? 'sets  ' : 'resets'}: ${readSummary(result)} `
            + `(${load.answered} ${kind}s answered, ${load.refused} refused)`);
    }
    reader.close();
    await server.stop();
}

async function registrationCase() {
    const server = await startServer(undefined, ['kbr5.json']);
    const { port, session: token } = server.session;
    const grower = await selectedClient(Number(port), token, 'kbr5');
    const start = performance.now();
    let sets = 0;
    let status = 0;
    // Pipelined in batches: a member of a few bytes per set, until the document is at its bound.
    const batch = 4096;
    while (status === 0 && sets < 2000000) {
        const requests = [];
        for (let i = 0; i < batch; i++) {
            requests.push(commandRequest(grower.clientId, change(35, `credentials\\k${sets + i}`, Buffer.from('1'))));
        }
        grower.socket.write(Buffer.concat(requests));
        for (let i = 0; i < batch; i++) {
            const reply = await grower.exchange(null, commandReplySize, 20000);
            if (reply.length <= 37 || reply[37] !== 0) {
                status = reply.length > 37 ? reply[37] : -1;
            } else {
                sets += 1;
            }
        }
    }
    const seconds = (performance.now() - start) / 1000;
    grower.close();
    console.log(`registration: ${sets} sets of a member of the registration taken in ${seconds.toFixed(1)} s, `
        + `then one refused (status 0x${status.toString(16)})`);
    await readsBeside8Pipelines('registration', 'the kbr5', port, token, 'restore');
    await server.stop();
}

// A client's reads of a value of the served kbr5, alone and while 8 connections pipeline `kind`
// ("reset" or "restore") to it; each line begins with `label`.
async function readsBeside8Pipelines(label, what, port, token, kind) {
    const reader = await selectedClient(Number(port), token, 'kbr5');
    console.log(`${label}: reads of a value of ${what}, one after the other:`);
    console.log(`${label}:   alone:                                  ${readSummary(await readTimes(reader, 3000))}`);
    const { result, load } = await withLoader(port, token, 'kbr5', kind, 8, 8, () => readTimes(reader, 5000));
    console.log(`${label}:   beside 8 connections pipelining ${kind}s: ${readSummary(result)} `
        + `(${load.answered} ${kind}s answered, ${load.refused} refused)`);
    reader.close();
}

async function growCase() {
    const server = await startServer(undefined, ['kbr5.json']);
    const { port, session: token } = server.session;
    const grower = await selectedClient(Number(port), token, 'kbr5');
    const value = Buffer.alloc(8192, 'x');
    const start = performance.now();
    let sets = 0;
    let status = 0;
    while (sets < 4000 && status === 0) {
        status = await grower.command(change(35, `state\\grow${sets}`, value), 10000);
        sets += status === 0 ? 1 : 0;
    }
    const seconds = (performance.now() - start) / 1000;
    grower.close();
    console.log(`grow: ${sets} sets of 8 KiB taken in ${seconds.toFixed(1)} s, `
        + `${status === 0 ? 'none refused' : `then one refused (status 0x${status.toString(16)})`}`);
    await readsBeside8Pipelines('grow', 'the grown kbr5', port, token, 'reset');
    await server.stop();
}

// ---- Set-ups under connect churn and bursts ---------------------------------------------------

// Connections that attack the server's bound on connections (this script started again as
// "attacker PORT KIND", at the lowest priority): "churn" connects and closes as fast as it can,
// from kChurnThreads threads of the process; "bursts" makes 64 connects at once, closes each once
// it is made (or refused) and starts the next burst once all are closed. Prints a line once it
// attacks, and {connects, seconds} when it is told to end.
const kChurnThreads = 4;
const kChurnInFlight = 32;

function churnThread(port) {
    const { parentPort } = require('worker_threads');
    let running = true;
    let connects = 0;
    let live = 0;
    const one = () => {
        live += 1;
        const socket = net.connect({ host: '127.0.0.1', port });
        socket.on('connect', () => {
            connects += 1;
            socket.destroy();
        });
        socket.on('error', () => {});
        socket.on('close', () => {
            live -= 1;
            if (running) {
                one();
            } else if (live === 0) {
                parentPort.postMessage(connects);
            }
        });
    };
    parentPort.on('message', () => { running = false; });
    for (let i = 0; i < kChurnInFlight; ++i) {
        one();
    }
}

async function attackerProcess(port, kind) {
    const start = performance.now();
    let stop;
    const stopped = new Promise((resolve) => { stop = resolve; });
    process.on('SIGTERM', () => stop());
    let connects = 0;
    if (kind === 'churn') {
        const { Worker } = require('worker_threads');
        const workers = Array.from({ length: kChurnThreads }, () => new Worker(__filename, { workerData: { port } }));
        process.stdout.write('attacking\n');
        await stopped;
        const counts = await Promise.all(workers.map((worker) => new Promise((resolve) => {
            worker.once('message', resolve);
            worker.postMessage('stop');
        })));
        connects = counts.reduce((a, b) => a + b, 0);
        await Promise.all(workers.map((worker) => worker.terminate()));
    } else {
        let running = true;
        stopped.then(() => { running = false; });
        process.stdout.write('attacking\n');
        while (running) {
            await Promise.all(Array.from({ length: 64 }, () => new Promise((resolve) => {
                const socket = net.connect({ host: '127.0.0.1', port });
                socket.on('connect', () => {
                    connects += 1;
                    socket.destroy();
                });
                socket.on('error', () => {});
                socket.on('close', resolve);
            })));
        }
    }
    const seconds = (performance.now() - start) / 1000;
    process.stdout.write(`${JSON.stringify({ connects, seconds })}\n`);
}

const kAttackMs = 8000;
const kSetUps = 30;
const kSessions = 12;

// `count` session set-ups on new connections, spread over `spreadMs`: {ms, ok, at} (at: when it
// was done, Date.now()).
async function spreadSetUps(port, token, count, spreadMs) {
    const rounds = [];
    const start = performance.now();
    for (let i = 0; i < count; ++i) {
        const due = start + (i * spreadMs) / count;
        if (performance.now() < due) {
            await sleep(due - performance.now());
        }
        rounds.push({ ...await sessionRound(port, token), at: Date.now() });
    }
    return rounds;
}

// When the last of `times` (Date.now() values; null for never) came, counted from `end`.
function lastAfter(times, end) {
    if (times.some((at) => at === null)) {
        return 'never (some)';
    }
    const last = Math.max(...times) - end;
    return last <= 0 ? `${(-last / 1000).toFixed(2)} s before it ended` : `${(last / 1000).toFixed(2)} s after it ended`;
}

// The module's sessions (this script started again as "sessions SESSION COUNT SPREAD DEADLINE"):
// COUNT managers, one every SPREAD ms, each adds the session and waits until it lists the
// server's four devices, or until DEADLINE (Date.now()); then every manager is cleaned up.
// Prints {listed}: when each listed them (Date.now(), null for never).
async function sessionsProcess(session, count, spreadMs, deadline) {
    const { WrappedZelkorDeviceManager: Manager } = require(path.join(root, 'index.js'));
    const listed = new Array(count).fill(null);
    const managers = [];
    const waits = [];
    const start = performance.now();
    for (let i = 0; i < count; ++i) {
        const due = start + i * spreadMs;
        if (performance.now() < due) {
            await sleep(due - performance.now());
        }
        const manager = new Manager();
        manager.on('device-list-change', () => {});
        manager.initialize({});
        managers.push(manager);
        manager.addMockServerSession(session);
        waits.push((async () => {
            while (Date.now() < deadline) {
                if (manager.getDevices().length >= 4) {
                    listed[i] = Date.now();
                    return;
                }
                await sleep(10);
            }
        })());
    }
    await Promise.all(waits);
    for (const manager of managers) {
        manager.cleanUp();
    }
    process.stdout.write(`RESULT ${JSON.stringify({ listed })}\n`);
}

async function churnCase() {
    const server = await startServer();
    const { port: portText, session: token } = server.session;
    const port = Number(portText);
    const reader = await selectedClient(port, token, 'kbr5');
    const setUps = await spreadSetUps(port, token, kSetUps, kAttackMs);
    const reads = await readTimes(reader, 3000);
    const quietAsked = Date.now();
    const quiet = await moduleChild(['sessions', JSON.stringify(server.session), kSessions, 300, quietAsked + 30000]);
    const quietTimes = quiet.listed.map((at) => (at === null ? null : at - quietAsked));
    console.log(`churn: without an attack: set-up ${summary(setUps)}; an open session: ${readSummary(reads)}; `
        + `${quiet.listed.filter((at) => at !== null).length} of ${kSessions} sessions of the module listed their devices `
        + `(${quiet.failed} printed a failure), all within ${(Math.max(...quietTimes) / 1000).toFixed(2)} s of the first call`);
    for (const [kind, what] of [['churn', 'one process at the lowest priority that connects and closes as fast as it can'],
        ['bursts', 'bursts of 64 connects, one after the other']]) {
        const raw = await withChild(['attacker', port, kind], async () => {
            const rounds = await spreadSetUps(port, token, kSetUps, kAttackMs);
            return [rounds, await readTimes(reader, 3000)];
        }, true);
        const [rounds, attackedReads] = raw.result;
        const load = JSON.parse(raw.report);
        console.log(`churn: ${what} (${load.connects} connects, ${Math.round(load.connects / load.seconds)} a second): `
            + `set-up ${summary(rounds)}, the last done ${lastAfter(rounds.map((r) => r.at), raw.endedAt)}; `
            + `an open session: ${readSummary(attackedReads)}`);
        let sessions;
        const attacked = await withChild(['attacker', port, kind], async () => {
            const started = Date.now();
            sessions = moduleChild(['sessions', JSON.stringify(server.session), kSessions, (kAttackMs - 2000) / kSessions,
                started + kAttackMs + 20000]);
            await sleep(kAttackMs);
        }, true);
        const { listed, failed } = await sessions;
        const count = listed.filter((at) => at !== null).length;
        const late = listed.filter((at) => at !== null && at - attacked.endedAt > 2000).length;
        console.log(`churn: ${what}: ${count} of ${kSessions} sessions of the module listed their devices `
            + `(${failed} printed a failure, ${late} listed them more than 2 s after the attack ended), `
            + `the last ${lastAfter(listed, attacked.endedAt)}`);
    }
    reader.close();
    await server.stop();
}

// ---- Gets of an idle served device while another loads firmware ---------------------------------

// Gets of the idle kbr7 of a session of the module (this script started again as "gets
// SESSION"): alone for 3 s, then while the kbr5 loads firmware and while the rk47 does, each until
// the load ends. Prints {alone, loads: [{type, gets, phase, seconds}]} (the times of the gets in ms).
async function servedProcess(session) {
    const { WrappedZelkorDeviceManager: Manager } = require(path.join(root, 'index.js'));
    const manager = new Manager();
    manager.on('device-list-change', () => {});
    manager.initialize({});
    await manager.addMockServerSession(session);
    for (const end = Date.now() + 20000; manager.getDevices().length < 3 && Date.now() < end;) {
        await sleep(20);
    }
    const byType = {};
    for (const device of manager.getDevices()) {
        byType[device.getDeviceType()] = device;
    }
    const gets = async (until) => {
        const times = [];
        while (!until()) {
            const start = performance.now();
            let ok = true;
            try {
                await byType.kbr7.get('serial_number');
            } catch (error) {
                ok = false;
            }
            times.push({ ms: performance.now() - start, ok });
        }
        return times;
    };
    const aloneEnd = performance.now() + 3000;
    const alone = await gets(() => performance.now() >= aloneEnd);
    const loads = [];
    for (const type of ['kbr5', 'rk47']) {
        const start = performance.now();
        const load = byType[type].loadFirmware(Buffer.alloc(300000, 7));
        let phase = null;
        load.on('data', (report) => {
            if (['complete', 'failure', 'canceled'].includes(report.phase)) {
                phase = report.phase;
            }
        });
        const times = await gets(() => phase !== null || performance.now() - start > 120000);
        loads.push({ type, gets: times, phase, seconds: (performance.now() - start) / 1000 });
    }
    // Two loads at once, each with its restart: how each ends, its "resetting" reports, and
    // whether its device is still held 5 s after the later end.
    const both = {};
    const start = performance.now();
    for (const type of ['kbr5', 'kbr7']) {
        const image = Buffer.alloc(300000, 7);
        if (type === 'kbr7') {
            image.writeUInt32LE(0xBF098AC1, 0);
        }
        const entry = { phase: null, seconds: null, resetting: 0 };
        both[type] = entry;
        byType[type].loadFirmware(image, true).on('data', (report) => {
            entry.resetting += /^resetting$/i.test(report.phase) ? 1 : 0;
            if (['complete', 'failure', 'canceled'].includes(report.phase)) {
                entry.phase = report.phase;
                entry.seconds = (performance.now() - start) / 1000;
            }
        });
    }
    while (Object.values(both).some((entry) => entry.phase === null) && performance.now() - start < 150000) {
        await sleep(100);
    }
    await sleep(5000);
    for (const type of Object.keys(both)) {
        both[type].held = byType[type].isUpdatingFirmware();
    }
    manager.cleanUp();
    process.stdout.write(`RESULT ${JSON.stringify({ alone, loads, both })}\n`);
}

async function servedCase() {
    const server = await startServer(undefined, ['kbr5.json', 'kbr7.json', 'rk47.json']);
    const { alone, loads, both } = await moduleChild(['gets', JSON.stringify(server.session)]);
    const gets = (times) => `${summary(times, 'gets')}, ${times.filter((r) => r.ms > 50).length} past 50 ms`;
    console.log(`served: gets of the idle kbr7 alone: ${gets(alone)}`);
    for (const { type, gets: times, phase, seconds } of loads) {
        console.log(`served: gets of the idle kbr7 while the ${type} loads firmware (${seconds.toFixed(1)} s, `
            + `${phase ?? 'no end'}): ${gets(times)}`);
    }
    console.log(`served: the kbr5 and the kbr7 load at once: ${Object.entries(both).map(([type, entry]) => `the ${type}'s `
        + `${entry.phase === null ? 'had no end in 150 s' : `ended ${entry.phase} after ${entry.seconds.toFixed(1)} s`} `
        + `(${entry.resetting} "resetting" reports; ${entry.held ? 'still held' : 'free'} 5 s after)`).join(', ')}`);
    await server.stop();
}

async function main() {
    if (!require('worker_threads').isMainThread) {
        churnThread(require('worker_threads').workerData.port);
        return;
    }
    if (process.argv[2] === 'attacker') {
        await attackerProcess(Number(process.argv[3]), process.argv[4]);
        return;
    }
    if (process.argv[2] === 'sessions') {
        await sessionsProcess(JSON.parse(process.argv[3]), Number(process.argv[4]), Number(process.argv[5]), Number(process.argv[6]));
        return;
    }
    if (process.argv[2] === 'gets') {
        await servedProcess(JSON.parse(process.argv[3]));
        return;
    }
    if (process.argv[2] === 'flooder') {
        await flooderProcess(Number(process.argv[3]), process.argv[4]);
        return;
    }
    if (process.argv[2] === 'holder') {
        // "holder PORT BYTES [COUNT]": COUNT (64) connections that each send BYTES (hex) and are
        // made again at once when closed; prints a line once all are connected and how many were
        // made in all when it is told to end.
        const held = await holdSlots(Number(process.argv[3]), Number(process.argv[5] || 64), Buffer.from(process.argv[4] || '', 'hex'));
        process.stdout.write('holding\n');
        await new Promise((resolve) => process.on('SIGTERM', resolve));
        held.stop();
        process.stdout.write(`${held.made()}\n`);
        return;
    }
    if (process.argv[2] === 'loader') {
        const [port, token, stem, kind, connections, depth] = process.argv.slice(3);
        await loaderProcess(Number(port), token, stem, kind, Number(connections), Number(depth));
        return;
    }
    const chosen = process.argv.slice(2).filter((a) => cases.includes(a));
    console.log(`program: ${program}`);
    for (const name of chosen.length ? chosen : cases) {
        if (name === 'memory') {
            await memoryCase();
        } else if (name === 'flood') {
            await floodCase();
        } else if (name === 'descriptors') {
            await descriptorsCase();
            await descriptorsCase(32);
        } else if (name === 'hold') {
            await holdCase();
        } else if (name === 'burst') {
            await burstCase();
        } else if (name === 'pipeline') {
            await pipelineCase();
        } else if (name === 'grow') {
            await growCase();
        } else if (name === 'registration') {
            await registrationCase();
        } else if (name === 'churn') {
            await churnCase();
        } else {
            await servedCase();
        }
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
