'use strict';
// "generateMockDeviceFile": argument checks and their usage text, the product id read only where
// the product has none of its own, the file written before the promise, and the promise no
// sooner than a second later.

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');
const zelkor = require('../../index.js');
const { tempDirectory } = require('./helpers.js');

const { WrappedZelkorDeviceManager: Manager } = zelkor;

const usage =
    "GenerateMockDeviceFile requires ZelkorMockDeviceArgs: \n\t{productType: {'kbr5'|'kbr6'|'rk47'|'kbr7'|'kbr8'|'generic-uvc'}, \n\t\tfirmwareVersion: string ('major.minor.build'), \n\t\tfirmwareBuildType: {'development'|'release'|'manufacturing'}, \n\t\tpath: string, (full path to the file to be created)\n\t\t[productId]: number (optionally force a product id) \n\t}";

function started(t) {
    const manager = new Manager();
    manager.initialize({});
    t.after(() => manager.cleanUp());
    return manager;
}

test('wrong arguments return the usage TypeError and write nothing', (t) => {
    const directory = tempDirectory(t);
    const manager = started(t);
    const file = path.join(directory, 'x.json');
    const good = { productType: 'kbr5', firmwareVersion: '1.2.3', firmwareBuildType: 'release', path: file };
    const cases = [
        undefined,
        'kbr5',
        { ...good, productType: 'KBR5' },
        { ...good, firmwareVersion: 'a.2.3' },
        { ...good, firmwareBuildType: 'Release' },
        { productType: 'kbr5', firmwareVersion: '1.2.3', firmwareBuildType: 'release' },
    ];
    for (const args of cases) {
        const result = manager.generateMockDeviceFile(args);
        assert.ok(result instanceof TypeError, JSON.stringify(args));
        assert.strictEqual(result.message, usage);
    }
    assert.strictEqual(fs.existsSync(file), false);
    // Without a native manager, before initialize and after cleanUp: null, and no file.
    assert.strictEqual(new Manager().generateMockDeviceFile(good), null);
    const cleaned = new Manager();
    cleaned.initialize({});
    cleaned.cleanUp();
    assert.strictEqual(cleaned.generateMockDeviceFile({ ...good, productType: 'generic-uvc' }), null);
    assert.strictEqual(fs.existsSync(file), false);
});

test('files are written before the promise, which settles a second later', async (t) => {
    const directory = tempDirectory(t);
    const manager = started(t);
    const read = (name) => JSON.parse(fs.readFileSync(path.join(directory, name), 'utf8'));

    const begun = Date.now();
    const kbr5 = path.join(directory, 'made', 'kbr5.json');  // a missing parent is made
    const promise = manager.generateMockDeviceFile({
        productType: 'kbr5', firmwareVersion: '1.2.3', firmwareBuildType: 'development', path: kbr5, pid: 99,
    });
    assert.ok(fs.existsSync(kbr5), 'written before the method returns');
    assert.strictEqual(await promise, null);
    assert.ok(Date.now() - begun >= 990, 'no sooner than a second');
    const seed = read(path.join('made', 'kbr5.json'));
    assert.strictEqual(seed.type, 'kbr5');
    assert.strictEqual(seed.buildType, 'development');
    assert.strictEqual(seed.state.firmwareVersion, '1.2.3');
    assert.strictEqual(fs.readFileSync(kbr5, 'utf8').endsWith('}'), true, 'no final newline');

    // A generic camera takes the given product id; without one it draws its own.
    await manager.generateMockDeviceFile({
        productType: 'generic-uvc', firmwareVersion: '9.9.9', firmwareBuildType: 'release',
        path: path.join(directory, 'cam-a.json'), pid: 99,
    });
    await manager.generateMockDeviceFile({
        productType: 'generic-uvc', firmwareVersion: '9.9.9', firmwareBuildType: 'release',
        path: path.join(directory, 'cam-b.json'),
    });
    assert.strictEqual(read('cam-a.json').state.pid, '99');
    assert.notStrictEqual(read('cam-b.json').state.pid, '99');
    assert.notStrictEqual(read('cam-b.json').state.pid, '0');

    // An existing file is left as it was; a missing grandparent is not made.
    fs.writeFileSync(path.join(directory, 'kept.json'), 'kept');
    await manager.generateMockDeviceFile({
        productType: 'kbr7', firmwareVersion: '1.0.0', firmwareBuildType: 'release',
        path: path.join(directory, 'kept.json'),
    });
    assert.strictEqual(fs.readFileSync(path.join(directory, 'kept.json'), 'utf8'), 'kept');
    const deep = path.join(directory, 'a', 'b', 'seed.json');
    await manager.generateMockDeviceFile({
        productType: 'kbr7', firmwareVersion: '1.0.0', firmwareBuildType: 'release', path: deep,
    });
    assert.strictEqual(fs.existsSync(deep), false);
});

test('a generated seed is a device once its directory is watched', async (t) => {
    const directory = tempDirectory(t);
    const manager = new Manager();
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    await manager.generateMockDeviceFile({
        productType: 'kbr7', firmwareVersion: '1.1.5', firmwareBuildType: 'release',
        path: path.join(directory, 'kbr7.json'),
    });
    await manager.addMockDirectory(directory);
    const deadline = Date.now() + 15000;
    while (manager.getDevices().length !== 1 && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    assert.strictEqual(manager.getDevices().length, 1);
    assert.strictEqual(manager.getDevices()[0].getDeviceType(), 'kbr7');
});
