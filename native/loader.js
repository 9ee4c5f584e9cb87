'use strict';
// Finds and loads an addon's native module. A module built in the package
// folder (build/Release, where the CMake build copies it) comes first, so a
// checkout works as it is; then the prebuilt module for this machine. Where
// neither is there the error says which files it looked for, what this
// machine is and what to do. One file serves the three addons: their folders
// in the source tree link to it, and the packaging copies it into each
// tarball and .deb, so an installed package needs nothing but Node itself.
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

// The package.json of the folder the loader was given, or null. A bundler
// that copied this file into an application's bundle passes the bundle's
// folder, which is not the package. The packaging stamps a version into
// each package it makes; the package folders of the source tree have none.
function manifestIn(dir) {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
  } catch {
    return null;
  }
}

// The platform-arch folders under prebuilds/ that hold the module.
function prebuiltFor(packageDir, name) {
  let folders;
  try {
    folders = fs.readdirSync(path.join(packageDir, 'prebuilds'));
  } catch {
    return [];
  }
  return folders.filter((dir) => fs.existsSync(path.join(packageDir, 'prebuilds', dir, `${name}.node`))).sort();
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
  const manifest = manifestIn(packageDir);
  if (manifest === null || manifest.name !== name) {
    throw new Error(
      `${name}: no native module: ${searched}, but ${packageDir} is not the ${name} package. ` +
      `An application bundle (esbuild, webpack, rollup) cannot hold a native module: mark ${name} ` +
      `as external when bundling (esbuild --external:${name}, webpack externals) and ship ` +
      `node_modules/${name} beside the bundle.`);
  }
  const libc = process.platform === 'linux' ? `, C library ${libcOf()}` : '';
  const carried = prebuiltFor(packageDir, name);
  let advice;
  if (manifest.version === undefined) {
    // A package folder of the source tree, not yet built.
    advice = `Build it: cmake -S . -B build && cmake --build build --target ${name} ` +
      `(the build puts it in ${path.join(packageDir, 'build', 'Release')}).`;
  } else if (carried.length === 0) {
    advice = 'The package holds no prebuilt module at all: install it again from its tarball or .deb.';
  } else {
    // An installed package: the one who has it cannot build a module.
    advice = `The package carries prebuilt modules for ${carried.join(' and ')} only (with glibc 2.34 or ` +
      `later), so it cannot be used on this machine; it needs a package made for ${platformArch}.`;
  }
  throw new Error(
    `${name}: no native module for this machine (platform ${process.platform}, architecture ` +
    `${process.arch}${libc}): ${searched}. ${advice}`);
};
