'use strict';
// Hand edits racing a mock device's own writes: how many edits the module writes over.
// A second process edits a mock kbr7 document by hand the safe way (it reads the document, adds
// one to its own member "state.handEdits", writes the whole text under another name and renames
// it over the document) while this process sets a property of that device in a loop. An edit
// that the module writes over is lost: the editor's next read sees the count before it, so the
// final count falls short of the edits made by exactly the edits lost. The sets' outcomes are
// counted as well (resolved, or rejected with their reason). Run after a build:
//   node bench/hand_edits.js [edits] [pause between edits, ms] [lanes of sets]
// (default 300 edits, no pause, 2 lanes of sets).

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { performance } = require('perf_hooks');

const root = path.join(__dirname, '..');
const edits = Number(process.argv[2] || 300);
const pauseMs = Number(process.argv[3] || 0);
const lanes = Number(process.argv[4] || 2);

// The editor: the whole loop in a child process, which prints the number of edits it made.
const editor = `
const fs = require('fs');
const [file, edits, pauseMs] = process.argv.slice(-3).map((value, i) => (i === 0 ? value : Number(value)));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
(async () => {
    let made = 0;
    let unreadable = 0;
    while (made < edits) {
        let document;
        try {
            document = JSON.parse(fs.readFileSync(file, 'utf8'));
        } catch (error) {
            unreadable += 1;
            continue;
        }
        document.state.handEdits = (document.state.handEdits || 0) + 1;
        const next = file + '.hand';
        fs.writeFileSync(next, JSON.stringify(document, null, 2));
        fs.renameSync(next, file);
        made += 1;
        if (pauseMs > 0) {
            await sleep(Math.random() * pauseMs);
        } else if (made % 8 === 0) {
            await sleep(0);
        }
    }
    console.log(JSON.stringify({ made, unreadable }));
})();
`;

function runEditor(file) {
    return new Promise((resolve, reject) => {
        const child = spawn(process.execPath, ['-e', editor, '--', file, String(edits), String(pauseMs)],
            { stdio: ['ignore', 'pipe', 'inherit'] });
        let out = '';
        child.stdout.on('data', (data) => { out += data; });
        child.on('error', reject);
        child.on('close', (code) => (code === 0 ? resolve(JSON.parse(out)) : reject(new Error(`editor exit ${code}`))));
    });
}

async function main() {
    const zelkor = require(path.join(root, 'index.js'));
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-bench-hand-'));
    const file = path.join(folder, 'kbr7.json');
    fs.copyFileSync(path.join(root, 'mock-devices', 'kbr7.json'), file);
    const manager = new zelkor.WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    manager.initialize({ shouldMonitorFile: true });
    try {
        await manager.addMockDirectory(folder);
        const deadline = Date.now() + 20000;
        while (manager.getDevices().length < 1 && Date.now() < deadline) {
            await new Promise((resolve) => setTimeout(resolve, 20));
        }
        const device = manager.getDevices()[0];
        if (!device) {
            throw new Error('the mock device was not found');
        }
        const { min, max } = device.getCommands().speaker_bass_level;

        let racing = true;
        const sets = { resolved: 0, rejected: 0, reasons: {} };
        const setter = async (lane) => {
            for (let i = lane; racing; i += lanes) {
                try {
                    await device.set('speaker_bass_level', min + (i % (max - min + 1)));
                    sets.resolved += 1;
                } catch (error) {
                    sets.rejected += 1;
                    const reason = `${error && error.message} ${error && error.details !== undefined ? error.details : ''}`;
                    sets.reasons[reason] = (sets.reasons[reason] || 0) + 1;
                }
            }
        };
        const start = performance.now();
        const setters = Array.from({ length: lanes }, (_, lane) => setter(lane));
        const edited = await runEditor(file);
        racing = false;
        await Promise.all(setters);
        const seconds = (performance.now() - start) / 1000;

        const final = JSON.parse(fs.readFileSync(file, 'utf8')).state.handEdits || 0;
        const lost = edited.made - final;
        console.log(`hand edits: ${edited.made} made in ${seconds.toFixed(1)} s (pause up to ${pauseMs} ms), ` +
                    `${final} kept, ${lost} lost (${((100 * lost) / edited.made).toFixed(2)} %)` +
                    `${edited.unreadable ? `, ${edited.unreadable} unreadable reads` : ''}`);
        console.log(`sets: ${sets.resolved} resolved, ${sets.rejected} rejected`);
        for (const [reason, count] of Object.entries(sets.reasons)) {
            console.log(`  ${count} x ${reason}`);
        }
    } finally {
        manager.cleanUp();
        fs.rmSync(folder, { recursive: true, force: true });
    }
}

main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
});
