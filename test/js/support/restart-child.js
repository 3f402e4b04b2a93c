'use strict';
// Restarts one mock device of a watched folder, to be killed in the middle by its parent: the
// folder is the first argument, the operation ("restart": set "devadmin_reset"; "load": a firmware
// load that restarts it) the second. Prints "DEVICE <id> <type>" once the device is listed and
// "RESETTING" at its first "resetting", then waits to be killed.

const path = require('path');

const root = path.join(__dirname, '..', '..', '..');
const { WrappedZelkorDeviceManager: Manager } = require(path.join(root, 'index.js'));
const { firmwareImage } = require(path.join(root, 'test', 'js', 'helpers.js'));

const [folder, operation] = process.argv.slice(2);
const manager = new Manager();
manager.on('device-list-change', () => {});
manager.initialize({ shouldMonitorFile: true });
const keepAlive = setInterval(() => {}, 1000);

(async () => {
    await manager.addMockDirectory(folder);
    const deadline = Date.now() + 20000;
    while (manager.getDevices().length === 0 && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
    const device = manager.getDevices()[0];
    if (!device) {
        console.log('NO DEVICE');
        clearInterval(keepAlive);
        manager.cleanUp();
        return;
    }
    const type = device.getDeviceType();
    console.log(`DEVICE ${device.getDeviceId()} ${type}`);
    let reported = false;
    device.connection().on('resetting', () => {
        if (!reported) {
            reported = true;
            console.log('RESETTING');
        }
    });
    if (operation === 'restart') {
        device.set('devadmin_reset', 1).catch(() => {});
    } else {
        device.loadFirmware(firmwareImage(type, type === 'rk47' ? 300 : 4096)).on('data', () => {});
    }
})();
