'use strict';
// The main job: load the module, start discovery on the bundled mock devices, list them and read
// properties. The JavaScript bindings are not built yet, so there is nothing to run.
console.log('The JavaScript bindings of this module are not built yet: nothing to start.');
