'use strict';
module.exports = require('./build/Release/corvatch.node');
