'use strict';
// One document answers alike in a watched folder and on the mock server: every property of every
// bundled document is read on both, and every property that can be set is set on both, and the
// answers are compared. Generated values (the document's "dynamicProperties") are drawn anew at
// each read, so for them only the form of the answer is compared.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const { openBundledPair } = require('./helpers.js');

const bundled = path.join(__dirname, '..', '..', 'mock-devices');
const names = fs.readdirSync(bundled).filter((name) => name.endsWith('.json')).map((name) => name.slice(0, -5));

// Sets that end the device's session for a while (a reset, a new USB speed) or restore the whole
// document and wait seconds for the clean-up after it: left out.
const disruptive = new Set(['devadmin_reset', 'usb_speed_mode', 'power_reset', 'usb_reset', 'poe_reset',
    'reset_configuration']);

const camel = (name) => name.replace(/_(.)/g, (_, letter) => letter.toUpperCase());

// A settled promise as plain data: its value, or the code, message and details of its rejection.
async function answer(promise) {
    try {
        return { value: await promise };
    } catch (error) {
        return { code: error.code, message: error.message, details: error.details };
    }
}

// The form of a value: its keys and the types of their values, all the way down.
function form(value) {
    if (value === null || typeof value !== 'object') {
        return typeof value;
    }
    return Object.fromEntries(Object.entries(value).map(([key, entry]) => [key, form(entry)]));
}

test('the folder mock and the mock server answer every property of the bundled documents alike', async (t) => {
    const pair = await openBundledPair(t, names);
    const differences = [];
    const compare = (what, folder, served) => {
        if (JSON.stringify(folder) !== JSON.stringify(served)) {
            differences.push(`${what}\n  folder ${JSON.stringify(folder)}\n  served ${JSON.stringify(served)}`);
        }
    };
    let reads = 0;
    let sets = 0;
    for (const name of names) {
        const document = JSON.parse(fs.readFileSync(path.join(bundled, `${name}.json`), 'utf8'));
        const generated = Object.keys(document.dynamicProperties || {});
        const isGenerated = (property) => generated.some((key) => key === `/${camel(property)}` || key.startsWith(`/${camel(property)}/`));
        const type = document.type === 'QMX_SystemHub' ? 'QMX' : document.type;
        const folder = pair.folder[type];
        const served = pair.served[type];
        const commands = folder.getCommands();
        compare(`${type} getCommands`, commands, served.getCommands());

        const read = async (property) => {
            const answers = [await answer(folder.get(property)), await answer(served.get(property))];
            return isGenerated(property) ? answers.map(form) : answers;
        };
        for (const [property, entry] of Object.entries(commands)) {
            if (entry.readable) {
                reads += 1;
                compare(`${type} get ${property}`, ...(await read(property)));
            }
        }
        // A value in range that differs from the present one where there is one.
        const writable = Object.entries(commands).filter(([property, entry]) => entry.writable && !disruptive.has(property));
        for (const [property, entry] of writable) {
            let value = entry.min;
            if (entry.readable) {
                const now = await answer(folder.get(property));
                if (now.value && now.value.number === entry.min && entry.max > entry.min) {
                    value = entry.min + (entry.step || 1);
                }
            }
            sets += 1;
            compare(`${type} set ${property} ${value}`, await answer(folder.set(property, value)), await answer(served.set(property, value)));
            if (entry.readable) {
                compare(`${type} get ${property} after the set`, ...(await read(property)));
            }
        }
    }
    assert.ok(reads > 100 && sets > 60, `${reads} reads and ${sets} sets`);
    assert.deepStrictEqual(differences, []);
});
