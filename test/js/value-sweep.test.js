'use strict';
// Every form of value on every writable property of every bundled document, in a watched folder
// and on the mock server: the numbers at each bound and one past it, the bound plus 256, each
// value label (as its text and its number), a decimal text, a text of 100,000 digits, a text
// outside ASCII, and lists one shorter than the property takes, as long and one longer. Each set
// either stores exactly what was asked (read back, and in the folder's document) or is refused and
// changes nothing.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { openBundledPair } = require('./helpers.js');

const bundled = path.join(__dirname, '..', '..', 'mock-devices');
const names = fs.readdirSync(bundled).filter((name) => name.endsWith('.json')).map((name) => name.slice(0, -5));

// Sets that end the device's session for a while (a reset, a new USB speed) or restore the whole
// document: left out, as in the parity test of the two mocks.
const disruptive = new Set(['devadmin_reset', 'usb_speed_mode', 'power_reset', 'usb_reset', 'poe_reset',
    'reset_configuration']);

// The properties whose set takes a list: the values of a set in range, and how the value they
// store reads back (and stands in the document).
const lists = {
    time: {
        values: [2, 14, 5, 9],
        // The elements' own ranges: mode 1-2, hour 0-23, minute and second 0-59.
        ranges: [[1, 2], [0, 23], [0, 59], [0, 59]],
        read: (v) => ({ string: [v[1], v[2], v[3]].map((n) => String(n).padStart(2, '0')).join(':') }),
        stored: (v) => [v[1], v[2], v[3]].map((n) => String(n).padStart(2, '0')).join(':'),
    },
    rpi_data_storage_1: {
        values: Array.from({ length: 50 }, (_, i) => (i * 37) % 256),
        ranges: Array.from({ length: 50 }, () => [0, 255]),
        read: (v) => ({ string: v.map((n) => `${n.toString(16).toUpperCase().padStart(2, '0')} `).join('') }),
    },
    rpi_led_state: {
        values: [1, 2, 3],
        ranges: [[0, 1], [0, 2], [0, 4]],
    },
};
lists.rpi_data_storage_2 = lists.rpi_data_storage_1;

// Sets made before a property's own: "voice_amplification_aux_in" reads "Line" while voice
// amplification is off, as the device answers it.
const preconditions = {
    voice_amplification_aux_in: [['voice_amplification', 'On']],
};

const camel = (name) => name.replace(/_(.)/g, (_, letter) => letter.toUpperCase());

// A settled set as plain data: "success", or the code and details of its rejection.
async function settle(promise) {
    try {
        return await promise;
    } catch (error) {
        return { code: error.code, details: error.details };
    }
}

async function read(device, name) {
    try {
        return { value: await device.get(name) };
    } catch (error) {
        return { error: typeof error === 'string' ? error : error.message };
    }
}

// The forms of value of one property, each with what it asks to store: a number (or the list of a
// list property), or null for a form that names no value the property takes.
function forms(name, entry) {
    const list = lists[name];
    const cases = [];
    const labels = Object.entries(entry.valuemap || {}).map(([number, label]) => [Number(number), label]);
    const takes = (number) => (number >= entry.min && number <= entry.max) || labels.some(([key]) => key === number);
    if (list) {
        const count = list.values.length;
        cases.push([list.values, list.values]);
        cases.push([list.values.slice(0, count - 1), null]);
        cases.push([[...list.values, list.values[0]], null]);
        // Each element past its own range, once per range the elements have.
        const ranges = new Map();
        list.ranges.forEach((range, at) => ranges.set(JSON.stringify(range), at));
        for (const [range, at] of ranges) {
            const [min, max] = JSON.parse(range);
            for (const wrong of [min - 1, max + 1, max + 256]) {
                cases.push([list.values.map((value, i) => (i === at ? wrong : value)), null]);
            }
        }
    } else {
        const numbers = new Set([entry.min, entry.max, entry.min - 1, entry.max + 1, entry.min + 256, entry.max + 256,
            ...labels.map(([key]) => key)]);
        for (const number of numbers) {
            cases.push([number, takes(number) ? number : null]);
        }
        for (const [number, label] of labels) {
            cases.push([label, number]);
        }
        cases.push([String(entry.max), entry.max]);
        cases.push([[], null]);
        cases.push([[entry.min], entry.min]);
        cases.push([[entry.min, entry.min], null]);
    }
    cases.push(['9'.repeat(100000), null]);
    cases.push(['\u00fcber', null]);
    return cases.map(([value, asked]) => ({ value, asked, labels }));
}

// What a get answers for a stored value.
function readBack(name, asked, labels) {
    if (lists[name]) {
        return lists[name].read ? lists[name].read(asked) : undefined;
    }
    const label = labels.find(([key]) => key === asked);
    return label ? { number: asked, string: label[1] } : { number: asked };
}

// Whether the document holds the stored value in the property's member.
function inDocument(name, asked, labels, member) {
    if (lists[name]) {
        return !lists[name].stored || member === lists[name].stored(asked);
    }
    const label = labels.find(([key]) => key === asked);
    return String(member) === String(asked) || (label !== undefined && member === label[1]);
}

const shown = (value) => (Array.isArray(value) ? (value.length > 8 ? `[${value.length} values]` : JSON.stringify(value))
    : typeof value === 'string' && value.length > 20 ? `"${value.slice(0, 8)}..." (${value.length} characters)`
        : JSON.stringify(value));

test('every form of value on every writable property is stored exactly or refused without a change', async (t) => {
    const pair = await openBundledPair(t, names);
    const faults = [];
    let sets = 0;
    const sweep = async (side, type, device, file) => {
        const commands = device.getCommands();
        const document = () => (file ? fs.readFileSync(file, 'utf8') : null);
        for (const [name, entry] of Object.entries(commands)) {
            if (!entry.writable || disruptive.has(name)) {
                continue;
            }
            for (const [other, value] of preconditions[name] || []) {
                assert.strictEqual(await device.set(other, value), 'success', `${side} ${type} ${other} before ${name}`);
            }
            // What a get answered last; the refusals since, which must not have changed it.
            let current = entry.readable ? await read(device, name) : null;
            let refusals = [];
            const unchanged = async () => {
                if (entry.readable && refusals.length > 0) {
                    const now = await read(device, name);
                    if (JSON.stringify(now) !== JSON.stringify(current)) {
                        faults.push(`${side} ${type} ${name}: refused ${refusals.join(', ')}, but reads ${JSON.stringify(now)}, `
                            + `not ${JSON.stringify(current)}`);
                        current = now;
                    }
                }
                refusals = [];
            };
            for (const { value, asked, labels } of forms(name, entry)) {
                const what = `${side} ${type} ${name} ${shown(value)}`;
                if (asked !== null) {
                    // A set that may take: what the refusals before it left is read first.
                    await unchanged();
                }
                const textBefore = document();
                const result = await settle(device.set(name, value));
                sets += 1;
                if (result !== 'success') {
                    if (![417, 418].includes(result.code)) {
                        faults.push(`${what}: rejected ${JSON.stringify(result)}`);
                    }
                    if (file && document() !== textBefore) {
                        faults.push(`${what}: refused, but the document changed`);
                    }
                    refusals.push(shown(value));
                    continue;
                }
                if (asked === null) {
                    faults.push(`${what}: "success" for a value the property does not take`);
                    current = entry.readable ? await read(device, name) : null;
                    continue;
                }
                const expected = readBack(name, asked, labels);
                if (entry.readable) {
                    current = await read(device, name);
                    if (expected !== undefined && JSON.stringify(current.value) !== JSON.stringify(expected)) {
                        faults.push(`${what}: "success", but reads ${JSON.stringify(current)} for ${JSON.stringify(expected)}`);
                    }
                    if (file) {
                        const member = JSON.parse(document()).state[camel(name)];
                        if (!inDocument(name, asked, labels, member)) {
                            faults.push(`${what}: "success", but the document holds ${JSON.stringify(member)}`);
                        }
                    }
                }
            }
            await unchanged();
        }
    };
    const runs = [];
    for (const name of names) {
        const type = JSON.parse(fs.readFileSync(path.join(bundled, `${name}.json`), 'utf8')).type;
        const key = type === 'QMX_SystemHub' ? 'QMX' : type;
        runs.push(sweep('folder', key, pair.folder[key], pair.file(name)));
        runs.push(sweep('served', key, pair.served[key], null));
    }
    await Promise.all(runs);
    assert.ok(sets > 1000, `${sets} sets`);
    assert.deepStrictEqual(faults, []);
});
