'use strict';
// Module registration: the eight classes in order, and the refusal of every class that only the
// module itself may construct.

const test = require('node:test');
const assert = require('node:assert');
const zelkor = require('../../index.js');

const nativeOnly = [
    ['WrappedZelkorDevice', 'Objects of type zelkor::Device can only be constructed by native code.'],
    ['WrappedZelkorFirmwareLoad', 'Objects of type ZelkorFirmwareLoad can only be constructed by native code using a device handle, a Buffer, and two booleans.'],
    ['WrappedZelkorConnectionEmitter', 'Objects of type ZelkorConnectionEmitter can only be constructed by native code.'],
    ['WrappedZelkorDeviceStatusEmitter', 'Objects of type WrappedDeviceStatusEmitter can only be constructed by native code.'],
    ['WrappedZelkorTestTonePlayback', 'Objects of type TestTonePlayback can only be constructed by native code using a device handle.'],
    ['WrappedZelkorFastCalibrate', 'Objects of type FastCalibrate can only be constructed by native code using a device handle.'],
    ['WrappedZelkorVamMicRMSEmitter', 'Objects of type WrappedVamMicRMSEmitter can only be constructed by native code.'],
];

test('the module exports its eight classes in order', () => {
    assert.deepStrictEqual(Object.keys(zelkor), [
        'WrappedZelkorDeviceManager',
        'WrappedZelkorDevice',
        'WrappedZelkorFirmwareLoad',
        'WrappedZelkorConnectionEmitter',
        'WrappedZelkorDeviceStatusEmitter',
        'WrappedZelkorTestTonePlayback',
        'WrappedZelkorFastCalibrate',
        'WrappedZelkorVamMicRMSEmitter',
    ]);
    for (const [name, Class] of Object.entries(zelkor)) {
        assert.strictEqual(typeof Class, 'function');
        assert.strictEqual(Class.name, name);
    }
});

test('natively made classes refuse construction from JavaScript', () => {
    for (const [name, message] of nativeOnly) {
        const Class = zelkor[name];
        for (const args of [[], [42], ['device']]) {
            assert.throws(() => new Class(...args), (error) => {
                assert.strictEqual(error.constructor, Error, `${name}(${args}) throws a plain Error`);
                assert.strictEqual(error.message, message);
                return true;
            });
        }
        assert.throws(() => Class(), TypeError, `${name} called without new`);
    }
});

test('the device manager is constructed with new and no arguments', () => {
    const manager = new zelkor.WrappedZelkorDeviceManager();
    assert.ok(manager instanceof zelkor.WrappedZelkorDeviceManager);
    assert.strictEqual(typeof manager.on, 'function');
    assert.throws(() => zelkor.WrappedZelkorDeviceManager(), TypeError);
});
