'use strict';
// Event delivery benchmark: events per second that reach JavaScript when a native thread
// publishes bursts to one and to three subscribed objects, and the memory the unbounded queue
// takes while the JavaScript thread is busy. Run after a build:
//   node bench/delivery.js [path to zelkor_bench.node]

const path = require('path');
const { EventEmitter } = require('events');

const modulePath = process.argv[2] || path.join(__dirname, '..', 'build', 'main', 'zelkor_bench.node');
const { Source, Receiver } = require(modulePath);

for (const Class of [Source, Receiver]) {
    Object.setPrototypeOf(Class.prototype, EventEmitter.prototype);
}
Receiver.prototype.applyEmit = function applyEmit(object, name, payload) {
    object.emit(name, payload);
};

// Objects of the run in progress, kept reachable until their events are in.
let live = [];

function deliver(receiverCount, total, burst, pauseMicros) {
    return new Promise((resolve) => {
        const source = new Source();
        const receivers = [];
        live = [source, receivers];
        let delivered = 0;
        const expected = total * receiverCount;
        const started = process.hrtime.bigint();
        for (let i = 0; i < receiverCount; i += 1) {
            const receiver = new Receiver(source);
            receiver.on('status', () => {
                delivered += 1;
                if (delivered === expected) {
                    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
                    source.join();
                    receivers.forEach((r) => r.close());
                    resolve({ receiverCount, total, burst, seconds, perSecond: expected / seconds });
                }
            });
            receivers.push(receiver);
        }
        source.publish(total, burst, pauseMicros);
    });
}

function busy(milliseconds) {
    const end = Date.now() + milliseconds;
    while (Date.now() < end) {
        // The JavaScript thread does not run the event loop: items pile up in the queue.
    }
}

function memoryWhileBusy(total) {
    return new Promise((resolve) => {
        global.gc?.();
        const source = new Source();
        const receiver = new Receiver(source);
        live = [source, receiver];
        let delivered = 0;
        const before = process.memoryUsage().rss;
        receiver.on('status', () => {
            delivered += 1;
            if (delivered === total) {
                source.join();
                receiver.close();
                setImmediate(() => {
                    global.gc?.();
                    const after = process.memoryUsage().rss;
                    resolve({ total, before, peak, after });
                });
            }
        });
        source.publish(total, 1000, 0);
        let peak = before;
        // Stay busy until the native thread has queued everything.
        source.join();
        busy(10);
        peak = Math.max(peak, process.memoryUsage().rss);
    });
}

const mib = (bytes) => (bytes / (1024 * 1024)).toFixed(1);

(async () => {
    for (const receivers of [1, 3]) {
        for (const [total, burst, pause] of [[200000, 100, 0], [200000, 1000, 200]]) {
            const r = await deliver(receivers, total, burst, pause);
            console.log(`${r.receiverCount} object(s), ${r.total} events in bursts of ${r.burst}` +
                ` (pause ${pause} us): ${r.seconds.toFixed(3)} s, ` +
                `${Math.round(r.perSecond).toLocaleString('en-US')} deliveries/s`);
        }
    }
    const m = await memoryWhileBusy(1000000);
    console.log(`1000000 events queued while JavaScript was busy: RSS ${mib(m.before)} MiB before, ` +
        `${mib(m.peak)} MiB with the queue full (${(((m.peak - m.before) / m.total)).toFixed(0)} bytes/event), ` +
        `${mib(m.after)} MiB after delivery`);
})();
