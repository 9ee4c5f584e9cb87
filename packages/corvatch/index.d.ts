/**
 * Why the application is asked to quit. On Linux:
 * - SIGTERM and SIGINT are "user", SIGHUP is "logout";
 * - except a SIGTERM or SIGINT from a service manager (process 1 of this
 *   process's pid namespace, or a user's own manager, whose cgroup ends in
 *   user@<uid>.service/init.scope), which is how a systemd desktop ends
 *   applications at logout, reboot and power-off. Its reason comes from
 *   systemd-logind on the system bus, asked for at most about 100 ms:
 *   "shutdown" while it prepares a power-off, "restart" while it prepares a
 *   reboot, "logout" when this process's session is closing, "system"
 *   otherwise or when it cannot be asked. Such a quit is never held back.
 */
export type QuitReason = 'user' | 'logout' | 'restart' | 'shutdown' | 'system';

/** What the callback of {@link interceptQuitEvents} is given, once per quit request. */
export interface QuitRequest {
  reason: QuitReason;
  /**
   * The application id of the process that asked: its desktop application id
   * when it runs in a desktop application scope (app-<launcher>-<id>-<n>.scope
   * or app-<launcher>-<id>@<n>.service), else the file name of its
   * executable. It is read when the signal arrives, so a sender that exits
   * right after sending is still known. null when the request came from the
   * kernel (a terminal's Ctrl-C or hang-up), when the sender was already
   * gone when the signal was handled (one that has exited but is not yet
   * reaped is still known by its desktop application id, not by its
   * executable), or when it cannot be inspected. Ids are not authenticated:
   * any process can run a file of that name.
   */
  sender: string | null;
  /**
   * true when the request was held back: the application does not quit, no
   * process.on listener sees it, and it is up to JavaScript to act. false
   * when it was passed on: to the process.on listeners for that signal that
   * the host has at that moment, or, when it has none, to what the signal
   * does without listeners (ending the process). Either way the callback
   * has returned before the request is held or passed on. With no listener,
   * a request that is passed on ends the process within a second even when
   * the main thread is busy, reported first if the main thread gets there
   * in time.
   */
  intercepted: boolean;
}

/**
 * Reports every request to quit the process (SIGTERM, SIGINT, SIGHUP sent to
 * it) to `callback`, on the main JavaScript thread, and holds back requests
 * whose reason is "user" from the listed senders. Matching is exact and
 * case-sensitive; identifiers longer than 255 bytes are cut to 255 bytes.
 * Entries that are not non-empty strings, or whose getter throws, are
 * skipped.
 *
 * Returns true once installed (by this call or an earlier one; later calls
 * change nothing, whatever their arguments), false when installation failed.
 * A worker thread cannot install it (quit requests are dispatched on the
 * main thread): there it returns false unless the main thread has installed
 * it already. Throws a TypeError
 * "interceptQuitEvents expects (string[], function)" for wrong arguments
 * before installation.
 *
 * Interception holds whatever process.on('SIGTERM' | 'SIGINT' | 'SIGHUP')
 * listeners the host adds or removes, before or after this call: removing
 * the last one does not reset the signal to its default, and adding one does
 * not replace this module's handler. A throwing callback is ignored and does
 * not stop later reports. The module never keeps the process alive, and
 * a listed quit never reaches the host's listeners.
 */
export function interceptQuitEvents(
  senders: string[],
  callback: (request: QuitRequest) => void,
): boolean;
