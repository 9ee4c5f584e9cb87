'use strict';
// Each export named where Node's detection of CommonJS exports finds it, so
// that ES modules can import the functions by name. The module's own
// properties stay read-only and hidden; this object is the package's.
// A method put on the exports object by the module has an empty name;
// each gets its own here, for stack traces and inspection.
const addon = require('./loader.js')(__dirname, 'pindrel');

for (const name of ['getAuthorizationStatus', 'requestAuthorization', 'showNotification', 'setResponseHandler']) {
  Object.defineProperty(addon[name], 'name', { value: name });
}
exports.getAuthorizationStatus = addon.getAuthorizationStatus;
exports.requestAuthorization = addon.requestAuthorization;
exports.showNotification = addon.showNotification;
exports.setResponseHandler = addon.setResponseHandler;
