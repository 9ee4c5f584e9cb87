'use strict';
module.exports = require('./loader.js')(__dirname, 'corvatch');
