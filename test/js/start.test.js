'use strict';
// `npm start` as a new user runs it: it ends by itself with status 0, reports every bundled mock
// device with a few of its properties and one set-and-read-back on each, and leaves the bundled
// documents as they were; with --mock-server it does the same for the served devices, told apart
// from the bundled ones even when they are copies of the same documents; a faulty option, session
// file or server ends the run at once with status 1 and a clear message, an argument that is no
// option of it with the usage and status 2.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const net = require('net');
const path = require('path');
const readline = require('readline');
const { execFileSync, spawn } = require('child_process');
const { tempDirectory, waitFor, bundledFingerprint } = require('./helpers.js');

const root = path.join(__dirname, '..', '..');
const bundled = path.join(root, 'mock-devices');
const start = path.join(root, 'scripts', 'start.js');
const program = process.env.ZELKOR_MOCK_SERVER_PROGRAM || path.join(root, 'build', 'main', 'mock_server');
const documents = fs.readdirSync(bundled).filter((name) => name.endsWith('.json'));

// Runs scripts/start.js with `args`; resolves with its status, output and run time.
function runStart(args, timeoutMs = 120000) {
    return new Promise((resolve) => {
        const began = Date.now();
        const env = { ...process.env };
        delete env.ZELKOR_MOCK_SERVER;
        const child = spawn(process.execPath, [start, ...args], { cwd: root, env, timeout: timeoutMs });
        let stdout = '';
        let stderr = '';
        child.stdout.on('data', (chunk) => { stdout += chunk; });
        child.stderr.on('data', (chunk) => { stderr += chunk; });
        child.on('close', (status, signal) => resolve({ status, signal, stdout, stderr, ms: Date.now() - began }));
    });
}

// The device section headed `title` ("Bundled mock devices" or "Mock-server devices"): its count,
// and per device of the "Properties:" block that follows it, the property lines.
function section(stdout, title) {
    const lines = stdout.split('\n');
    const head = lines.findIndex((line) => line.startsWith(`${title} (`));
    assert.ok(head >= 0, `no section ${title} in\n${stdout}`);
    const count = Number(/\((\d+)\)/.exec(lines[head])[1]);
    const properties = lines.indexOf('Properties:', head);
    assert.ok(properties > head, stdout);
    const blocks = [];
    for (const line of lines.slice(properties + 1)) {
        if (/^  \S/.test(line)) {
            blocks.push([]);
        } else if (/^    \S/.test(line) && blocks.length > 0) {
            blocks[blocks.length - 1].push(line.trim());
        } else {
            break;
        }
    }
    return { count, blocks };
}

// Every device's block holds a read, only well-formed lines, and one value set and read back.
function assertEverySetReadBack({ count, blocks }, expected, stdout) {
    assert.strictEqual(count, expected, stdout);
    assert.strictEqual(blocks.length, expected, stdout);
    for (const block of blocks) {
        assert.ok(block.some((line) => / = /.test(line)), `a property read in ${JSON.stringify(block)}`);
        for (const line of block) {
            assert.match(line, /^[a-z_0-9]+( = .+|: (read|set) failed: .+| set from \S+ to \S+, read back \S+)$/);
        }
        const set = block.map((line) => / set from (\S+) to (\S+), read back (\S+)$/.exec(line)).filter(Boolean);
        assert.strictEqual(set.length, 1, `one set and read-back in ${JSON.stringify(block)}`);
        assert.notStrictEqual(set[0][1], set[0][2], `the value changes in ${JSON.stringify(block)}`);
        assert.strictEqual(set[0][3], set[0][2], `read back as set in ${JSON.stringify(block)}`);
    }
}

// The mock server program over the bundled documents (it keeps them in memory); answers the path
// of a session file for it.
async function startServer(t) {
    const child = spawn(program, [bundled], { stdio: ['pipe', 'pipe', 'inherit'] });
    t.after(() => {
        if (child.exitCode === null) {
            child.kill('SIGKILL');
        }
    });
    const lines = [];
    readline.createInterface({ input: child.stdout }).on('line', (line) => lines.push(line));
    await waitFor(() => lines.length > 0, 15000, 'the session line');
    const file = path.join(tempDirectory(t), 'session.json');
    fs.writeFileSync(file, lines[0]);
    return file;
}

test('npm start sets and reads back a property on every bundled mock device and leaves them unchanged', async () => {
    const before = bundledFingerprint();
    const child = await runStart([]);
    assert.strictEqual(child.signal, null, child.stderr);
    assert.strictEqual(child.status, 0, `${child.stdout}\n${child.stderr}`);
    for (const name of documents) {
        const { serialNumber } = JSON.parse(fs.readFileSync(path.join(bundled, name), 'utf8'));
        if (serialNumber) {
            assert.ok(child.stdout.includes(serialNumber), `${name} is reported`);
        }
    }
    assert.strictEqual(bundledFingerprint(), before);
    assertEverySetReadBack(section(child.stdout, 'Bundled mock devices'), documents.length, child.stdout);
    assert.doesNotMatch(child.stdout, /Mock-server devices/);
    const n = documents.length;
    assert.match(child.stdout, new RegExp(`Report: ${n} bundled mock device\\(s\\) discovered and listed; ` +
        `a property set and read back on ${n} of ${n}\\.`));
});

test('npm start -- --mock-server reports the served copies of the bundled documents as served devices', async (t) => {
    const session = await startServer(t);
    const child = await runStart(['--mock-server', session]);
    assert.strictEqual(child.signal, null, child.stderr);
    assert.strictEqual(child.status, 0, `${child.stdout}\n${child.stderr}`);
    const n = documents.length;
    assertEverySetReadBack(section(child.stdout, 'Bundled mock devices'), n, child.stdout);
    assertEverySetReadBack(section(child.stdout, 'Mock-server devices'), n, child.stdout);
    assert.match(child.stdout, new RegExp(`Report: ${n} bundled mock device\\(s\\) and ${n} mock-server ` +
        `device\\(s\\) discovered and listed; a property set and read back on ${2 * n} of ${2 * n}\\.`));
});

test('npm start ends at once with status 1 on a faulty option, session file or server, and 2 on an unknown one', async (t) => {
    const folder = tempDirectory(t);
    const write = (name, text) => {
        const file = path.join(folder, name);
        fs.writeFileSync(file, text);
        return file;
    };
    const missing = path.join(folder, 'missing.json');
    const broken = write('broken.json', '{"address": ');
    const incomplete = write('incomplete.json', JSON.stringify({ address: '127.0.0.1', port: 5000, session: 'x' }));
    // A port that nothing listens on.
    const closed = await new Promise((resolve) => {
        const server = net.createServer().listen(0, '127.0.0.1', () => {
            const { port } = server.address();
            server.close(() => resolve(String(port)));
        });
    });
    const unreachable = write('unreachable.json', JSON.stringify({ address: '127.0.0.1', port: closed, session: 'x' }));
    // Names that are no session file: a device without end, a pipe without a writer and a file
    // far larger than any session file.
    const pipe = path.join(folder, 'pipe.json');
    execFileSync('mkfifo', [pipe]);
    const large = write('large.json', JSON.stringify({ address: '127.0.0.1', port: '1', session: 'x'.repeat(70000) }));
    const usage = (what) => new RegExp(`^npm start: ${what}\\nusage: npm start \\[-- --mock-server SESSION_FILE\\]$`);
    const cases = [
        { args: ['--mock-server'], message: /^--mock-server needs the path of a session file$/ },
        { args: ['--mock-server', '--other'], message: /^--mock-server needs the path of a session file$/ },
        { args: ['--mock-server', missing], message: new RegExp(`^cannot read the session file ${missing}: ENOENT`) },
        { args: ['--mock-server', broken], message: new RegExp(`^cannot read the session file ${broken}: .*JSON`) },
        {
            args: ['--mock-server', incomplete],
            message: new RegExp(`^cannot read the session file ${incomplete}: it needs the string members`),
        },
        { args: ['--mock-server', '/dev/zero'], message: /^cannot read the session file \/dev\/zero: it is not a regular file$/ },
        { args: ['--mock-server', pipe], message: new RegExp(`^cannot read the session file ${pipe}: it is not a regular file$`) },
        {
            args: ['--mock-server', large],
            message: new RegExp(`^cannot read the session file ${large}: it is larger than 65536 bytes$`),
        },
        {
            args: ['--mock-server', unreachable],
            message: new RegExp(`^cannot reach the mock server 127\\.0\\.0\\.1:${closed}: .*ECONNREFUSED`),
        },
        // Refused with the usage, also beside a good option, before the session file is read.
        { args: ['--bogus'], status: 2, message: usage('unknown option --bogus') },
        { args: ['--mock-server', missing, '--mock-server=x'], status: 2, message: usage('unknown option --mock-server=x') },
        { args: ['-h', '--mock-server', missing], status: 2, message: usage('unknown option -h') },
        { args: ['devices'], status: 2, message: usage('unexpected argument devices') },
    ];
    for (const { args, message, status = 1 } of cases) {
        const child = await runStart(args, 30000);
        const what = `${args.join(' ')}:\n${child.stdout}\n${child.stderr}`;
        assert.strictEqual(child.status, status, what);
        assert.match(child.stderr.trim(), message, what);
        // Reported before anything else ran.
        assert.strictEqual(child.stdout, '', what);
        assert.ok(child.ms < 10000, what);
    }
});
