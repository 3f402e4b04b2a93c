'use strict';
// The generic UVC product lists of the device manager: cameras the monitors see but do not
// manage, and the managed pairs added and removed element by element.

const test = require('node:test');
const assert = require('node:assert');
const zelkor = require('../../index.js');
const { tempDirectory, writeDocument, waitFor } = require('./helpers.js');

const { WrappedZelkorDeviceManager: Manager } = zelkor;

const usage = (name) => `${name} requires an array of\n\t{vid: number, pid: number}, \n`;

function cameraDocument(vid, pid, name) {
    return {
        type: 'generic-uvc',
        buildType: 'release',
        serialNumber: `CAM${vid}${pid}`,
        friendlyName: name,
        state: { vid, pid },
    };
}

// A manager watching two generic camera documents, (1, 2) "One" and (3, 4) "Two", both listed.
async function managerWithTwoCameras(t) {
    const directory = tempDirectory(t);
    writeDocument(directory, 'one.json', cameraDocument(1, 2, 'One'));
    writeDocument(directory, 'two.json', cameraDocument(3, 4, 'Two'));
    const manager = new Manager();
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    await manager.addMockDirectory(directory);
    await waitFor(() => manager.getGenericUvcProducts().length === 2, 15000, 'both listed');
    return manager;
}

test('a generic camera is listed until it is managed, then it is a device', async (t) => {
    const directory = tempDirectory(t);
    writeDocument(directory, 'camera.json', cameraDocument(4660, 22136, 'Desk camera'));
    const manager = new Manager();
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    await manager.addMockDirectory(directory);

    await waitFor(() => manager.getGenericUvcProducts().length === 1, 15000, 'the camera listed');
    const [product] = manager.getGenericUvcProducts();
    assert.deepStrictEqual(Object.keys(product), ['vid', 'pid', 'name']);
    assert.deepStrictEqual(product, { vid: 4660, pid: 22136, name: 'Desk camera' });
    assert.deepStrictEqual(manager.getDevices(), []);

    assert.strictEqual(manager.addManagedUvcProducts([{ vid: 4660, pid: 22136 }]), null);
    await waitFor(() => manager.getDevices().length === 1, 15000, 'the camera as a device');
    assert.strictEqual(manager.getDevices()[0].getDeviceType(), 'generic-uvc');
    assert.deepStrictEqual(manager.getGenericUvcProducts(), []);

    assert.strictEqual(manager.removeManagedUvcProducts([{ vid: 4660, pid: 22136 }]), null);
    await waitFor(() => manager.getGenericUvcProducts().length === 1, 15000, 'listed again');
});

test('product arrays are applied element by element up to the first faulty one', async (t) => {
    const manager = await managerWithTwoCameras(t);

    // The second element lacks "pid": the first (vid 1.9 taken as 1) stays applied.
    const result = manager.addManagedUvcProducts([{ vid: 1.9, pid: 2 }, { vid: 3 }]);
    assert.ok(result instanceof TypeError);
    assert.strictEqual(result.message, usage('AddManagedUvcProducts'));
    await waitFor(() => manager.getGenericUvcProducts().length === 1, 15000, 'one managed');
    assert.deepStrictEqual(manager.getGenericUvcProducts(), [{ vid: 3, pid: 4, name: 'Two' }]);

    const refusals = [
        [() => manager.addManagedUvcProducts({ vid: 1, pid: 2 }), 'AddManagedUvcProducts'],
        [() => manager.addManagedUvcProducts([{ vid: '3', pid: 4 }]), 'AddManagedUvcProducts'],
        [() => manager.addManagedUvcProducts([7]), 'AddManagedUvcProducts'],
        [() => manager.removeManagedUvcProducts(), 'RemoveManagedUvcProducts'],
        [() => manager.removeManagedUvcProducts([null]), 'RemoveManagedUvcProducts'],
    ];
    for (const [call, name] of refusals) {
        const refused = call();
        assert.ok(refused instanceof TypeError, name);
        assert.strictEqual(refused.message, usage(name));
    }
    assert.strictEqual(manager.addManagedUvcProducts([]), null);
    assert.deepStrictEqual(manager.getGenericUvcProducts(), [{ vid: 3, pid: 4, name: 'Two' }]);
});

test('product numbers become 32-bit integers and functions count as objects', async (t) => {
    const manager = await managerWithTwoCameras(t);

    // 2**32 + 3 is 3 modulo 2**32 and 4.7 is truncated to 4; a function with the two numbers is
    // an element like an object; a hole of a sparse array is not.
    const camera = Object.assign(() => {}, { vid: 1, pid: 2 });
    assert.strictEqual(manager.addManagedUvcProducts([{ vid: 2 ** 32 + 3, pid: 4.7 }, camera]), null);
    await waitFor(() => manager.getGenericUvcProducts().length === 0, 15000, 'both managed');
    // eslint-disable-next-line no-sparse-arrays
    const refused = manager.removeManagedUvcProducts([{ vid: 3, pid: 4 }, , camera]);
    assert.ok(refused instanceof TypeError);
    await waitFor(() => manager.getGenericUvcProducts().length === 1, 15000, 'one given up');
    assert.deepStrictEqual(manager.getGenericUvcProducts(), [{ vid: 3, pid: 4, name: 'Two' }]);
});

test('without a native manager the product methods answer null', () => {
    const manager = new Manager();
    assert.strictEqual(manager.getGenericUvcProducts(), null);
    assert.strictEqual(manager.addManagedUvcProducts(7), null);
    assert.strictEqual(manager.removeManagedUvcProducts([{ vid: 1, pid: 2 }]), null);
});
