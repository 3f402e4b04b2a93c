'use strict';
// Shared pieces of the JavaScript tests: temporary mock directories, mock device documents and
// waiting on a condition.

const fs = require('fs');
const os = require('os');
const path = require('path');

function tempDirectory(t) {
    const directory = fs.mkdtempSync(path.join(os.tmpdir(), 'zelkor-js-test-'));
    t.after(() => fs.rmSync(directory, { recursive: true, force: true }));
    return directory;
}

// A mock QMX system hub: accepted by discovery whatever its id probe answers.
function hubDocument(serial) {
    return {
        type: 'QMX_SystemHub',
        buildType: 'release',
        firmwareVersion: '1.2.3',
        serialNumber: serial,
        friendlyName: 'Test hub',
        QMX_SystemHub_count: 1,
        QMX_AudioBar_count: 0,
        QMX_MicPod_count: 0,
        state: {},
    };
}

function writeDocument(directory, name, document) {
    const file = path.join(directory, name);
    // Written whole under another name first, so that the monitor never reads half a document.
    fs.writeFileSync(`${file}.part`, JSON.stringify(document));
    fs.renameSync(`${file}.part`, file);
    return file;
}

// Resolves once `condition()` is true; rejects after `timeoutMs`.
async function waitFor(condition, timeoutMs = 15000, what = 'condition') {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
        if (condition()) {
            return;
        }
        if (Date.now() > deadline) {
            throw new Error(`timed out waiting for ${what}`);
        }
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

// A manager watching `directory`; resolves once `count` devices are found, with the manager and
// the devices by type. The manager is cleaned up after the test.
async function watchDevices(t, directory, count) {
    const { WrappedZelkorDeviceManager } = require('../../index.js');
    const manager = new WrappedZelkorDeviceManager();
    manager.on('device-list-change', () => {});
    manager.initialize({ shouldMonitorFile: true });
    t.after(() => manager.cleanUp());
    await manager.addMockDirectory(directory);
    await waitFor(() => manager.getDevices().length >= count, 20000, 'the mock devices');
    const byType = {};
    for (const device of manager.getDevices()) {
        byType[device.getDeviceType()] = device;
    }
    return { manager, byType };
}

module.exports = { tempDirectory, hubDocument, writeDocument, waitFor, watchDevices };
