'use strict';
// The desktop notification servers Debian ships, as a new user gets them,
// and what a real pointer does on their popups. Every figure here was
// measured on the server itself and is asserted by servers.test.js; the
// compatibility table in docs/servers.md is this table in words.
//
// Per server:
//   binary, args, windowClass   how to start it and how to find its popups
//                               (a desktop: its steps start it)
//   capabilities                what GetCapabilities answers (sorted)
//   clicks                      pointer clicks on a posted notification:
//     at: [x, y] in the popup window; a negative value counts from the
//         right or bottom edge, so wider text does not move the target
//     button: pointer button (1 left, 2 middle)
//     response: what pindrel's handler receives, null for nothing
//   closeControl                where the close control is, for a server that
//                               keeps a notification shown after its action ran
//   expires                     whether an untouched notification goes away
//                               by itself (it then must give no response)
//   history                     a way to read back what the server showed
//   singleWindow                all notifications share one window that
//                               grows with each (the popup count is its height)
//   wayland                     a Wayland server: it runs in sway, whose X11
//                               backend puts its output and pointer on the
//                               virtual display; its popups are no X windows,
//                               so they are counted by the server's own list
//                               and placed where its defaults put them (popup)
//   windowType                  an X window type that tells the popups apart
//                               from the server's other windows of its class
//   desktop                     a whole desktop shell: see below
//
// A desktop is started as a sequence of programs (desktop.steps), each once
// the one before owns its bus name; the last owns the notification name. It
// gets a private system bus as well, and runs as nobody when asNobody is set
// and the suite runs as root. seen: files made in XDG_DATA_HOME first, so
// that first-run notices do not come ahead of ours. A desktop that does not
// start is started once more before the test fails. shellBanners: its popups
// are no X windows; the shell's own Eval interface says where they are.
//   settings                    where the desktop keeps its per-application
//                               notification settings (gsettings, plasmanotifyrc)
//   launchedBy                  how an application it starts is told its entry:
//                               GLib's launcher variables (gio), or only its
//                               systemd unit, which needs a user manager (unit)
//   hover                       (in clicks) the pointer rests on the popup
//                               first: the server shows its buttons only then
//   echoes                      the server sends each action and close twice,
//                               from two names on the bus
//   refusesRepeatMs             the server refuses a notification equal to the
//                               one it accepted less than this long before
//   keepsPerApp                 the most notifications of one application the
//                               desktop keeps; a further one closes the oldest
//                               (as expired)
//   leavesOnInput               an untouched notification stays while there is
//                               no input, and moves to the desktop's list
//                               when the pointer moves
//   startsForClick              (in desktop) a click on a notification whose
//                               host has exited starts the application again
//                               from its D-Bus service file and hands it the
//                               click (the desktop's own interface)

const SERVERS = {
  dunst: {
    binary: '/usr/bin/dunst',
    args: [],
    windowClass: 'Dunst',
    capabilities: ['actions', 'body', 'body-hyperlinks', 'body-markup', 'icon-static', 'private-synchronous',
      'synchronous', 'x-canonical-private-synchronous', 'x-dunst-stack-tag'],
    // No buttons and no close control: the left button closes, the middle
    // button runs the notification's default action.
    clicks: [
      { what: 'body', at: [40, 20], button: 1, response: 'dismiss' },
      { what: 'body, middle button', at: [40, 20], button: 2, response: 'default' },
    ],
    expires: true,
    history: 'dunstctl',
  },
  'xfce4-notifyd': {
    binary: '/usr/lib/x86_64-linux-gnu/xfce4/notifyd/xfce4-notifyd',
    args: [],
    windowClass: 'xfce4-notifyd',
    capabilities: ['action-icons', 'actions', 'body', 'body-hyperlinks', 'body-markup', 'icon-static',
      'x-canonical-private-icon-only'],
    // Every action is a button, the default one ("Open") included; a click
    // elsewhere closes the popup. There is no close control.
    clicks: [
      { what: 'body', at: [80, 37], button: 1, response: 'dismiss' },
      { what: 'button "Open"', at: [55, -31], button: 1, response: 'default' },
      { what: 'button "Open log"', at: [-50, -31], button: 1, response: 'action' },
    ],
    expires: true,
  },
  'notification-daemon': {
    binary: '/usr/lib/notification-daemon/notification-daemon',
    args: [],
    windowClass: '^notification-daemon$',
    capabilities: ['action-icons', 'actions', 'body', 'body-hyperlinks', 'body-markup', 'icon-static',
      'persistence', 'sound'],
    clicks: [
      { what: 'body', at: [140, 54], button: 1, response: 'default' },
      { what: 'button "Open log"', at: [-92, -39], button: 1, response: 'action' },
      { what: 'close control', at: [-25, 29], button: 1, response: 'dismiss' },
    ],
    expires: true,
  },
  'mate-notification-daemon': {
    binary: '/usr/lib/mate-notification-daemon/mate-notification-daemon',
    args: [],
    windowClass: 'mate-notification-daemon',
    capabilities: ['action-icons', 'actions', 'body', 'body-hyperlinks', 'body-markup', 'icon-static', 'sound'],
    clicks: [
      { what: 'body', at: [110, 58], button: 1, response: 'default' },
      { what: 'button "Open log"', at: [-75, -27], button: 1, response: 'action' },
      // The server reports its close control as an expiry (reason 1); the
      // centre tells the two apart by time (its expiry comes after 7 s).
      { what: 'close control', at: [-32, 27], button: 1, response: 'dismiss' },
    ],
    expires: true,
  },
  'lxqt-notificationd': {
    binary: '/usr/bin/lxqt-notificationd',
    args: [],
    windowClass: 'lxqt-notificationd',
    capabilities: ['actions', 'body', 'body-hyperlinks', 'body-images', 'body-markup', 'persistence'],
    // Every action is a button, "Open" included. A click runs the action
    // but leaves the notification shown; its close control then closes it
    // without a further response.
    clicks: [
      { what: 'body', at: [90, 70], button: 1, response: 'default' },
      { what: 'button "Open"', at: [90, -39], button: 1, response: 'default' },
      { what: 'button "Open log"', at: [-103, -39], button: 1, response: 'action' },
      { what: 'close control', at: [-23, 30], button: 1, response: 'dismiss' },
    ],
    closeControl: [-23, 30],
    expires: true,
    singleWindow: true,
  },
  mako: {
    binary: '/usr/bin/mako',
    args: [],
    wayland: { compositor: '/usr/bin/sway', list: '/usr/bin/makoctl' },
    // Its defaults: top right, 10 pixels from the edges, 300 wide.
    popup: { x: 330, y: 10, width: 300, height: 48 },
    capabilities: ['actions', 'body', 'body-markup', 'icon-static', 'x-canonical-private-synchronous',
      'x-dunst-stack-tag'],
    // No buttons and no close control: the left button runs the default
    // action, the right one dismisses.
    clicks: [
      { what: 'body', at: [70, 20], button: 1, response: 'default' },
      { what: 'body, right button', at: [70, 20], button: 3, response: 'dismiss' },
    ],
    // No timeout unless the sender asks for one.
    expires: false,
  },
  'gnome-shell': {
    binary: '/usr/bin/gnome-shell',
    desktop: {
      asNobody: true, // as root, a notice about the privileged user comes first
      seen: ['gnome-shell/lock-warning-shown'],
      steps: [
        // Its X11 mode on the suite's display; the unsafe mode opens Eval.
        { program: '/usr/bin/gnome-shell', args: ['--x11', '--replace', '--unsafe-mode'], owns: 'org.gnome.Shell' },
        // The notification name is owned by a helper the bus would activate.
        { program: '/usr/bin/gjs', args: ['/usr/share/gnome-shell/org.gnome.Shell.Notifications'],
          owns: 'org.freedesktop.Notifications' },
      ],
      shellBanners: true,
      settings: 'gsettings',
      launchedBy: 'gio',
      startsForClick: true,
    },
    capabilities: ['actions', 'body', 'body-markup', 'icon-static', 'persistence', 'sound'],
    // One banner at the top, 499 wide; the action button and the close
    // control appear below and beside the text while the pointer is on it.
    // "Open" is no button.
    clicks: [
      { what: 'body', at: [150, 40], button: 1, response: 'default' },
      { what: 'button "Open log"', at: [249, -20], button: 1, hover: true, response: 'action' },
      { what: 'close control', at: [-24, 22], button: 1, hover: true, response: 'dismiss' },
    ],
    echoes: true,
    expires: false,
    leavesOnInput: true,
    keepsPerApp: 3,
    history: 'shell',
  },
  plasmashell: {
    binary: '/usr/bin/plasmashell',
    windowClass: '^plasmashell$',
    windowType: '_NET_WM_WINDOW_TYPE_NOTIFICATION', // the panel and the desktop share the class
    desktop: {
      steps: [
        { program: '/usr/lib/x86_64-linux-gnu/libexec/kactivitymanagerd', owns: 'org.kde.ActivityManager' },
        { program: '/usr/bin/plasmashell', args: ['--no-respawn'], owns: 'org.freedesktop.Notifications' },
      ],
      settings: 'plasmanotifyrc',
      launchedBy: 'unit',
    },
    capabilities: ['actions', 'body', 'body-hyperlinks', 'body-images', 'body-markup', 'icon-static', 'inhibitions',
      'inline-reply', 'persistence', 'x-kde-display-appname', 'x-kde-origin-name', 'x-kde-urls'],
    // Bottom right above the panel, 336 wide: the close control in the
    // heading, the action button bottom right. "Open" is no button.
    clicks: [
      { what: 'body', at: [100, 45], button: 1, response: 'default' },
      { what: 'button "Open log"', at: [-42, -20], button: 1, response: 'action' },
      { what: 'close control', at: [-15, 15], button: 1, response: 'dismiss' },
    ],
    refusesRepeatMs: 1000,
    expires: true,
  },
};

module.exports = { SERVERS };
