'use strict';
// The native module is built by CMake and copied next to this file.
module.exports = require('./build/Release/lunvery.node');
