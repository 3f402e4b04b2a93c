'use strict';
// Opens a mock-server session in a process of its own, so that the module's texts on standard
// output can be read, and reports how the JavaScript thread fared while the session was opened:
// one last line "RESULT " followed by JSON {value, returnedMs, settledMs, longestGapMs, devices}.
// The session ({address, port, session}) is the first argument, as JSON; with the second argument
// "clean-up-at-once", cleanUp follows the call at once.

const path = require('path');
const { performance } = require('perf_hooks');

const root = path.join(__dirname, '..', '..', '..');
const { WrappedZelkorDeviceManager: Manager } = require(path.join(root, 'index.js'));

const session = JSON.parse(process.argv[2]);
const manager = new Manager();
manager.on('device-list-change', () => {});
manager.initialize({});

// The longest time between two turns of the event loop, measured by a 10 ms interval.
let last = performance.now();
let longest = 0;
const probe = setInterval(() => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
}, 10);

const started = performance.now();
const promise = manager.addMockServerSession(session);
const returnedMs = performance.now() - started;
const cleanUpAtOnce = process.argv[3] === 'clean-up-at-once';
if (cleanUpAtOnce) {
    manager.cleanUp();
}
promise.then((value) => {
    const settledMs = performance.now() - started;
    clearInterval(probe);
    longest = Math.max(longest, performance.now() - last);
    const devices = manager.getDevices().length;
    if (!cleanUpAtOnce) {
        manager.cleanUp();
    }
    console.log(`RESULT ${JSON.stringify({ value, returnedMs, settledMs, longestGapMs: longest, devices })}`);
});
