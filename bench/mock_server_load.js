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
//   node bench/mock_server_load.js [memory] [flood] [descriptors]    (all when none is named)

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
const cases = ['memory', 'flood', 'descriptors'];
const bundled = ['kbr5.json', 'kbr7.json', 'qmx-hub.json', 'rk47.json'];

const kRequestMagic = 0x5A4D4353;
const kRecordSize = 181;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- The server ------------------------------------------------------------------------------

// Starts the program (through the shell when `shellPrefix` is given, e.g. "ulimit -n 64 &&") on a
// folder of bundled copies; resolves with the child, its pid and its session.
async function startServer(shellPrefix) {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-load-'));
    for (const name of bundled) {
        fs.copyFileSync(path.join(root, 'mock-devices', name), path.join(folder, name));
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

    close() {
        this.socket.destroy();
    }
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
    try {
        await client.connect();
        await client.init();
        await client.open(token);
        await client.list();
    } catch (error) {
        ok = false;
    } finally {
        client.close();
    }
    return { ms: performance.now() - start, ok };
}

function summary(rounds) {
    const times = rounds.map((r) => r.ms).sort((a, b) => a - b);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))].toFixed(1);
    return `${rounds.length} rounds, ${rounds.filter((r) => !r.ok).length} failed, median ${at(0.5)} ms, `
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

async function main() {
    if (process.argv[2] === 'flooder') {
        await flooderProcess(Number(process.argv[3]), process.argv[4]);
        return;
    }
    const chosen = process.argv.slice(2).filter((a) => cases.includes(a));
    console.log(`program: ${program}`);
    for (const name of chosen.length ? chosen : cases) {
        if (name === 'memory') {
            await memoryCase();
        } else if (name === 'flood') {
            await floodCase();
        } else {
            await descriptorsCase();
            await descriptorsCase(32);
        }
    }
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
