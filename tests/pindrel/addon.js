'use strict';
// Loads the built addon: the path CTest passes, else the package folder.
const path = require('node:path');

module.exports = function loadPindrel() {
  const file = process.env.PINDREL_ADDON;
  return require(file ? path.resolve(file) : path.join(__dirname, '../../packages/pindrel'));
};
