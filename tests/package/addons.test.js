'use strict';
// The addons' package files from the source tree (index.js and the shared
// loader.js) in package folders laid out as a tarball installs them, with
// the modules of this build as their prebuilt ones.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const NATIVE = path.join(__dirname, '..', '..', 'native');
const ADDONS = {
  pindrel: { dir: 'Pindrel', module: process.env.PINDREL_ADDON },
  corvatch: { dir: 'Corvatch', module: process.env.CORVATCH_ADDON },
  lunvery: { dir: 'Lunvery', module: process.env.LUNVERY_ADDON },
};
const HERE = `${process.platform}-${process.arch}`;
const ELSEWHERE = process.arch === 'arm64' ? 'linux-x64' : 'linux-arm64';

// A package folder holding the addon's module for each of `machines`;
// null: a package folder of the source tree (no version, no prebuilds).
function packageFolder(t, name, machines) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `${name}-package-`));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const source = path.join(NATIVE, ADDONS[name].dir);
  fs.copyFileSync(path.join(source, 'index.js'), path.join(dir, 'index.js'));
  fs.copyFileSync(path.join(NATIVE, 'loader.js'), path.join(dir, 'loader.js'));
  const manifest = JSON.parse(fs.readFileSync(path.join(source, 'package.json'), 'utf8'));
  if (machines) manifest.version = '1.2.3';  // as the packaging stamps it
  fs.writeFileSync(path.join(dir, 'package.json'), JSON.stringify(manifest));
  if (machines) fs.mkdirSync(path.join(dir, 'prebuilds'));
  for (const machine of machines || []) {
    fs.mkdirSync(path.join(dir, 'prebuilds', machine));
    fs.copyFileSync(ADDONS[name].module, path.join(dir, 'prebuilds', machine, `${name}.node`));
  }
  return dir;
}

test("every exported function carries its export's name; the module's own properties stay as they are", (t) => {
  for (const name of Object.keys(ADDONS)) {
    const exported = require(packageFolder(t, name, [HERE]));
    for (const [key, fn] of Object.entries(exported)) {
      assert.equal(typeof fn, 'function', `${name}.${key}`);
      assert.equal(fn.name, key, `${name}.${key}`);
    }
  }
  // The module itself: hidden, read-only methods.
  for (const name of ['pindrel', 'corvatch']) {
    const own = require(ADDONS[name].module);
    assert.deepEqual(Object.keys(own), [], name);
    for (const key of Object.getOwnPropertyNames(own)) {
      const { writable, enumerable, configurable } = Object.getOwnPropertyDescriptor(own, key);
      assert.deepEqual({ writable, enumerable, configurable }, { writable: false, enumerable: false, configurable: false },
        `${name}.${key}`);
    }
  }
});

test("no module for this machine: the loader's advice fits who has the package", async (t) => {
  const cases = [
    {
      name: 'a package made for another processor only',
      machines: [ELSEWHERE],
      advice: (name) => `The package carries prebuilt modules for ${ELSEWHERE} only (with glibc 2.34 or later), ` +
        `so it cannot be used on this machine; it needs a package made for ${HERE}.`,
    },
    {
      name: 'a package whose modules are gone',
      machines: [],
      advice: () => 'The package holds no prebuilt module at all: install it again from its tarball or .deb.',
    },
    {
      name: 'a package folder of the source tree, not yet built',
      machines: null,
      advice: (name, dir) => `Build it: cmake -S . -B build && cmake --build build --target ${name} ` +
        `(the build puts it in ${path.join(dir, 'build', 'Release')}).`,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const dir = packageFolder(t, 'lunvery', c.machines);
      const error = (() => { try { require(dir); } catch (e) { return e; } return null; })();
      assert.ok(error instanceof Error, 'the package loaded');
      const looked = `looked for ${path.join(dir, 'build', 'Release', 'lunvery.node')} and ` +
        `${path.join(dir, 'prebuilds', HERE, 'lunvery.node')}`;
      assert.ok(error.message.startsWith(`lunvery: no native module for this machine (platform ${process.platform}, ` +
        `architecture ${process.arch}`), error.message);
      assert.ok(error.message.endsWith(`: ${looked}. ${c.advice('lunvery', dir)}`), error.message);
    });
  }
});
