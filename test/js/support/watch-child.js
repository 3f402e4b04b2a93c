'use strict';
// A second program on a watched folder: a device manager of its own that watches the folder given
// as the first argument, managing the generic UVC products given as JSON in the second ([{vid,
// pid}]). Prints "READY" once initialised; then answers each line of its standard input with one
// line: "watch AT" starts watching the folder at the time AT (milliseconds since 1970, so that two
// programs start together) and prints "WATCHING", "list" prints "LIST" and the JSON array of the
// devices listed, each "id|type". It cleans up and ends when its standard input closes.

const path = require('path');
const readline = require('readline');

const root = path.join(__dirname, '..', '..', '..');
const { WrappedZelkorDeviceManager: Manager } = require(path.join(root, 'index.js'));

const [folder, products] = process.argv.slice(2);
const manager = new Manager();
manager.on('device-list-change', () => {});
manager.initialize({ shouldMonitorFile: true });
manager.addManagedUvcProducts(JSON.parse(products || '[]'));

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
    if (line.startsWith('watch ')) {
        setTimeout(() => {
            manager.addMockDirectory(folder);
            console.log('WATCHING');
        }, Number(line.slice(6)) - Date.now());
    } else if (line === 'list') {
        console.log(`LIST ${JSON.stringify(manager.getDevices().map((device) => `${device.getDeviceId()}|${device.getDeviceType()}`))}`);
    }
});
lines.on('close', () => manager.cleanUp());
console.log('READY');
