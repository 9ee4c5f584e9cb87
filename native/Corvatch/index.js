'use strict';
// The export named where Node's detection of CommonJS exports finds it, so
// that ES modules can import it by name. The module's own property stays
// read-only and hidden; this object is the package's.
// A method put on the exports object by the module has an empty name; it
// gets its own here, for stack traces and inspection.
const addon = require('./loader.js')(__dirname, 'corvatch');

Object.defineProperty(addon.interceptQuitEvents, 'name', { value: 'interceptQuitEvents' });
exports.interceptQuitEvents = addon.interceptQuitEvents;
