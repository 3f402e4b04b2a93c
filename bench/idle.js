'use strict';
// Idle cost of watched mock devices: the share of one core that a process uses while its devices
// are listed and nothing is asked of them (status polls and folder polls only), measured for a
// folder of kbr7 documents, a folder of mixed documents (kbr5, kbr7, QMX hub, rk47) and, as the
// floor, an empty watched folder, each in a process of its own, one after the other. Run after
// a build:
//   node bench/idle.js [seconds per case, default 60] [devices per folder, default 100]

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const bundled = path.join(__dirname, '..', 'mock-devices');

// A copy of a bundled document with its own serial number.
function documentText(name, serial) {
    const document = JSON.parse(fs.readFileSync(path.join(bundled, `${name}.json`), 'utf8'));
    document.serialNumber = serial;
    if (document.state && 'serialNumber' in document.state) {
        document.state.serialNumber = serial;
    }
    return JSON.stringify(document, null, 2);
}

function makeFolder(kind, count) {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), `zelkor-bench-idle-${kind}-`));
    const mixed = ['kbr5', 'kbr7', 'qmx-hub', 'rk47'];
    for (let i = 0; i < (kind === 'empty' ? 0 : count); i += 1) {
        const name = kind === 'kbr7' ? 'kbr7' : mixed[i % mixed.length];
        const serial = `MKIDLE${String(i).padStart(9, '0')}`;
        fs.writeFileSync(path.join(directory, `${name}-${i}.json`), documentText(name, serial));
    }
    return directory;
}

function threadCount() {
    const status = fs.readFileSync('/proc/self/status', 'utf8');
    return Number(/Threads:\s+(\d+)/.exec(status)[1]);
}

function rssKiB() {
    const status = fs.readFileSync('/proc/self/status', 'utf8');
    return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// One case, in this (child) process: watch the folder, wait for its devices, then measure.
async function child(directory, expected, seconds) {
    const zelkor = require(path.join(__dirname, '..', 'index.js'));
    const manager = new zelkor.WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    const threadsBefore = threadCount();
    manager.initialize({ shouldMonitorFile: true });
    await manager.addMockDirectory(directory);
    const deadline = Date.now() + 300000;
    while (manager.getDevices().length < expected && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const listed = manager.getDevices().length;
    // Let the set-up work (first reads, documents completed from their defaults) finish.
    await new Promise((resolve) => setTimeout(resolve, 3000));
    const cpuBefore = process.cpuUsage();
    const wallBefore = process.hrtime.bigint();
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    const cpu = process.cpuUsage(cpuBefore);
    const wallUs = Number(process.hrtime.bigint() - wallBefore) / 1000;
    const result = {
        listed,
        cpuPercent: (100 * (cpu.user + cpu.system)) / wallUs,
        threads: threadCount() - threadsBefore,
        rssKiB: rssKiB(),
    };
    manager.cleanUp();
    console.log(JSON.stringify(result));
}

function main() {
    const seconds = Number(process.argv[2] || 60);
    const count = Number(process.argv[3] || 100);
    const rows = [];
    for (const kind of ['empty', 'kbr7', 'mixed']) {
        const directory = makeFolder(kind, count);
        try {
            const expected = kind === 'empty' ? 0 : count;
            const run = spawnSync(process.execPath, [__filename, '--child', directory, String(expected), String(seconds)],
                { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: 64 << 20 });
            const line = run.stdout.trim().split('\n').filter((l) => l.startsWith('{')).pop();
            if (run.status !== 0 || !line) {
                throw new Error(`the ${kind} case failed (status ${run.status})`);
            }
            rows.push({ kind, ...JSON.parse(line) });
        } finally {
            fs.rmSync(directory, { recursive: true, force: true });
        }
    }
    console.log(`idle cost over ${seconds} s, ${count} documents per folder (share of one core)`);
    for (const row of rows) {
        console.log(`  ${row.kind.padEnd(6)} listed ${String(row.listed).padStart(4)}  ` +
            `cpu ${row.cpuPercent.toFixed(2).padStart(6)} %  threads ${String(row.threads).padStart(5)}  ` +
            `rss ${(row.rssKiB / 1024).toFixed(1)} MiB`);
    }
}

if (process.argv[2] === '--child') {
    child(process.argv[3], Number(process.argv[4]), Number(process.argv[5])).catch((error) => {
        console.error(error);
        process.exit(1);
    });
} else {
    main();
}
