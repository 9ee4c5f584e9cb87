#!/usr/bin/env node
// A scripted desktop notification server for tests, in a process of its own.
//
//   node notification-server.js --address <bus address> [--capabilities a,b,c] [--shell]
//
// It owns org.freedesktop.Notifications on the given bus and answers
// GetCapabilities, GetServerInformation, Notify and CloseNotification. With
// --shell it also owns GNOME Shell's own interface, org.gtk.Notifications,
// and answers AddNotification and RemoveNotification; a click on such a
// notification is an ActivateAction call to the application, as the shell
// makes it.
//
// Standard output, one JSON object a line:
//   {"event":"ready","name":":1.2"}                      name owned, serving
//   {"event":"call","method":"Notify","sender":":1.5","id":1,
//    "args":{"appName","replacesId","appIcon","summary","body","actions","hints","expireTimeout"}}
//   {"event":"call","method":"GetCapabilities","sender":":1.5"}
//   {"event":"call","method":"AddNotification","sender":":1.5","args":{"app","id","notification"}}
//   {"event":"call","method":"RemoveNotification","sender":":1.5","args":{"app","id"}}
//   {"event":"ok","cmd":"<cmd>","tag":<tag>}              a command took effect
//   {"event":"error","message":"..."}                    a command was refused
//
// Standard input, one JSON command a line ("tag" is echoed back in "ok"):
//   {"cmd":"capabilities","value":["actions","body-markup","persistence"]}
//   {"cmd":"ping"}        does nothing: its "ok" follows every record printed before it
//   {"cmd":"information","value":["name","vendor","version","protocol version"]}
//   {"cmd":"delay","method":"GetCapabilities","ms":5000}   0 ms: answer at once
//   {"cmd":"fail","method":"Notify","name":"org.example.Error","message":"..."}
//   {"cmd":"fail","method":"Notify","name":null}           answer normally again
//   {"cmd":"action","id":1,"key":"default"}    ActionInvoked to the poster of id 1
//                                            (also after it was closed, as a late signal)
//   {"cmd":"close","id":1,"reason":2}          NotificationClosed to the poster of id 1
//   {"cmd":"action"|"close", ..., "fromOther":true}   same, sent by another connection
//   {"cmd":"shell","own":false}                 gives up org.gtk.Notifications (true: takes it)
//   {"cmd":"shell", ..., "fromOther":true}      the same by another connection
//   {"cmd":"click","app":"org.example.Notes","id":"n","button":0}
//       a click on what AddNotification posted as (app, id): its button's
//       action (without "button": its default action), called on the bus
//       name app at the id's object path; the bus starts the application
//       when nobody owns the name. "ok" comes with the call's answer.
//   {"cmd":"click", ..., "fromOther":true}      the same call from another connection
//   {"cmd":"click", ..., "thenTake":true}       the caller asks for org.gtk.Notifications right
//                                            after sending the call, without waiting for its answer
//   {"cmd":"click", ..., "thenRelease":true}    the caller gives org.gtk.Notifications up the same way
//       A click's "ok" carries "refused" with the error's name when the
//       application answered the call with an error.
//   {"cmd":"flood","app":"org.example.Notes","count":100,"bytes":4194304}
//       count clicks from another connection, each target an identifier of
//       that many bytes, at most 16 unanswered at a time; "ok" carries
//       "refused", how many were answered with an error
//   {"cmd":"quit"}
// Signals go to the connection that posted the notification only, as real
// servers send them. End of input also ends the server.
'use strict';

const dbus = require('dbus-next');
const readline = require('node:readline');

const { Message, MessageType } = dbus;
const SERVICE = 'org.freedesktop.Notifications';
const PATH = '/org/freedesktop/Notifications';
const IFACE = 'org.freedesktop.Notifications';
const SHELL = 'org.gtk.Notifications';
const SHELL_PATH = '/org/gtk/Notifications';
// As long as the shell waits for an application to start and answer.
const CLICK_TIMEOUT_MS = 25000;

function parseArgs(argv) {
  const options = { address: process.env.DBUS_SESSION_BUS_ADDRESS, capabilities: ['actions', 'body'] };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--address') options.address = argv[++i];
    else if (argv[i] === '--capabilities') options.capabilities = argv[++i].split(',').filter(Boolean);
    else if (argv[i] === '--shell') options.shell = true;
  }
  return options;
}

function out(object) {
  process.stdout.write(JSON.stringify(object) + '\n');
}

function plain(value) {
  if (value instanceof dbus.Variant) return plain(value.value);
  if (typeof value === 'bigint') return Number(value);
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === 'object' && !Buffer.isBuffer(value)) {
    const result = {};
    for (const [k, v] of Object.entries(value)) result[k] = plain(v);
    return result;
  }
  return value;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const state = {
    capabilities: options.capabilities,
    information: ['scripted', 'tests', '1.0', '1.2'],
    delays: {},    // method -> ms
    failures: {},  // method -> {name, message}
    nextId: 1,
    owners: new Map(),  // notification id -> sender that posted it (kept after close)
    shown: new Set(),   // ids still shown, which a Notify may replace
    posted: new Map(),  // app + '\n' + id -> what AddNotification gave, as received
  };

  const bus = dbus.sessionBus({ busAddress: options.address });
  let other = null;  // a second connection, for signals from a stranger
  bus.on('error', (e) => { out({ event: 'error', message: String(e && e.message || e) }); process.exit(1); });

  const reply = (msg, build) => {
    const failure = state.failures[msg.member];
    const send = () => bus.send(failure ? Message.newError(msg, failure.name, failure.message || 'Scripted failure')
                                        : build());
    const delay = state.delays[msg.member] || 0;
    if (delay > 0) setTimeout(send, delay); else send();
  };

  bus.addMethodHandler((msg) => {
    if (msg.path === SHELL_PATH && msg.interface === SHELL) {
      if (msg.member === 'AddNotification') {
        const [app, id, notification] = msg.body;
        out({ event: 'call', method: msg.member, sender: msg.sender, args: { app, id, notification: plain(notification) } });
        if (!state.failures.AddNotification) state.posted.set(`${app}\n${id}`, notification);
        reply(msg, () => Message.newMethodReturn(msg, '', []));
        return true;
      }
      if (msg.member === 'RemoveNotification') {
        const [app, id] = msg.body;
        out({ event: 'call', method: msg.member, sender: msg.sender, args: { app, id } });
        state.posted.delete(`${app}\n${id}`);
        reply(msg, () => Message.newMethodReturn(msg, '', []));
        return true;
      }
      return false;
    }
    if (msg.path !== PATH || (msg.interface && msg.interface !== IFACE)) return false;
    switch (msg.member) {
      case 'GetCapabilities':
        out({ event: 'call', method: msg.member, sender: msg.sender });
        reply(msg, () => Message.newMethodReturn(msg, 'as', [state.capabilities]));
        return true;
      case 'GetServerInformation':
        out({ event: 'call', method: msg.member, sender: msg.sender });
        reply(msg, () => Message.newMethodReturn(msg, 'ssss', state.information));
        return true;
      case 'Notify': {
        const [appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout] = msg.body;
        const failing = Boolean(state.failures.Notify);
        let id = 0;
        if (!failing) {
          id = replacesId && state.shown.has(replacesId) ? replacesId : state.nextId++;
          state.owners.set(id, msg.sender);
          state.shown.add(id);
        }
        out({
          event: 'call', method: 'Notify', sender: msg.sender, id,
          args: { appName, replacesId, appIcon, summary, body, actions, hints: plain(hints), expireTimeout },
        });
        reply(msg, () => Message.newMethodReturn(msg, 'u', [id]));
        return true;
      }
      case 'CloseNotification': {
        const [id] = msg.body;
        out({ event: 'call', method: msg.member, sender: msg.sender, id });
        reply(msg, () => Message.newMethodReturn(msg, '', []));
        if (state.shown.has(id)) closeSignal(id, 3, false);
        return true;
      }
      default:
        return false;
    }
  });

  function signal(member, signature, body, destination, fromOther) {
    const message = new Message({ type: MessageType.SIGNAL, path: PATH, interface: IFACE, member, signature, body, destination });
    (fromOther ? other : bus).send(message);
  }

  function closeSignal(id, reason, fromOther) {
    const destination = state.owners.get(id);
    if (!fromOther) state.shown.delete(id);
    signal('NotificationClosed', 'uu', [id, reason], destination, fromOther);
  }

  // GNOME Shell's call for a click: an application action on the
  // application's bus name, at the id's object path.
  const activateAction = (app, name, parameters) => new Message({
    destination: app, path: '/' + app.replace(/\./g, '/').replace(/-/g, '_'), interface: 'org.freedesktop.Application',
    member: 'ActivateAction', signature: 'sava{sv}', body: [name, parameters, {}],
  });
  // The error's name when the application answered with one.
  const refusal = (e) => {
    if (e instanceof dbus.DBusError) return e.type;
    throw e;
  };

  const rl = readline.createInterface({ input: process.stdin });
  rl.on('line', async (line) => {
    if (!line.trim()) return;
    let command;
    try {
      command = JSON.parse(line);
    } catch (e) {
      out({ event: 'error', message: `not JSON: ${line}` });
      return;
    }
    try {
      if (command.fromOther && !other) {
        other = dbus.sessionBus({ busAddress: options.address });
        await other.requestName('org.example.Stranger', 0);
      }
      switch (command.cmd) {
        case 'ping':
          break;
        case 'capabilities':
          state.capabilities = command.value.slice();
          break;
        case 'information':
          state.information = command.value.slice();
          break;
        case 'delay':
          state.delays[command.method] = command.ms;
          break;
        case 'fail':
          if (command.name) state.failures[command.method] = { name: command.name, message: command.message };
          else delete state.failures[command.method];
          break;
        case 'action': {
          if (!state.owners.has(command.id)) throw new Error(`no notification ${command.id}`);
          signal('ActionInvoked', 'us', [command.id, command.key], state.owners.get(command.id), command.fromOther);
          break;
        }
        case 'close':
          if (!state.owners.has(command.id)) throw new Error(`no notification ${command.id}`);
          closeSignal(command.id, command.reason, command.fromOther);
          break;
        case 'shell': {
          const owner = command.fromOther ? other : bus;
          if (command.own) await owner.requestName(SHELL, dbus.NameFlag.DO_NOT_QUEUE);
          else await owner.releaseName(SHELL);
          break;
        }
        case 'click': {
          const notification = state.posted.get(`${command.app}\n${command.id}`);
          if (!notification) throw new Error(`no notification ${command.id} of ${command.app}`);
          let action = notification['default-action'];
          let target = notification['default-action-target'];
          if (command.button !== undefined) {
            const button = notification.buttons.value[command.button];
            action = button.action;
            target = button.target;
          }
          const name = action.value.replace(/^app\./, '');
          const caller = command.fromOther ? other : bus;
          const call = caller.call(activateAction(command.app, name, target ? [target] : []));
          // Sent on the same connection right behind the call.
          const then = command.thenTake ? caller.requestName(SHELL, dbus.NameFlag.DO_NOT_QUEUE)
            : command.thenRelease ? caller.releaseName(SHELL) : null;
          let timer;
          const timeout = new Promise((resolve, reject) => {
            timer = setTimeout(() => reject(new Error('ActivateAction timed out')), CLICK_TIMEOUT_MS);
          });
          const refused = await Promise.race([call.then(() => null, refusal), timeout])
            .finally(() => clearTimeout(timer));
          await then;
          out({ event: 'ok', cmd: command.cmd, tag: command.tag, refused });
          return;
        }
        case 'flood': {
          if (!other) {
            other = dbus.sessionBus({ busAddress: options.address });
            await other.requestName('org.example.Stranger', 0);
          }
          const big = 'x'.repeat(command.bytes);
          const target = new dbus.Variant('(sss)', [big, 'default', '']);
          let refused = 0;
          let sent = 0;
          const worker = async () => {
            while (sent < command.count) {
              sent++;
              await other.call(activateAction(command.app, 'notification-response', [target]))
                .catch((e) => { if (refusal(e)) refused++; else throw e; });
            }
          };
          await Promise.all(Array.from({ length: 16 }, worker));
          out({ event: 'ok', cmd: command.cmd, tag: command.tag, refused });
          return;
        }
        case 'quit':
          out({ event: 'ok', cmd: 'quit', tag: command.tag });
          process.exit(0);
          break;
        default:
          throw new Error(`unknown command ${command.cmd}`);
      }
      out({ event: 'ok', cmd: command.cmd, tag: command.tag });
    } catch (e) {
      out({ event: 'error', message: e.message, tag: command.tag });
    }
  });
  rl.on('close', () => process.exit(0));

  const result = await bus.requestName(SERVICE, dbus.NameFlag.DO_NOT_QUEUE);
  if (result !== dbus.RequestNameReply.PRIMARY_OWNER) {
    out({ event: 'error', message: `could not own ${SERVICE} (reply ${result})` });
    process.exit(1);
  }
  if (options.shell && await bus.requestName(SHELL, dbus.NameFlag.DO_NOT_QUEUE) !== dbus.RequestNameReply.PRIMARY_OWNER) {
    out({ event: 'error', message: `could not own ${SHELL}` });
    process.exit(1);
  }
  out({ event: 'ready', name: bus.name });
}

main().catch((e) => {
  out({ event: 'error', message: e.message });
  process.exit(1);
});
