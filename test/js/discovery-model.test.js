'use strict';
// A seeded model of a watched folder. Each round draws steps (documents added, removed or moved
// out, put back, renamed, edited by hand, replaced by a document of another product with the same
// id, a subfolder moved away and back, a seed without an identity renamed in or generated there)
// over every product type the generator makes, from generated seeds and from the bundled
// documents, and after each step compares what the module shows with the model: the listed
// objects, each object's product, id and identity (a device that comes back is the object held
// before, whatever came in between), getDevice(id), the connection events and
// "device-list-change" events received, the time getDevices() takes, and the files on disk. A
// second program watches the folder from the start, which is when both read a seed of every
// product at once: at every step it lists what the model holds too, each seed under the identity
// its document got (from whichever program drew it first).
//
// ZELKOR_MODEL_ROUNDS (2 by default), ZELKOR_MODEL_STEPS (14) and ZELKOR_MODEL_SEED (the first
// round's seed, 1) choose the rounds; a failure names its seed and step.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zelkor = require('../../index.js');
const { tempDirectory, waitFor, seededRandom, startWatchingProgram } = require('./helpers.js');

const rounds = Number(process.env.ZELKOR_MODEL_ROUNDS || 2);
const steps = Number(process.env.ZELKOR_MODEL_STEPS || 14);
const firstSeed = Number(process.env.ZELKOR_MODEL_SEED || 1);

// Every product type of the generator: the file name it wants, the firmware to give, its kind
// (documents of one kind with one id are one device), the type the device reports, and the
// bundled document of the product, if there is one.
const products = {
    kbr5: { file: 'kbr5.json', firmware: '1.4.67187', kind: 0, type: 'kbr5', bundled: 'kbr5' },
    kbr6: { file: 'room.json', firmware: '3.1.79', kind: 1, type: 'kbr6' },
    'dual-kbr': { file: 'dual-room.json', firmware: '3.1.79', kind: 1, type: 'dual-kbr' },
    kbr7: { file: 'kbr7-room.json', firmware: '1.1.206439', kind: 2, type: 'kbr7', bundled: 'kbr7' },
    kbr8: { file: 'room.json', firmware: '1.1.206439', kind: 2, type: 'kbr8' },
    rk47: { file: 'rk47.json', firmware: '9.1.78', kind: 3, type: 'rk47', bundled: 'rk47' },
    'generic-uvc': { file: 'desk-cam.json', firmware: '0.0.0', kind: 4, type: 'generic-uvc' },
    qmxsys: { file: 'room-2-1-hub.json', firmware: '0.4.11952212', kind: 5, type: 'QMX', bundled: 'qmx-hub' },
    'qmxsys-SP': { file: 'SP-bar.json', firmware: '0.4.11952212', kind: 6, type: 'QMX_AudioBar' },
    'qmxsys-MP': { file: 'MP-pod.json', firmware: '0.4.11952212', kind: 7, type: 'QMX_MicPod' },
};
const productNames = Object.keys(products);
const kinds = [...new Set(productNames.map((name) => products[name].kind))];
const bundledDirectory = path.join(__dirname, '..', '..', 'mock-devices');
// A list reader waits for a change under way until its first device is set up, and gives up
// after 2 s; one that takes longer than this in a step was held up. (At the start it waits for
// the folder's first rescan too.)
const stallMs = 1500;

function identityMember(product) {
    return product === 'kbr6' || product === 'dual-kbr' ? 'boxAddress' : 'serialNumber';
}

// The id a document holds: its identity member, or for a kbr6 or dual bar seed, whose first read
// gives it only the address of "state", that one.
function identityIn(text, product) {
    const member = identityMember(product);
    return text[member] ?? text.state?.[member];
}

const kindOfType = (type) => Object.values(products).find((p) => p.type === type)?.kind;

// The second program on the folder (see startWatchingProgram), its list as "id|kind".
function startSecondProgram(t, folder, uvcProducts) {
    const program = startWatchingProgram(t, folder, uvcProducts);
    return {
        ...program,
        list: async () => (await program.list()).map((entry) => {
            const bar = entry.lastIndexOf('|');
            return `${entry.slice(0, bar)}|${kindOfType(entry.slice(bar + 1))}`;
        }),
    };
}

// Writes a whole text under the name, through another name first (as a hand edit is made).
function writeWhole(file, text) {
    fs.writeFileSync(`${file}.part`, text);
    fs.renameSync(`${file}.part`, file);
}

// The device files under a folder, as paths relative to it (dot-files, such as the writers'
// lock, aside).
function filesUnder(folder) {
    const found = [];
    const walk = (relative) => {
        for (const entry of fs.readdirSync(path.join(folder, relative), { withFileTypes: true })) {
            if (entry.name.startsWith('.')) {
                continue;
            }
            const name = path.join(relative, entry.name);
            if (entry.isDirectory()) {
                walk(name);
            } else {
                found.push(name);
            }
        }
    };
    walk('');
    return found.sort();
}

async function runRound(t, seed) {
    const draw = seededRandom(seed);
    const root = tempDirectory(t);
    const watched = path.join(root, 'watched');
    const outside = path.join(root, 'outside');
    const staging = path.join(root, 'staging');
    for (const folder of [watched, outside, staging, path.join(watched, 'group')]) {
        fs.mkdirSync(folder, { recursive: true });
    }

    const manager = new zelkor.WrappedZelkorDeviceManager();
    const listChanges = [];
    manager.on('device-list-change', (devices) => listChanges.push(devices));
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());

    // A template of each product: the seed the generator writes, and the bundled document.
    const templates = {};
    for (const name of productNames) {
        const product = products[name];
        const file = path.join(staging, name, product.file);
        fs.mkdirSync(path.dirname(file));
        manager.generateMockDeviceFile({ productType: name, firmwareVersion: product.firmware, firmwareBuildType: 'release', path: file });
        templates[name] = [JSON.parse(fs.readFileSync(file, 'utf8'))];
        if (product.bundled) {
            templates[name].push(JSON.parse(fs.readFileSync(path.join(bundledDirectory, `${product.bundled}.json`), 'utf8')));
        }
    }
    const camera = templates['generic-uvc'][0].state;
    const cameraProduct = { vid: Number(camera.vid), pid: Number(camera.pid) };
    manager.addManagedUvcProducts([cameraProduct]);
    const other = startSecondProgram(t, watched, [cameraProduct]);

    // The identities: each has one product of each kind, drawn once, and one template of it.
    const identities = [];
    for (let i = 0; i < 6; i += 1) {
        const byKind = {};
        for (const kind of kinds) {
            const name = draw.pick(productNames.filter((candidate) => products[candidate].kind === kind));
            byKind[kind] = { name, template: draw.pick(templates[name]) };
        }
        identities.push({ id: `AB${String(seed % 10000).padStart(4, '0')}CD${String(i).padStart(4, '0')}`, byKind });
    }
    const documentOf = (identity, kind) => {
        const { name, template } = identity.byKind[kind];
        const document = JSON.parse(JSON.stringify(template));
        const member = identityMember(name);
        document[member] = identity.id;
        if (document.state && member in document.state) {
            document.state[member] = identity.id;
        }
        return JSON.stringify(document, null, 2);
    };

    // The model: each document's place ("watched/...", "outside/...") with its identity and kind.
    const documents = [];
    let named = 0;
    const newName = () => `doc${named++}.json`;
    // A seed: a product's generated document without an identity, renamed in or generated in its
    // place (under a name that chooses the product as the generator's table says). Its identity is
    // the one its document holds once a program drew it (learnSeeds).
    const addSeed = (name, folder) => {
        const product = products[name];
        const place = `${folder}/doc${named++}${product.file}`;
        const renamed = draw.chance(0.5);
        if (renamed) {
            writeWhole(absolute(place), JSON.stringify(templates[name][0], null, 2));
        } else {
            manager.generateMockDeviceFile({ productType: name, firmwareVersion: product.firmware, firmwareBuildType: 'release',
                path: absolute(place), ...(name === 'generic-uvc' ? { pid: cameraProduct.pid } : {}) });
        }
        const identity = { id: null, seeded: true, byKind: { [product.kind]: { name, template: templates[name][0] } } };
        documents.push({ place, identity, kind: product.kind });
        return `seed ${place} (${name}, ${renamed ? 'renamed in' : 'generated'})`;
    };
    const learnSeeds = async (what) => {
        for (const document of documents.filter((d) => d.place.startsWith('watched/') && d.identity.id === null)) {
            const product = document.identity.byKind[document.kind].name;
            let id;
            await waitFor(() => {
                try {
                    id = identityIn(JSON.parse(fs.readFileSync(absolute(document.place), 'utf8')), product);
                } catch {
                    return false;  // not written whole yet
                }
                return typeof id === 'string';
            }, 15000, `seed ${seed}, ${what}: an identity in ${document.place}`);
            document.identity.id = id;
        }
    };
    const inWatched = (document) => document.place.startsWith('watched/');
    const inGroup = (document) => document.place.split('/')[1] === 'group';
    let groupOut = false;
    const absolute = (place) => path.join(root, place);
    const placed = (identity) => documents.find((document) => inWatched(document) && document.identity === identity);
    // Moves a document's file to another place; answers where it was.
    const move = (document, place) => {
        fs.renameSync(absolute(document.place), absolute(place));
        const was = document.place;
        document.place = place;
        return was;
    };

    // What the module showed: objects by "id|kind", their connection events, getDevice answers.
    const objects = new Map();
    const keyOf = new Map();
    const events = new Map();
    const expected = new Map();
    const lastKind = new Map();
    let listed = new Set();  // the keys listed after the previous step
    let announcedLists = 0;
    let slowest = 0;

    const timedDevices = () => {
        const start = performance.now();
        const devices = manager.getDevices();
        slowest = Math.max(slowest, performance.now() - start);
        return devices;
    };
    const keysNow = () => new Set(documents.filter(inWatched).map((d) => `${d.identity.id}|${d.kind}`));
    const follow = (object, key) => {
        objects.set(key, object);
        keyOf.set(object, key);
        events.set(object, []);
        expected.set(object, []);
        for (const name of ['connected', 'disconnected', 'resetting', 'reconnected']) {
            object.connection().on(name, (payload) => events.get(object).push(`${name} ${payload}`));
        }
    };
    // Whether the list shows exactly the keys, the objects of keys seen before being the ones
    // held; the new objects are taken in.
    const listShows = (keys) => {
        const devices = timedDevices();
        if (devices.length !== keys.size) {
            return false;
        }
        const fresh = [];
        for (const object of devices) {
            if (keyOf.has(object)) {
                if (!keys.has(keyOf.get(object))) {
                    return false;
                }
            } else {
                fresh.push(object);
            }
        }
        const unseen = [...keys].filter((key) => !objects.has(key));
        if (fresh.length !== unseen.length) {
            return false;
        }
        for (const object of fresh) {
            const key = `${object.getDeviceId()}|${kindOfType(object.getDeviceType())}`;
            assert.ok(unseen.includes(key), `a new object ${object.getDeviceType()} ${object.getDeviceId()} that no document stands for`);
            follow(object, key);
        }
        return true;
    };
    const sameEvents = () => [...expected].every(([object, list]) => events.get(object).join() === list.join());

    // One step: what was done, then the comparison.
    const check = async (what) => {
        await learnSeeds(what);
        const keys = keysNow();
        const changed = keys.size !== listed.size || [...keys].some((key) => !listed.has(key));
        // A connection event names the id in upper case (a generic camera's holds its name).
        const named = (key) => key.split('|')[0].toUpperCase();
        for (const key of listed) {
            if (!keys.has(key)) {
                expected.get(objects.get(key)).push(`disconnected ${named(key)}`);
            }
        }
        for (const key of keys) {
            if (!listed.has(key) && objects.has(key)) {
                expected.get(objects.get(key)).push(`connected ${named(key)}`);
            }
        }
        try {
            await waitFor(() => listShows(keys) && sameEvents() && listChanges.length >= announcedLists + (changed ? 1 : 0), 15000, 'the module to show the step');
        } catch (error) {
            const shown = manager.getDevices().map((d) => `${d.getDeviceType()} ${d.getDeviceId()}`);
            const got = [...events].map(([object, list]) => `${keyOf.get(object)}: ${list.join(', ')} (expected ${expected.get(object).join(', ')})`);
            assert.fail(`seed ${seed}, ${what}: ${error.message}\nlisted: ${shown.join('; ')}\nexpected: ${[...keys].join('; ')}\nevents: ${got.join('\n')}`);
        }
        // One "device-list-change" for a change seen in one rescan, showing the list; none when
        // nothing changed.
        assert.strictEqual(listChanges.length, announcedLists + (changed ? 1 : 0), `seed ${seed}, ${what}: list changes`);
        if (changed) {
            const last = listChanges[listChanges.length - 1];
            assert.deepStrictEqual(new Set(last.map((object) => keyOf.get(object))), keys, `seed ${seed}, ${what}: the list change`);
        }
        announcedLists = listChanges.length;
        listed = keys;
        // The second program lists the same ids.
        let otherListed = [];
        try {
            await waitFor(async () => {
                otherListed = await other.list();
                return otherListed.length === keys.size && otherListed.every((key) => keys.has(key));
            }, 15000, 'the second program to show the step');
        } catch (error) {
            assert.fail(`seed ${seed}, ${what}: ${error.message}\nthe second program lists: ${otherListed.join('; ')}\nexpected: ${[...keys].join('; ')}`);
        }
        // Each object is still what it was; getDevice answers the object the id was listed with last.
        for (const key of keys) {
            lastKind.set(key.split('|')[0], key);
        }
        for (const [key, object] of objects) {
            const [id, kind] = key.split('|');
            assert.strictEqual(object.getDeviceId(), id, `seed ${seed}, ${what}: the id of ${key}`);
            assert.strictEqual(kindOfType(object.getDeviceType()), Number(kind), `seed ${seed}, ${what}: the product of ${key}`);
            assert.strictEqual(object.isConnected(), keys.has(key), `seed ${seed}, ${what}: ${key} connected`);
        }
        for (const [id, key] of lastKind) {
            assert.strictEqual(manager.getDevice(id), objects.get(key), `seed ${seed}, ${what}: getDevice(${id})`);
        }
        assert.ok(slowest < stallMs || what === 'the start', `seed ${seed}, ${what}: getDevices() took ${Math.round(slowest)} ms`);
        if (process.env.ZELKOR_MODEL_TRACE) console.log(`${what}: slowest getDevices ${Math.round(slowest)} ms`);
        slowest = 0;
        // The files are the model's, each holding its product and id.
        const onDisk = [...filesUnder(watched).map((f) => `watched/${f}`), ...filesUnder(outside).map((f) => `outside/${f}`)].sort();
        assert.deepStrictEqual(onDisk, documents.map((d) => d.place).sort(), `seed ${seed}, ${what}: the files`);
        for (const document of documents) {
            const text = JSON.parse(fs.readFileSync(absolute(document.place), 'utf8'));
            const name = document.identity.byKind[document.kind].name;
            assert.strictEqual(identityIn(text, name), document.identity.id, `seed ${seed}, ${what}: ${document.place}`);
        }
    };

    // The start: a few documents in the folder and its subfolder, and a seed of every product;
    // both programs start watching together.
    for (let i = 0; i < 4; i += 1) {
        const identity = identities[i];
        const kind = draw.pick(kinds);
        const place = `watched/${i % 2 ? 'group/' : ''}${newName()}`;
        writeWhole(absolute(place), documentOf(identity, kind));
        documents.push({ place, identity, kind });
    }
    for (const name of productNames) {
        addSeed(name, draw.chance(0.3) ? 'watched/group' : 'watched');
    }
    await other.ready();
    // Both programs start watching at one moment, a little after the documents were written, so
    // that both read the seeds at once and their draws of a seed's identity meet.
    const start = Date.now() + 600;
    await Promise.all([other.watch(start), new Promise((resolve) => setTimeout(resolve, start - Date.now()))
        .then(() => manager.addMockDirectory(watched))]);
    await check('the start');

    const actions = {
        // A new document of an identity that has none in the folder.
        add: () => {
            const free = identities.filter((identity) => !placed(identity));
            if (free.length === 0) return null;
            const identity = draw.pick(free);
            const kind = draw.pick(kinds);
            const place = `watched/${!groupOut && draw.chance(0.3) ? 'group/' : ''}${newName()}`;
            writeWhole(absolute(place), documentOf(identity, kind));
            documents.push({ place, identity, kind });
            return `add ${place} (${identity.byKind[kind].name} ${identity.id})`;
        },
        // A document deleted, or moved out of the folder to be put back later.
        remove: () => {
            const present = documents.filter(inWatched);
            if (present.length === 0) return null;
            const document = draw.pick(present);
            if (draw.chance(0.5)) {
                fs.rmSync(absolute(document.place));
                documents.splice(documents.indexOf(document), 1);
                return `delete ${document.place}`;
            }
            const place = `outside/${newName()}`;
            return `move ${move(document, place)} out to ${place}`;
        },
        putBack: () => {
            const out = documents.filter((d) => !inWatched(d) && !inGroup(d) && !placed(d.identity));
            if (out.length === 0) return null;
            const document = draw.pick(out);
            const place = `watched/${newName()}`;
            return `put ${move(document, place)} back as ${place}`;
        },
        rename: () => {
            const present = documents.filter(inWatched);
            if (present.length === 0) return null;
            const document = draw.pick(present);
            const place = `${path.dirname(document.place)}/${newName()}`;
            return `rename ${move(document, place)} to ${place}`;
        },
        // A seed of a product renamed in or generated in the folder.
        seed: () => addSeed(draw.pick(productNames), !groupOut && draw.chance(0.3) ? 'watched/group' : 'watched'),
        // A document of another product with the same id renamed over it (a seed's identity is no
        // other product's).
        replace: () => {
            const present = documents.filter((d) => inWatched(d) && !d.identity.seeded);
            if (present.length === 0) return null;
            const document = draw.pick(present);
            const kind = draw.pick(kinds.filter((k) => k !== document.kind));
            writeWhole(absolute(document.place), documentOf(document.identity, kind));
            const was = document.identity.byKind[document.kind].name;
            document.kind = kind;
            return `replace ${document.place} (${was}) by a ${document.identity.byKind[kind].name}`;
        },
        // The same product's document, edited by hand, renamed over it.
        edit: () => {
            const present = documents.filter(inWatched);
            if (present.length === 0) return null;
            const document = draw.pick(present);
            const text = JSON.parse(fs.readFileSync(absolute(document.place), 'utf8'));
            text.friendlyName = `edited ${draw.below(1000)}`;
            writeWhole(absolute(document.place), JSON.stringify(text, null, 2));
            return `edit ${document.place}`;
        },
        // The subfolder moved away with its documents, and back.
        group: () => {
            const members = documents.filter(inGroup);
            if (!groupOut) {
                fs.renameSync(path.join(watched, 'group'), path.join(outside, 'group'));
                members.forEach((d) => { d.place = d.place.replace(/^watched\//, 'outside/'); });
                groupOut = true;
                return `move the subfolder out with ${members.length} documents`;
            }
            if (members.some((d) => placed(d.identity))) return null;
            fs.renameSync(path.join(outside, 'group'), path.join(watched, 'group'));
            members.forEach((d) => { d.place = d.place.replace(/^outside\//, 'watched/'); });
            groupOut = false;
            return `move the subfolder back with ${members.length} documents`;
        },
    };
    const weighted = ['add', 'add', 'seed', 'remove', 'remove', 'putBack', 'rename', 'replace', 'replace', 'replace', 'edit', 'group'];
    for (let step = 1; step <= steps; step += 1) {
        let what = null;
        while (!what) {
            what = actions[draw.pick(weighted)]();
        }
        await check(`step ${step}: ${what}`);
    }
    // Nothing more comes once the folder is left alone.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    assert.strictEqual(listChanges.length, announcedLists, `seed ${seed}: a list change after the last step`);
    assert.ok(sameEvents(), `seed ${seed}: connection events after the last step`);
}

for (let round = 0; round < rounds; round += 1) {
    const seed = firstSeed + round;
    test(`a watched folder follows its model (seed ${seed})`, async (t) => {
        await runRound(t, seed);
    });
}
