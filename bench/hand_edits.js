'use strict';
// Hand edits racing a mock device's own writes: how many edits the module writes over.
// A second process edits a mock kbr7 document by hand the safe way (it reads the document, adds
// one to its own member "state.handEdits", writes the whole text under another name and renames
// it over the document) while this process sets a property of that device in a loop. An edit
// that the module writes over is lost: the editor's next read sees the count before it, so the
// final count falls short of the edits made by exactly the edits lost. The sets' outcomes are
// counted as well (resolved, or rejected with their reason). With more than one writer, as many
// device managers each watch the document's folder through a spelling of their own (a link to
// the folder), and each sets the property of its device: writers that race each other as well as
// the editor. Run after a build:
//   node bench/hand_edits.js [edits] [pause between edits, ms] [lanes of sets] [writers]
// (default 300 edits, no pause, 2 lanes of sets, 1 writer).

const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawn } = require('child_process');
const { performance } = require('perf_hooks');

const root = path.join(__dirname, '..');
const edits = Number(process.argv[2] || 300);
const pauseMs = Number(process.argv[3] || 0);
const lanes = Number(process.argv[4] || 2);
const writers = Number(process.argv[5] || 1);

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
    const base = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-bench-hand-'));
    const folder = path.join(base, 'documents');
    fs.mkdirSync(folder);
    const file = path.join(folder, 'kbr7.json');
    fs.copyFileSync(path.join(root, 'mock-devices', 'kbr7.json'), file);
    const managers = [];
    try {
        const devices = [];
        for (let writer = 0; writer < writers; writer += 1) {
            // Each writer its own spelling of the folder, so that none shares another's document.
            const spelling = writer === 0 ? folder : path.join(base, `alias-${writer}`);
            if (writer > 0) {
                fs.symlinkSync(folder, spelling);
            }
            const manager = new zelkor.WrappedZelkorDeviceManager();
            managers.push(manager);
            manager.on('device-list-change', () => {});
            manager.initialize({ shouldMonitorFile: true });
            await manager.addMockDirectory(spelling);
            const deadline = Date.now() + 20000;
            while (manager.getDevices().length < 1 && Date.now() < deadline) {
                await new Promise((resolve) => setTimeout(resolve, 20));
            }
            if (!manager.getDevices()[0]) {
                throw new Error('the mock device was not found');
            }
            devices.push(manager.getDevices()[0]);
        }
        const { min, max } = devices[0].getCommands().speaker_bass_level;

        let racing = true;
        const sets = { resolved: 0, rejected: 0, reasons: {} };
        const setter = async (device, lane) => {
            for (let i = lane; racing; i += lanes) {
                try {
                    await device.set('speaker_bass_level', min + (i % (max - min + 1)));
                    sets.resolved += 1;
                } catch (error) {
                    sets.rejected += 1;
                    const reason = `${error && error.message} ${error && error.details !== undefined ? error.details : ''}`
                        .replace(base, 'FOLDER');
                    sets.reasons[reason] = (sets.reasons[reason] || 0) + 1;
                }
            }
        };
        const start = performance.now();
        const setters = devices.flatMap((device) => Array.from({ length: lanes }, (_, lane) => setter(device, lane)));
        const edited = await runEditor(file);
        racing = false;
        await Promise.all(setters);
        const seconds = (performance.now() - start) / 1000;

        const final = JSON.parse(fs.readFileSync(file, 'utf8')).state.handEdits || 0;
        const lost = edited.made - final;
        const kept = fs.readdirSync(folder).filter((name) => name.includes('.kept')).length;
        console.log(`hand edits: ${edited.made} made in ${seconds.toFixed(1)} s (pause up to ${pauseMs} ms, ` +
                    `${writers} writer(s)), ${final} kept, ${lost} lost (${((100 * lost) / edited.made).toFixed(2)} %)` +
                    `${edited.unreadable ? `, ${edited.unreadable} unreadable reads` : ''}` +
                    `${kept ? `, ${kept} kept aside` : ''}`);
        console.log(`sets: ${sets.resolved} resolved, ${sets.rejected} rejected`);
        for (const [reason, count] of Object.entries(sets.reasons)) {
            console.log(`  ${count} x ${reason}`);
        }
    } finally {
        for (const manager of managers) {
            manager.cleanUp();
        }
        fs.rmSync(base, { recursive: true, force: true });
    }
}

main().catch((error) => {
    console.error(error);
    process.exitCode = 1;
});
