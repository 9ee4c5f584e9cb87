'use strict';
// The export named where Node's detection of CommonJS exports finds it, so
// that ES modules can import it by name. The module's own property stays
// read-only and hidden; this object is the package's.
const addon = require('./loader.js')(__dirname, 'corvatch');

exports.interceptQuitEvents = addon.interceptQuitEvents;
