'use strict';
// Loads the native module and gives its classes their JavaScript side of event delivery: every
// class is an EventEmitter, and the module reports each event through the object's applyEmit,
// which emits it.

const path = require('path');
const { EventEmitter } = require('events');

const addonPath = process.env.ZELKOR_ADDON_PATH || path.join(__dirname, 'build', 'main', 'zelkor.node');
const native = require(addonPath);

// Called by the module on the JavaScript thread, with `this` undefined.
function applyEmit(object, name, payload) {
    object.emit(name, payload);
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
