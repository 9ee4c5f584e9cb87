'use strict';
// Finds and loads an addon's native module. A module built in the package
// folder (build/Release, where the CMake build copies it) comes first, so a
// checkout works as it is; then the prebuilt module for this machine. Where
// neither is there the error says which files it looked for, what this
// machine is and what to do. Each package carries its own copy and needs
// nothing but Node itself.
const fs = require('fs');
const path = require('path');

// The Debian packages of the libraries the modules link, by the name the
// dynamic loader reports missing.
const LIBRARY_PACKAGES = {
  'libsystemd.so.0': 'libsystemd0',
  'libgio-2.0.so.0': 'libglib2.0-0',
  'libgobject-2.0.so.0': 'libglib2.0-0',
  'libglib-2.0.so.0': 'libglib2.0-0',
  'libstdc++.so.6': 'libstdc++6',
  'libgcc_s.so.1': 'libgcc-s1',
};
// The dynamic loader names the library it could not map first, by its path
// when it found a file it could not use.
const MISSING_LIBRARY = /^(?:\S*\/)?(lib[^/:\s]+\.so(?:\.\d+)*): /;
const OLD_GLIBC = /version `GLIBC_([\d.]+)' not found/;

function libcOf() {
  // glibc's Node reports its version here; musl's does not.
  const header = process.report && typeof process.report.getReport === 'function'
    ? process.report.getReport().header : null;
  return header && header.glibcVersionRuntime ? 'glibc' : 'other';
}

// The package's own name from the folder the loader was given, or null. A
// bundler that copied this file into an application's bundle passes the
// bundle's folder, which is not the package.
function packageNameIn(dir) {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8')).name || null;
  } catch {
    return null;
  }
}

// The dynamic loader's complaint, said with what to install.
function loadError(name, file, error) {
  const missing = MISSING_LIBRARY.exec(error.message);
  const glibc = OLD_GLIBC.exec(error.message);
  let advice = null;
  if (missing) {
    const library = missing[1];
    const pkg = LIBRARY_PACKAGES[library];
    advice = pkg
      ? `the library ${library} is missing (Debian package ${pkg}); install it with: sudo apt-get install ${pkg}`
      : `the library ${library} is missing`;
  } else if (glibc) {
    advice = `it needs glibc ${glibc[1]} or later (Debian 12's libc6 has 2.36)`;
  }
  if (advice === null) return error;
  const wrapped = new Error(`${name}: cannot load ${file}: ${advice}`, { cause: error });
  if (error.code) wrapped.code = error.code;
  return wrapped;
}

module.exports = function loadAddon(packageDir, name) {
  const platformArch = `${process.platform}-${process.arch}`;
  const candidates = [
    path.join(packageDir, 'build', 'Release', `${name}.node`),
    path.join(packageDir, 'prebuilds', platformArch, `${name}.node`),
  ];
  const found = candidates.find((file) => fs.existsSync(file));
  if (found) {
    try {
      return require(found);
    } catch (error) {
      throw loadError(name, found, error);
    }
  }
  const searched = `looked for ${candidates.join(' and ')}`;
  if (packageNameIn(packageDir) !== name) {
    throw new Error(
      `${name}: no native module: ${searched}, but ${packageDir} is not the ${name} package. ` +
      `An application bundle (esbuild, webpack, rollup) cannot hold a native module: mark ${name} ` +
      `as external when bundling (esbuild --external:${name}, webpack externals) and ship ` +
      `node_modules/${name} beside the bundle.`);
  }
  const libc = process.platform === 'linux' ? `, C library ${libcOf()}` : '';
  throw new Error(
    `${name}: no native module for this machine (platform ${process.platform}, architecture ` +
    `${process.arch}${libc}): ${searched}. ` +
    `Prebuilt modules are for linux-x64 and linux-arm64 with glibc 2.34 or later. ` +
    `On another machine, build the module from the project's source tree (cmake -S . -B build && ` +
    `cmake --build build --target ${name}) and copy the ${name}.node it makes to ` +
    `${path.join(packageDir, 'build', 'Release')}.`);
};
