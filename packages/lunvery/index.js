'use strict';
// The export named where Node's detection of CommonJS exports finds it, so
// that ES modules can import it by name.
const addon = require('./loader.js')(__dirname, 'lunvery');

exports.getLunvery = addon.getLunvery;
