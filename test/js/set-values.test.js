'use strict';
// What a set stores: exactly the value asked for, or nothing and a refusal that says what the
// property takes. Each table runs on copies of the bundled documents in a watched folder and on
// the same documents served by the mock server program.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const {
    openBundledPair, openDocumentPair, openDevices, waitFor, copyBundled, runScript, connectionEvents,
} = require('./helpers.js');

const readState = (file) => JSON.parse(fs.readFileSync(file, 'utf8')).state;

// Settles a set: "success", or [code, details] of its rejection.
async function outcome(promise) {
    try {
        return await promise;
    } catch (error) {
        assert.strictEqual(error.message, 'Failed to set value.');
        return [error.code, error.details];
    }
}

// Each side of the pair with its name, for the assertion messages.
function sides(pair, type) {
    return [['folder', pair.folder[type]], ['served', pair.served[type]]];
}

test('a tracking property is stored in the byte it owns and keeps the other two', async (t) => {
    const pair = await openBundledPair(t, ['rk47']);
    const mode = (number) => ({ number, string: ['Mode1', 'Mode2', 'Default'][number] });
    const area = (number) => ({ number, string: ['Full', 'TopTwoThirds', 'TopHalf'][number] });
    // name, value, then the three read back: mode, area, retain seconds.
    const steps = [
        ['tracking_mode', 1, [mode(1), area(0), { number: 3 }]],
        ['tracking_area', 2, [mode(1), area(2), { number: 3 }]],
        ['tracking_mode', 2, [mode(2), area(2), { number: 3 }]],
        ['tracking_retain_seconds', 5, [mode(2), area(2), { number: 5 }]],
        ['tracking_area', 'TopTwoThirds', [mode(2), area(1), { number: 5 }]],
        ['tracking_mode', 'Mode1', [mode(0), area(1), { number: 5 }]],
    ];
    for (const [side, camera] of sides(pair, 'rk47')) {
        for (const [name, value, expected] of steps) {
            assert.strictEqual(await camera.set(name, value), 'success', `${side} ${name} ${value}`);
            const read = [];
            for (const property of ['tracking_mode', 'tracking_area', 'tracking_retain_seconds']) {
                read.push(await camera.get(property));
            }
            assert.deepStrictEqual(read, expected, `${side} after ${name} ${value}`);
        }
    }
    const state = readState(pair.file('rk47'));
    assert.deepStrictEqual([state.trackingMode, state.trackingArea, String(state.trackingRetainSeconds)],
        ['Mode1', 'TopTwoThirds', '5']);
});

test('an empty list and any set of a read-only property are refused and change nothing', async (t) => {
    const pair = await openBundledPair(t, ['kbr5', 'qmx-hub']);
    const readOnly = (name) => [418, `Command: ${name}: UnsupportedCommandException: this command is read only.`];
    const takes = (name, what) => [417, `Command: ${name}: ValueFormException: ${name} takes ${what}, not an empty list.`];
    const cases = [
        ['speaker_bass_level', [], takes('speaker_bass_level', 'one whole number from 0 to 100')],
        ['speaker_volume_up', [], takes('speaker_volume_up', 'one whole number from 1 to 1')],
        ['speaker_mute', [], takes('speaker_mute', 'one whole number from 0 to 1 or one of the texts "not_muted", "muted"')],
        ['firmware_version', [], readOnly('firmware_version')],
        ['serial_number', [], readOnly('serial_number')],
        ['serial_number', 5, readOnly('serial_number')],
        ['serial_number', 'MK101K07A999999', readOnly('serial_number')],
        ['serial_number', [77, 75], readOnly('serial_number')],
        ['serial_number', new Date(0), readOnly('serial_number')],
        ['serial_number', NaN, readOnly('serial_number')],
        ['serial_number', [1.5], readOnly('serial_number')],
        ['serial_number', 2 ** 32 + 5, readOnly('serial_number')],
        ['firmware_version', -Infinity, readOnly('firmware_version')],
        ['no_such_property', [], [418, 'Command: no_such_property: no_such_property is not a command name that has been registered with the Zelkor Device SDK.']],
    ];
    for (const [side, kbr5] of sides(pair, 'kbr5')) {
        for (const [name, value, expected] of cases) {
            assert.deepStrictEqual(await outcome(kbr5.set(name, value)), expected, `${side} ${name} ${JSON.stringify(value)}`);
        }
        assert.deepStrictEqual(await kbr5.get('speaker_bass_level'), { number: 25 }, side);
        assert.deepStrictEqual(await kbr5.get('serial_number'), { string: 'MK101K07A123456' }, side);
    }
    const state = readState(pair.file('kbr5'));
    assert.deepStrictEqual([String(state.speakerBassLevel), state.serialNumber], ['25', 'MK101K07A123456']);
    // The hub's updater status is read with a parameter: a set of it is still no read.
    for (const [side, hub] of sides(pair, 'QMX')) {
        for (const value of [0, [0], [1, 2], [], 'x', new Date(0), NaN, [0, 0.5]]) {
            assert.deepStrictEqual(await outcome(hub.set('zfwup_stat', value)), readOnly('zfwup_stat'),
                `${side} zfwup_stat ${JSON.stringify(value)}`);
        }
    }
});

test('a set refused for the form of its value makes up no value of its own to send', async (t) => {
    // The camera's restore takes exactly the value 1: a set without a usable value is refused for
    // the form of its value, as any listed property refuses it, never as a value 0 would be.
    const pair = await openBundledPair(t, ['rk47']);
    const takes = (what) => [417, `Command: restore_defaults: ValueFormException: restore_defaults takes one whole number from 1 to 1, not ${what}.`];
    for (const [side, camera] of sides(pair, 'rk47')) {
        for (const [value, what] of [[[], 'an empty list'], [new Date(0), 'a Date']]) {
            assert.deepStrictEqual(await outcome(camera.set('restore_defaults', value)), takes(what), `${side} ${JSON.stringify(value)}`);
        }
        assert.deepStrictEqual(await outcome(camera.set('restore_defaults', 0)),
            [417, 'Command: restore_defaults: BoundedValueException: !(1<=0<=1)'], side);
    }
});

test('presentation mode is set only while it is enabled; the amplifier input reads "Line" while voice amplification is off', async (t) => {
    // A kbr5 on firmware with presentation mode, and the bundled kbr7.
    const pair = await openBundledPair(t, ['kbr5', 'kbr7'], (name, document) => {
        if (name === 'kbr5') {
            document.state.firmwareVersion = '2.7.0';
        }
    });
    const refused = [426, 'Command: presentation_mode: Invalid command context: presentation_mode_enabled_state = 0'];
    for (const [side, kbr5] of sides(pair, 'kbr5')) {
        assert.deepStrictEqual(await kbr5.get('presentation_mode_enabled_state'), { number: 0, string: 'Disabled' }, side);
        assert.deepStrictEqual(await outcome(kbr5.set('presentation_mode', 'Active')), refused, side);
        assert.deepStrictEqual(await kbr5.get('presentation_mode'), { number: 0, string: 'Off' }, side);
        assert.strictEqual(await kbr5.set('presentation_mode_enabled_state', 'Enabled'), 'success', side);
        assert.strictEqual(await kbr5.set('presentation_mode', 'Active'), 'success', side);
        assert.deepStrictEqual(await kbr5.get('presentation_mode'), { number: 1, string: 'Active' }, side);
        assert.strictEqual(await kbr5.set('presentation_mode_enabled_state', 'Disabled'), 'success', side);
        assert.deepStrictEqual(await outcome(kbr5.set('presentation_mode', 'Off')), refused, side);
    }
    const line = { number: 0, string: 'Line' };
    const mic = { number: 1, string: 'Mic' };
    for (const [side, kbr7] of sides(pair, 'kbr7')) {
        assert.deepStrictEqual(await kbr7.get('voice_amplification'), { number: 0, string: 'Off' }, side);
        assert.strictEqual(await kbr7.set('voice_amplification_aux_in', 'Mic'), 'success', side);
        assert.deepStrictEqual(await kbr7.get('voice_amplification_aux_in'), line, `${side}: off`);
        assert.strictEqual(await kbr7.set('voice_amplification', 'On'), 'success', side);
        assert.deepStrictEqual(await kbr7.get('voice_amplification_aux_in'), mic, `${side}: on`);
        assert.strictEqual(await kbr7.set('voice_amplification', 'Off'), 'success', side);
        assert.deepStrictEqual(await kbr7.get('voice_amplification_aux_in'), line, `${side}: off again`);
    }
});

test('a reset that the device refuses starts nothing; one it takes is announced', async (t) => {
    // The kbr5 has no reset of its own; the kbr7's firmware is recent enough for one.
    const recent = (name, document) => (name === 'kbr7'
        ? JSON.parse(JSON.stringify(document).split('1.1.206439').join('1.12.206439')) : document);
    const { byType: { kbr5, kbr7 } } = await openDevices(t, ['kbr5', 'kbr7'], recent);
    const events = { kbr5: connectionEvents(kbr5), kbr7: connectionEvents(kbr7) };
    const unsupported = [418, 'Command: devadmin_reset: UnsupportedCommandException: this firmware build does not support the function you are attempting to call.'];
    for (const value of [0, [1], [], new Date(0)]) {
        assert.deepStrictEqual(await outcome(kbr5.set('devadmin_reset', value)), unsupported, `kbr5 ${JSON.stringify(value)}`);
    }
    for (const value of [7, [9], 'sideways']) {
        const result = await outcome(kbr7.set('devadmin_reset', value));
        assert.notStrictEqual(result, 'success', `kbr7 ${JSON.stringify(value)}`);
        assert.ok([417, 418].includes(result[0]), `kbr7 ${JSON.stringify(value)}: ${result}`);
    }
    assert.strictEqual(await kbr7.set('devadmin_reset', 'soft'), 'success');
    await waitFor(() => events.kbr7.length > 0, 15000, 'the reset announced');
    assert.match(events.kbr7[0], /^resetting /);
    assert.deepStrictEqual(events.kbr5, []);
    assert.deepStrictEqual(await kbr5.get('speaker_bass_level'), { number: 25 });
});

test('the clocks take their values in range and whole, or are refused and keep their time', async (t) => {
    const pair = await openBundledPair(t, ['kbr5', 'qmx-hub']);
    const timeTakes = 'time takes four whole numbers: the clock mode (1: 12-hour, 2: 24-hour), the hour (0 to 23), the minute and the second (0 to 59)';
    const clockTakes = 'real_time_clock takes six whole numbers: the year (1970 to 9999), the month (1 to 12), the day (1 to the days of the month), the hour (0 to 23), the minute and the second (0 to 59)';
    const refused = [
        ['time', [2, 7, 8, 9, 0], `ValueFormException: ${timeTakes}, not a list of 5 values.`],
        ['time', [2, 7, 8], `ValueFormException: ${timeTakes}, not a list of 3 values.`],
        ['time', 7, `ValueFormException: ${timeTakes}, not one value.`],
        ['time', [7], `ValueFormException: ${timeTakes}, not one value.`],
        ['time', [2, 24, 0, 0], /BoundedValueException: !\(0<=24<=23\)/],
        ['time', [3, 1, 1, 1], /BoundedValueException: !\(1<=3<=2\)/],
        ['time', [2, 1, 1, 60], /BoundedValueException: !\(0<=60<=59\)/],
        ['real_time_clock', [70000, 1, 1, 0, 0, 0], 'BoundedValueException: !(1970<=70000<=9999) - the year'],
        ['real_time_clock', [-5, 1, 1, 0, 0, 0], 'BoundedValueException: !(1970<=-5<=9999) - the year'],
        ['real_time_clock', [2024, 13, 40, 25, 61, 61], 'BoundedValueException: !(1<=13<=12) - the month'],
        ['real_time_clock', [2024, 0, 0, 0, 0, 0], 'BoundedValueException: !(1<=0<=12) - the month'],
        ['real_time_clock', [2024, 2, 30, 0, 0, 0], 'BoundedValueException: !(1<=30<=29) - the day'],
        ['real_time_clock', [2023, 2, 29, 0, 0, 0], 'BoundedValueException: !(1<=29<=28) - the day'],
        ['real_time_clock', [2024, 4, 31, 0, 0, 0], 'BoundedValueException: !(1<=31<=30) - the day'],
        ['real_time_clock', [2024, 1, 1, 24, 0, 0], 'BoundedValueException: !(0<=24<=23) - the hour'],
        ['real_time_clock', [2024, 1, 1, 0, 60, 0], 'BoundedValueException: !(0<=60<=59) - the minute'],
        ['real_time_clock', [2024, 1, 1, 0, 0, 60], 'BoundedValueException: !(0<=60<=59) - the second'],
        ['real_time_clock', [2024, 12, 31, 23, 59], `ValueFormException: ${clockTakes}, not a list of 5 values.`],
        ['real_time_clock', [2024, 12, 31, 23, 59, 59, 0], `ValueFormException: ${clockTakes}, not a list of 7 values.`],
    ];
    // The hub's clock runs on from the date set: a read is the date set or a little later.
    const clockNear = async (hub, date, what) => {
        const { string } = await hub.get('real_time_clock');
        const ahead = new Date(string.replace(' ', 'T')).getTime() - date.getTime();
        assert.ok(ahead >= 0 && ahead <= 60000, `${what}: ${string}`);
    };
    for (const [side, { kbr5, QMX: hub }] of [['folder', pair.folder], ['served', pair.served]]) {
        assert.strictEqual(await kbr5.set('time', [2, 14, 5, 9]), 'success');
        assert.strictEqual(await hub.set('real_time_clock', [2024, 2, 29, 12, 30, 0]), 'success');
        for (const [name, value, details] of refused) {
            const device = name === 'time' ? kbr5 : hub;
            const [code, text] = await outcome(device.set(name, value));
            const what = `${side} ${name} ${JSON.stringify(value)}`;
            assert.strictEqual(code, 417, what);
            if (details instanceof RegExp) {
                assert.match(text, details, what);
            } else {
                assert.strictEqual(text, `Command: ${name}: ${details}`, what);
            }
        }
        assert.deepStrictEqual(await kbr5.get('time'), { string: '14:05:09' }, side);
        await clockNear(hub, new Date(2024, 1, 29, 12, 30, 0), `${side} after the refusals`);

        // A Date sets the clock's own fields in local time; the time of day on a 24-hour clock.
        assert.strictEqual(await kbr5.set('time', new Date(2024, 0, 1, 13, 45, 30)), 'success', side);
        assert.deepStrictEqual(await kbr5.get('time'), { string: '13:45:30' }, side);
        const date = new Date(2031, 6, 4, 8, 9, 10);
        assert.strictEqual(await hub.set('real_time_clock', date), 'success', side);
        await clockNear(hub, date, `${side} after a Date`);
    }
    assert.strictEqual(readState(pair.file('kbr5')).time, '13:45:30');
});

test('a clock set to a date in summer time reads back the date that was set', async (t) => {
    // In a time zone with summer time, in a process of its own that starts in that zone.
    const directory = copyBundled(t, ['qmx-hub']);
    const child = await runScript(`
        const zelkor = require(${JSON.stringify(path.join(__dirname, '..', '..', 'index.js'))});
        const manager = new zelkor.WrappedZelkorDeviceManager();
        manager.on('device-list-change', () => {});
        manager.initialize({ shouldMonitorFile: true });
        (async () => {
            await manager.addMockDirectory(${JSON.stringify(directory)});
            while (manager.getDevices().length === 0) {
                await new Promise((resolve) => setTimeout(resolve, 20));
            }
            const [hub] = manager.getDevices();
            for (const value of [[2031, 7, 4, 8, 9, 10], [2031, 1, 4, 8, 9, 10], new Date(2031, 6, 4, 8, 9, 10)]) {
                await hub.set('real_time_clock', value);
                console.log('READ', (await hub.get('real_time_clock')).string);
            }
            manager.cleanUp();
        })();`, { env: { ...process.env, TZ: 'Europe/Berlin' } });
    assert.strictEqual(child.code, 0, child.stderr);
    const reads = child.stdout.split('\n').filter((line) => line.startsWith('READ ')).map((line) => line.slice(5));
    assert.strictEqual(reads.length, 3, child.stdout);
    for (const [read, date] of reads.map((read, i) => [read, ['2031-07-04', '2031-01-04', '2031-07-04'][i]])) {
        assert.match(read, new RegExp(`^${date} 08:09:(1\\d|[2-5]\\d)$`));
    }
});

test('a number property takes one whole number, as a number, a decimal text or a list of one', async (t) => {
    const pair = await openBundledPair(t, ['kbr5']);
    const bassTakes = 'speaker_bass_level takes one whole number from 0 to 100';
    const muteTakes = 'speaker_mute takes one whole number from 0 to 1 or one of the texts "not_muted", "muted"';
    // name, value, then the read back after it, or the details of the refusal.
    const cases = [
        ['speaker_bass_level', '50', { number: 50 }],
        ['speaker_bass_level', [41], { number: 41 }],
        ['speaker_bass_level', '+7', { number: 7 }],
        ['speaker_bass_level', 60, { number: 60 }],
        ['speaker_bass_level', 'a', `ValueFormException: ${bassTakes}, not the text "a".`],
        ['speaker_bass_level', ' 42', `ValueFormException: ${bassTakes}, not the text " 42".`],
        ['speaker_bass_level', '4.5', `ValueFormException: ${bassTakes}, not the text "4.5".`],
        ['speaker_bass_level', '', `ValueFormException: ${bassTakes}, not the text "".`],
        ['speaker_bass_level', '150', 'BoundedValueException: !(0<=150<=100)'],
        // A text beyond 32 bits is its number as well, refused as `2 ** 32` is.
        ['speaker_bass_level', '4294967296', 'BoundedValueException: !(0<=4294967296<=100)'],
        ['speaker_bass_level', '-00099999999999999999999', 'BoundedValueException: !(0<=-99999999999999999999<=100)'],
        ['speaker_bass_level', new Date(), `ValueFormException: ${bassTakes}, not a Date.`],
        ['speaker_bass_level', [40, 999], `ValueFormException: ${bassTakes}, not a list of 2 values.`],
        ['speaker_bass_level', [999], 'BoundedValueException: !(0<=999<=100)'],
        ['speaker_mute', 'muted', { number: 1, string: 'muted' }],
        ['speaker_mute', '0', { number: 0, string: 'not_muted' }],
        ['speaker_mute', 'Muted', `ValueFormException: ${muteTakes}, not the text "Muted".`],
        ['speaker_mute', [1, 1], `ValueFormException: ${muteTakes}, not a list of 2 values.`],
    ];
    for (const [side, kbr5] of sides(pair, 'kbr5')) {
        const read = { speaker_bass_level: { number: 25 }, speaker_mute: await kbr5.get('speaker_mute') };
        for (const [name, value, expected] of cases) {
            const what = `${side} ${name} ${JSON.stringify(value)}`;
            const result = await outcome(kbr5.set(name, value));
            if (typeof expected === 'string') {
                assert.strictEqual(result[0], 417, what);
                assert.strictEqual(result[1], `Command: ${name}: ${expected}`, what);
            } else {
                assert.strictEqual(result, 'success', what);
                read[name] = expected;
            }
            assert.deepStrictEqual(await kbr5.get(name), read[name], what);
        }
    }
    assert.strictEqual(String(readState(pair.file('kbr5')).speakerBassLevel), '60');
});

test('a number outside the bounds is refused whatever its low byte, and a list only at the length the property takes', async (t) => {
    // A kbr7 of a firmware with the equaliser and the reset.
    const recent = (name, document) => (name === 'kbr7'
        ? JSON.parse(JSON.stringify(document).split('1.1.206439').join('2.1.0')) : document);
    const pair = await openBundledPair(t, ['kbr5', 'kbr7'], recent);
    const bounded = (name, value, max) => [417, `Command: ${name}: BoundedValueException: !(0<=${value}<=${max})`];
    const eqTakes = (what) => [417, 'Command: microphone_eq: ValueFormException: microphone_eq takes three whole numbers '
        + 'from -12 to 12 (the low, mid and high gains), or five: the three gains, then the lower and the upper limit of '
        + `the mid band (1 to 126, the lower below the upper), not ${what}.`];
    // type, name, value, then the outcome: "success" or [code, details].
    const cases = [
        ['kbr5', 'microphone_mute', 257, bounded('microphone_mute', 257, 1)],
        ['kbr5', 'microphone_mute', 256, bounded('microphone_mute', 256, 1)],
        ['kbr5', 'microphone_mute', [-255], bounded('microphone_mute', -255, 1)],
        ['kbr5', 'selected_motif', 258, bounded('selected_motif', 258, 3)],
        ['kbr5', 'selected_motif', -254, bounded('selected_motif', -254, 3)],
        ['kbr7', 'auxiliary_output_state', 1027, bounded('auxiliary_output_state', 1027, 4)],
        ['kbr7', 'auxiliary_output_state', '259', bounded('auxiliary_output_state', 259, 4)],
        ['kbr7', 'devadmin_reset', 256, bounded('devadmin_reset', 256, 3)],
        ['kbr7', 'microphone_eq', [1, 2, 3, 4], eqTakes('a list of 4 values')],
        ['kbr7', 'microphone_eq', [1, 2, 3, 4, 5, 6], eqTakes('a list of 6 values')],
        ['kbr7', 'microphone_eq', new Array(100000).fill(1), eqTakes('a list of 100000 values')],
        ['kbr7', 'microphone_eq', new Array(1000000).fill('x'), eqTakes('a list of 1000000 values')],
        ['kbr7', 'microphone_eq', [1, 2], eqTakes('a list of 2 values')],
        ['kbr7', 'microphone_eq', [1, 2, 3], 'success'],
    ];
    for (const [side, devices] of [['folder', pair.folder], ['served', pair.served]]) {
        const events = connectionEvents(devices.kbr7);
        const before = {
            kbr5: { microphone_mute: await devices.kbr5.get('microphone_mute'), selected_motif: await devices.kbr5.get('selected_motif') },
            kbr7: { auxiliary_output_state: await devices.kbr7.get('auxiliary_output_state'), microphone_eq: await devices.kbr7.get('microphone_eq') },
        };
        for (const [type, name, value, expected] of cases) {
            const what = `${side} ${type} ${name} ${Array.isArray(value) ? `[${value.length} values]` : JSON.stringify(value)}`;
            assert.deepStrictEqual(await outcome(devices[type].set(name, value)), expected, what);
            if (name !== 'devadmin_reset' && expected !== 'success') {
                assert.deepStrictEqual(await devices[type].get(name), before[type][name], what);
            }
        }
        assert.deepStrictEqual(await devices.kbr7.get('microphone_eq'), { microphone_eq: { low: 1, mid: 2, high: 3 } }, side);
        assert.deepStrictEqual(events, [], `${side}: no reset`);
    }
    assert.deepStrictEqual(readState(pair.file('kbr5')).microphoneMute, JSON.parse(fs.readFileSync(path.join(__dirname, '..', '..', 'mock-devices', 'kbr5.json'), 'utf8')).state.microphoneMute);
});

test('a new serial number that succeeds is the document\'s and the device\'s id at every length; one that cannot be is refused', async (t) => {
    const manufacturing = (name, document) => ({ ...document, buildType: 'manufacturing' });
    const pair = await openBundledPair(t, ['kbr7'], manufacturing);
    const takes = 'new_serial_number takes a text of 1 to 16 printable ASCII characters without spaces, or their '
        + 'character codes (33 to 126)';
    const refusal = (what) => [417, `Command: new_serial_number: ValueFormException: ${takes}, not ${what}.`];
    // value, then the id it makes or the refusal.
    const cases = [
        ['A', 'A'],
        ['AB', 'AB'],
        ['ABCD', 'ABCD'],
        ['ABCDEFG', 'ABCDEFG'],
        ['ABCDEFGH', 'ABCDEFGH'],
        ['0123456789ABCDEF', '0123456789ABCDEF'],
        [[77, 75], 'MK'],
        ['é', refusal('the text "é"')],
        ['A B', refusal('the text "A B"')],
        ['AB\u0001', refusal('the text "AB\u0001"')],
        ['0123456789ABCDEFG', refusal('a list of 17 values')],
        [7, refusal('the number 7')],
        [65, refusal('the number 65')],
        [[-1], refusal('a list holding the character code -1')],
        [[1, 2, 3], refusal('a list holding the character code 1')],
        [[65, 32, 66], refusal('a list holding the character code 32')],
        [[65 + 256], refusal('a list holding the character code 321')],
    ];
    for (const [side, kbr7] of [['folder', pair.folder.kbr7], ['served', pair.served.kbr7]]) {
        const manager = pair.managers[side];
        const events = connectionEvents(kbr7);
        let id = kbr7.getDeviceId();
        for (const [value, expected] of cases) {
            const what = `${side} ${JSON.stringify(value)}`;
            const result = await outcome(kbr7.set('new_serial_number', value));
            if (typeof expected === 'string') {
                assert.strictEqual(result, 'success', what);
                assert.strictEqual(kbr7.getDeviceId(), expected, what);
                assert.strictEqual(manager.getDevice(expected), kbr7, what);
                assert.strictEqual(manager.getDevice(id), null, what);
                id = expected;
            } else {
                assert.deepStrictEqual(result, expected, what);
                assert.strictEqual(kbr7.getDeviceId(), id, what);
            }
            assert.deepStrictEqual(manager.getDevices(), [kbr7], what);
            assert.deepStrictEqual(await kbr7.get('serial_number'), { string: id }, what);
            if (side === 'folder') {
                const document = JSON.parse(fs.readFileSync(pair.file('kbr7'), 'utf8'));
                assert.deepStrictEqual([document.serialNumber, document.state.serialNumber], [id, id], what);
            }
        }
        assert.deepStrictEqual(events, [], side);
    }
});

test('arguments of the wrong type give a TypeError that names the argument; optional ones may be undefined', async (t) => {
    const pair = await openBundledPair(t, ['kbr5']);
    const listText = 'SetProperty expects the second argument to be an array of integers; element 0 is a string.';
    for (const [side, kbr5] of sides(pair, 'kbr5')) {
        const returned = [
            [() => kbr5.set('speaker_bass_level', ['a']), listText],
            [() => kbr5.set('speaker_bass_level', [1, 'x']), 'SetProperty expects the second argument to be an array of integers; element 1 is a string.'],
            [() => kbr5.set('speaker_bass_level', [null]), 'SetProperty expects the second argument to be an array of integers; element 0 is null.'],
            [() => kbr5.set('speaker_bass_level', [[1]]), 'SetProperty expects the second argument to be an array of integers; element 0 is an object.'],
        ];
        for (const [call, message] of returned) {
            const result = call();
            assert.ok(result instanceof TypeError, `${side} ${message}`);
            assert.strictEqual(result.message, message, side);
        }
        const speedText = 'SetSystemUsbSpeed expects one argument: the USB speed mode as a whole number.';
        for (const value of ['x', undefined, 1.5, null]) {
            assert.throws(() => kbr5.setSystemUsbSpeed(value), { name: 'TypeError', message: speedText }, `${side} ${value}`);
        }
        assert.throws(() => kbr5.setSystemUsbSpeed(), { name: 'TypeError', message: speedText }, side);
        assert.throws(() => kbr5.loadFirmware(Buffer.from([1]), 1), { name: 'TypeError', message: 'Expected a Boolean as the optional second argument.' });
        assert.throws(() => kbr5.loadFirmware(Buffer.from([1]), undefined, 'x'), { name: 'TypeError', message: 'Expected a Boolean as the optional third argument.' });
        assert.throws(() => kbr5.loadFirmware(undefined), { name: 'TypeError', message: 'Expected a Buffer as the first argument.' });
        assert.deepStrictEqual(await kbr5.get('speaker_bass_level'), { number: 25 }, side);
    }
    // The optional arguments may be given as undefined: the load starts (and ends, as the image
    // is none that the bar recognises).
    for (const args of [[undefined], [undefined, undefined], [true, undefined]]) {
        const load = pair.folder.kbr5.loadFirmware(Buffer.from([1, 2, 3, 4]), ...args);
        const phases = [];
        load.on('data', (event) => phases.push(event.phase));
        await waitFor(() => phases.includes('failure') || phases.includes('complete'), 30000, `the end of the load ${args}`);
        assert.strictEqual(phases[phases.length - 1], 'failure');
    }
});

test('an IoT registration that holds no id or key is refused and stores nothing', async (t) => {
    const pair = await openBundledPair(t, ['kbr5', 'qmx-hub', 'rk47']);
    const pair1 = '{\n  "accessKey": "k1",\n  "deviceId": "d1"\n}';
    const refused = [
        ['not json', /^The IoT registration is not JSON text: /],
        ['{"deviceId": "d2"', /^The IoT registration is not JSON text: /],
        ['[1, 2]', /^The IoT registration must be a JSON object with "accessKey" and "deviceId"\.$/],
        ['"d2"', /^The IoT registration must be a JSON object with "accessKey" and "deviceId"\.$/],
        ['{"other": 1}', /^Unable to find iot registration data in payload\. Add 'accessKey' and 'deviceId'\.$/],
        ['{"deviceId": 5}', /^The iot registration data must give 'accessKey' and 'deviceId' as texts\.$/],
    ];
    for (const [side, devices] of [['folder', pair.folder], ['served', pair.served]]) {
        await Promise.all(['kbr5', 'QMX', 'rk47'].map(async (type) => {
            const device = devices[type];
            assert.strictEqual(await device.writeIotRegistration('{"deviceId": "d1", "accessKey": "k1"}'), 'success');
            for (const [text, reason] of refused) {
                const what = `${side} ${type} ${text}`;
                await assert.rejects(device.writeIotRegistration(text), (error) => {
                    assert.strictEqual(error.message, 'Failed to write registration info.', what);
                    assert.strictEqual(error.code, 417, what);
                    assert.match(error.details, reason, what);
                    return true;
                });
                assert.strictEqual(await device.readIotRegistration(), pair1, what);
            }
            // One member alone replaces that member.
            assert.strictEqual(await device.writeIotRegistration('{"deviceId": "d3"}'), 'success');
            assert.strictEqual(await device.readIotRegistration(), pair1.replace('d1', 'd3'), `${side} ${type}`);
        }));
    }
});

// Seed documents of the products, each at a firmware that has every property tried here; the
// rest of each document is filled in from its product's defaults.
function seed(type, identity, version, buildType = 'release', state = {}) {
    const key = type === 'kbr6' || type === 'dual-kbr' ? 'boxAddress' : 'serialNumber';
    const document = { type, buildType, [key]: identity, state: { firmwareVersion: version, ...state } };
    if (type === 'QMX_SystemHub') {
        Object.assign(document, { QMX_SystemHub_count: 1, QMX_AudioBar_count: 0, QMX_MicPod_count: 0 });
    }
    return document;
}

test('a zone flag set holds any whole number of 64 bits, a Number or a BigInt, and refuses a negative one', async (t) => {
    const pair = await openDocumentPair(t, {
        kbr7: seed('kbr7', 'MK201K07A000071', '1.12.206439'),
        kbr8: seed('kbr8', 'MK201K07A000081', '1.12.206439'),
    });
    const top = 2n ** 64n - 1n;
    const flags = ['zone_definition_flags', 'zone_enable_flags', 'zone_type_flags', 'zone_permanence_flags'];
    // What a set stores reads back as a Number up to 2^53 - 1, as a BigInt above.
    const read = (value) => ({ number: BigInt(value) > 2n ** 53n - 1n ? BigInt(value) : Number(value) });
    const stored = {
        zone_enable_flags: [5, 0xFFFFFFFF, 2 ** 40, 2 ** 53 - 1, 2 ** 53, 2 ** 60, 7n, 2n ** 53n + 1n, 2n ** 63n + 5n, top, 0],
        other: [2 ** 40, 2n ** 63n + 5n, top],
    };
    const refused = {
        zone_enable_flags: [-1, -255, -(2 ** 31), -(2 ** 40), -1n, -(2n ** 63n), 2n ** 64n, 2 ** 64, 1.5, NaN],
        other: [-1, -(2 ** 40), 2n ** 64n],
    };
    for (const [side, devices] of [['folder', pair.folder], ['served', pair.served]]) {
        await Promise.all(['kbr7', 'kbr8'].map(async (type) => {
            const device = devices[type];
            for (const name of flags) {
                const what = (value) => `${side} ${type} ${name} ${typeof value === 'bigint' ? `${value}n` : value}`;
                const entry = device.getCommands()[name];
                assert.deepStrictEqual([entry.min, entry.max, entry.step], [0, top, 1], `${side} ${type} ${name}`);
                let last;
                for (const value of stored[name] || stored.other) {
                    assert.strictEqual(await outcome(device.set(name, value)), 'success', what(value));
                    assert.deepStrictEqual(await device.get(name), read(value), what(value));
                    last = value;
                }
                for (const value of refused[name] || refused.other) {
                    const [code, details] = await outcome(device.set(name, value));
                    assert.strictEqual(code, 417, what(value));
                    assert.match(details, new RegExp(`^Command: ${name}: BoundedValueException: !\\(0<=.+<=${top}\\)$`), what(value));
                    assert.deepStrictEqual(await device.get(name), read(last), what(value));
                }
            }
        }));
    }
    // The folder's documents hold the last value stored, every bit of it.
    for (const type of ['kbr7', 'kbr8']) {
        assert.strictEqual(readState(pair.file(type)).zoning.zoneEnableFlags, '0x0000000000000000');
        assert.strictEqual(readState(pair.file(type)).zoning.zoneTypeFlags, '0xffffffffffffffff');
    }
});

// Every form a zone flag set takes, at each bound of its range and of the forms' own: a Number
// (where it holds the value exactly), a BigInt, the value in decimal text, and its bytes (most
// significant first, two to eight of them). Each is stored and reads back as that value; the same
// forms just beyond the range are refused with the bounds, and a text that is no whole number with
// what the set takes, changing nothing.
test('a zone flag set takes each bound as a Number, a BigInt, decimal text and its bytes, and refuses what lies beyond in every form', async (t) => {
    const pair = await openDocumentPair(t, { kbr7: seed('kbr7', 'MK201K07A000073', '1.12.206439') });
    const top = 2n ** 64n - 1n;
    const flags = ['zone_definition_flags', 'zone_enable_flags', 'zone_type_flags', 'zone_permanence_flags'];
    const bounds = [0n, 1n, 255n, 256n, 2n ** 31n - 1n, 2n ** 31n, 2n ** 32n - 1n, 2n ** 32n, 2n ** 53n - 1n, 2n ** 53n,
        2n ** 63n - 1n, 2n ** 63n, top - 1n, top];
    const bytesOf = (value) => {
        const bytes = [];
        for (let rest = value; rest > 0n; rest >>= 8n) {
            bytes.unshift(Number(rest & 255n));
        }
        while (bytes.length < 2) {
            bytes.unshift(0);
        }
        return bytes;
    };
    const forms = (value) => [
        ...(BigInt(Number(value)) === value ? [['a Number', Number(value)]] : []),
        ['a BigInt', value],
        ['decimal text', String(value)],
        ['its bytes', bytesOf(value)],
    ];
    const read = (value) => ({ number: value > 2n ** 53n - 1n ? value : Number(value) });
    const takes = (name) => `${name} takes a number of up to 64 bits: one whole number, or its bytes, most significant first `
        + '(two to eight whole numbers from 0 to 255)';
    // Beyond the range, and texts of no whole number: each value and the refusal's details.
    const refused = (name) => {
        const bounded = (number) => `Command: ${name}: BoundedValueException: !(0<=${number}<=${top})`;
        const form = (what) => `Command: ${name}: ValueFormException: ${takes(name)}, not ${what}.`;
        return [
            [-1, bounded(-1)], [-1n, bounded(-1)], ['-1', bounded(-1)],
            [-(2n ** 63n), bounded(-(2n ** 63n))], [String(-(2n ** 63n)), bounded(-(2n ** 63n))],
            [top + 1n, bounded(top + 1n)], [String(top + 1n), bounded(top + 1n)],
            [String(2n ** 70n), bounded(2n ** 70n)], ['9'.repeat(40), bounded('9'.repeat(40))],
            [[1, 0, 0, 0, 0, 0, 0, 0, 0], form('a list of 9 values')],
            ...['0x10', ' 5', '5 ', '1.5', '1e3', '', 'abc', '+-1', '--1'].map((text) => [text, form(`the text "${text}"`)]),
        ];
    };
    for (const [side, device] of sides(pair, 'kbr7')) {
        for (const name of flags) {
            let last = null;
            for (const value of bounds) {
                for (const [kind, given] of forms(value)) {
                    const what = `${side} ${name} ${value} as ${kind}`;
                    assert.strictEqual(await outcome(device.set(name, given)), 'success', what);
                    assert.deepStrictEqual(await device.get(name), read(value), what);
                    last = value;
                }
            }
            for (const [given, details] of refused(name)) {
                const what = `${side} ${name} ${typeof given === 'bigint' ? `${given}n` : JSON.stringify(given)}`;
                assert.deepStrictEqual(await outcome(device.set(name, given)), [417, details], what);
                assert.deepStrictEqual(await device.get(name), read(last), what);
            }
        }
    }
    assert.strictEqual(readState(pair.file('kbr7')).zoning.zoneEnableFlags, '0xffffffffffffffff');
});

test('the hub\'s clock setting stores what it takes, and a refused one stores nothing, in a folder as on the mock server', async (t) => {
    const pair = await openDocumentPair(t, { hub: seed('QMX_SystemHub', 'MK201S07A000091', '1.4.0', 'manufacturing') });
    const takes = 'audio_clock_vco takes 0 to stop adjusting the clock, or a flag other than 0 and a percentage from 0 to 100';
    // The value, what the set answers, and what a get reads after it.
    const steps = [
        [[1, 50], 'success', { string: 'VCO disabled.Value: 32' }],
        [[1, 101], [417, 'Command: audio_clock_vco: BoundedValueException: !(0<=101<=100)'], null],
        [[100, 100], 'success', { string: 'VCO disabled.Value: 64' }],
        [[256, 1], [417, 'Command: audio_clock_vco: BoundedValueException: !(0<=256<=255)'], null],
        [[1, 50, 3], [417, `Command: audio_clock_vco: ValueFormException: ${takes}, not a list of 3 values.`], null],
        [[0], 'success', { number: 0 }],
        [[2, 0], 'success', { string: 'VCO disabled.Value: 0' }],
        [[1], [418, 'Command: audio_clock_vco: UnsupportedCommandException: this function requires either "0" as argument or "1" and a percentage value. '], null],
    ];
    for (const [side, devices] of [['folder', pair.folder], ['served', pair.served]]) {
        const hub = devices.QMX;
        assert.ok(hub.hasCommand('audio_clock_vco'), side);
        let value = await hub.get('audio_clock_vco');
        for (const [set, answer, read] of steps) {
            const what = `${side} ${JSON.stringify(set)}`;
            const document = side === 'folder' ? readState(pair.file('hub')).audioClockVco : null;
            assert.deepStrictEqual(await outcome(hub.set('audio_clock_vco', set)), answer, what);
            value = read || value;
            assert.deepStrictEqual(await hub.get('audio_clock_vco'), value, what);
            if (!read && side === 'folder') {
                assert.strictEqual(readState(pair.file('hub')).audioClockVco, document, what);
            }
        }
    }
});

test('after a configuration reset the device object lists the bars its properties read', async (t) => {
    const bars = (primary, secondary) => ({ barAddressPrimary: primary, barAddressSecondary: secondary });
    const pair = await openDocumentPair(t, {
        kbr5: seed('kbr5', 'MK201K07A000051', '1.4.67187'),
        kbr6: seed('kbr6', 'AA0000000061', '3.1.79', 'release', bars('AA00000006B1', '000000000000')),
        dual: seed('dual-kbr', 'AA0000000062', '3.1.79', 'release', bars('AA00000062B1', 'AA00000062B2')),
        kbr7: seed('kbr7', 'MK201K07A000072', '1.12.206439', 'release', bars('AA00000007B1', '000000000000')),
        kbr8: seed('kbr8', 'MK201K07A000082', '1.12.206439', 'release', bars('AA00000008B1', 'AA00000008B2')),
        hub: seed('QMX_SystemHub', 'MK201S07A000092', '1.4.0'),
    });
    const listed = (device) => device.getHardware().filter((h) => h.hardwareType === 'Bar').map((h) => h.macAddress);
    const read = async (device) => {
        if (!device.hasCommand('bar_address_primary')) {
            return [];
        }
        const addresses = [(await device.get('bar_address_primary')).string, (await device.get('bar_address_secondary')).string];
        return addresses.filter((address) => address !== '000000000000').map((address) => address.toUpperCase());
    };
    for (const side of [pair.folder, pair.served]) {
        assert.deepStrictEqual(Object.keys(side).sort(), ['QMX', 'dual-kbr', 'kbr5', 'kbr6', 'kbr7', 'kbr8']);
    }
    // Every device of both sides at once: a kbr7's reset and its clean-up take some 4 s.
    const devices = Object.entries(pair.folder).map(([type, device]) => ['folder', type, device])
        .concat(Object.entries(pair.served).map(([type, device]) => ['served', type, device]));
    await Promise.all(devices.map(async ([side, type, device]) => {
        const what = `${side} ${type}`;
        assert.ok(device.hasCommand('reset_configuration'), what);
        const before = await read(device);
        assert.deepStrictEqual(listed(device), before, what);
        const count = device.getHardware().length;
        assert.strictEqual(await device.set('reset_configuration', 1), 'success', what);
        const after = await read(device);
        // The kbr6 and the dual bar take new bar addresses from their defaults.
        if (type === 'kbr6' || type === 'dual-kbr') {
            assert.strictEqual(after.length, before.length, what);
            assert.ok(after.every((address, i) => address !== before[i]), `${what}: ${before} ${after}`);
        }
        assert.deepStrictEqual(listed(device), after, what);
        assert.strictEqual(device.getHardware().length, count, what);
    }));
});
