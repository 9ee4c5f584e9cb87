'use strict';
// Shared pieces of the addon's suites: the test bed, a response recorder and
// a way to find the Notify call that a post produced.
const path = require('node:path');
const testbed = require('../testbed/testbed.js');
const loadPindrel = require('./addon');

// Every handler call, in order, with a way to wait for the next ones.
function responseRecorder() {
  const seen = [];
  let waiters = [];
  const handler = (...args) => {
    seen.push(args);
    const ready = waiters;
    waiters = [];
    for (const wake of ready) wake();
  };
  async function next(timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (seen.length === 0) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error('no response reached the handler');
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        waiters.push(() => { clearTimeout(timer); resolve(); });
      });
    }
    return seen.shift();
  }
  return { handler, seen, next };
}

// Posts and returns the Notify call the server received for it.
async function postAndRecord(pindrel, server, options) {
  const before = server.calls.length;
  assert(await pindrel.showNotification(options) === true, 'showNotification resolved to true');
  return server.waitForCall((c) => c.method === 'Notify' && server.calls.indexOf(c) >= before);
}

function assert(condition, what) {
  if (!condition) throw new Error(`expected: ${what}`);
}

// Everything the addon's connection received before this resolves has been
// handled: the layer serves its bus messages in order.
async function settleLayer(pindrel) {
  await pindrel.getAuthorizationStatus();
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// D-Bus actions come in key/label pairs.
const actionKeys = (call) => call.args.actions.filter((_, i) => i % 2 === 0);
const actionLabel = (call, key) => call.args.actions[call.args.actions.indexOf(key) + 1];

module.exports = {
  testbed, loadPindrel, responseRecorder, postAndRecord, settleLayer, sleep, actionKeys, actionLabel,
  addonPath: process.env.PINDREL_ADDON ? path.resolve(process.env.PINDREL_ADDON) : path.join(__dirname, '../../packages/pindrel'),
};
