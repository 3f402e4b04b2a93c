'use strict';
// Loads the native module and gives its classes their JavaScript side of event delivery: every
// class is an EventEmitter, and the module reports each event through the object's applyEmit,
// which emits it.

const path = require('path');
const { EventEmitter } = require('events');

const addonPath = process.env.ZELKOR_ADDON_PATH || path.join(__dirname, 'build', 'main', 'zelkor.node');
const native = require(addonPath);

// Called by the module on the JavaScript thread, with `this` undefined. The module drops whatever
// applyEmit throws, so that a failing listener spoils no later event; a listener's error is
// therefore rethrown here on its own, as Node does for errors thrown in its own event callbacks:
// 'uncaughtException' sees it and, without a handler, the process ends with it.
function applyEmit(object, name, payload) {
    try {
        object.emit(name, payload);
    } catch (error) {
        process.nextTick(() => {
            throw error;
        });
    }
}

for (const Class of Object.values(native)) {
    Object.setPrototypeOf(Class.prototype, EventEmitter.prototype);
    Object.defineProperty(Class.prototype, 'applyEmit', {
        value: applyEmit,
        writable: true,
        configurable: true,
    });
}

module.exports = native;
