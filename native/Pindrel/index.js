'use strict';
// Each export named where Node's detection of CommonJS exports finds it, so
// that ES modules can import the functions by name. The module's own
// properties stay read-only and hidden; this object is the package's.
const addon = require('./loader.js')(__dirname, 'pindrel');

exports.getAuthorizationStatus = addon.getAuthorizationStatus;
exports.requestAuthorization = addon.requestAuthorization;
exports.showNotification = addon.showNotification;
exports.setResponseHandler = addon.setResponseHandler;
