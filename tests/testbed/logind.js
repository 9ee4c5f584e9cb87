#!/usr/bin/env node
// A scripted login manager (org.freedesktop.login1) on a private bus, for
// the quit reasons that only a shutting-down or logging-out system gives.
//
//   node logind.js <bus address> '<JSON state>'
//
// State: { preparing: true|false,         Manager.PreparingForShutdown
//          type: "poweroff"|"reboot"|..., Manager.ScheduledShutdown's type
//          state: "active"|"closing",     Session.State of every session
//          silent: true }                 never answer anything
// Prints {"event":"ready"} once the name is owned, then one line per call:
// {"event":"call","member":"Get","args":[...]}.
'use strict';

const dbus = require('dbus-next');

const { Message, Variant } = dbus;
const NAME = 'org.freedesktop.login1';
const MANAGER_PATH = '/org/freedesktop/login1';
const MANAGER = 'org.freedesktop.login1.Manager';
const SESSION = 'org.freedesktop.login1.Session';
const SESSION_PATH = '/org/freedesktop/login1/session/c1';
const PROPERTIES = 'org.freedesktop.DBus.Properties';

const out = (value) => process.stdout.write(JSON.stringify(value) + '\n');

async function main() {
  const [address, stateText] = process.argv.slice(2);
  const state = JSON.parse(stateText || '{}');
  const bus = dbus.sessionBus({ busAddress: address });
  bus.on('error', (e) => { out({ event: 'error', message: String(e && e.message) }); process.exit(1); });

  const property = (path, iface, name) => {
    if (path === MANAGER_PATH && iface === MANAGER && name === 'PreparingForShutdown') {
      return new Variant('b', Boolean(state.preparing));
    }
    if (path === MANAGER_PATH && iface === MANAGER && name === 'ScheduledShutdown') {
      return new Variant('(st)', [state.type || '', BigInt(0)]);
    }
    if (path === SESSION_PATH && iface === SESSION && name === 'State') {
      return new Variant('s', state.state || 'active');
    }
    return null;
  };

  bus.addMethodHandler((msg) => {
    if (msg.destination !== NAME && !String(msg.destination).startsWith(':')) return false;
    out({ event: 'call', member: msg.member, path: msg.path, args: msg.body });
    if (state.silent) return true;
    if (msg.interface === PROPERTIES && msg.member === 'Get') {
      const value = property(msg.path, msg.body[0], msg.body[1]);
      bus.send(value
        ? Message.newMethodReturn(msg, 'v', [value])
        : Message.newError(msg, 'org.freedesktop.DBus.Error.UnknownProperty', 'no such property'));
      return true;
    }
    if (msg.path === MANAGER_PATH && msg.interface === MANAGER && msg.member === 'GetSessionByPID') {
      bus.send(Message.newMethodReturn(msg, 'o', [SESSION_PATH]));
      return true;
    }
    bus.send(Message.newError(msg, 'org.freedesktop.DBus.Error.UnknownMethod', 'not scripted'));
    return true;
  });

  const reply = await bus.requestName(NAME, 0);
  if (reply !== dbus.RequestNameReply.PRIMARY_OWNER) throw new Error(`could not own ${NAME}`);
  out({ event: 'ready' });
  process.stdin.on('data', () => {});
  process.stdin.on('end', () => process.exit(0));
}

main().catch((e) => { out({ event: 'error', message: String(e && e.message) }); process.exit(1); });
