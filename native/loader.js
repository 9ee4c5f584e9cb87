'use strict';
// Finds and loads an addon's native module. A module built in the package
// folder (build/Release, where the CMake build copies it) comes first, so a
// checkout works as it is; then the prebuilt module for this machine. Where
// neither is there the error says what this machine is and how to build.
// Each package carries its own copy and needs nothing but Node itself.
const fs = require('fs');
const path = require('path');

function libcOf() {
  // glibc's Node reports its version here; musl's does not.
  const header = process.report && typeof process.report.getReport === 'function'
    ? process.report.getReport().header : null;
  return header && header.glibcVersionRuntime ? 'glibc' : 'other';
}

module.exports = function loadAddon(packageDir, name) {
  const platformArch = `${process.platform}-${process.arch}`;
  const candidates = [
    path.join(packageDir, 'build', 'Release', `${name}.node`),
    path.join(packageDir, 'prebuilds', platformArch, `${name}.node`),
  ];
  const found = candidates.find((file) => fs.existsSync(file));
  if (found) return require(found);
  const libc = process.platform === 'linux' ? `, C library ${libcOf()}` : '';
  throw new Error(
    `${name}: no native module for this machine (platform ${process.platform}, architecture ` +
    `${process.arch}${libc}); prebuilt modules are for linux-x64 and linux-arm64 with glibc 2.34 or later. ` +
    `Build it from the repository instead: cmake -S . -B build && cmake --build build --target ${name}, ` +
    `which puts it in ${path.join(packageDir, 'build', 'Release')}.`);
};
