/**
 * Why the application is asked to quit.
 * On Linux: SIGTERM and SIGINT are "user"; SIGHUP is "logout".
 */
export type QuitReason = 'user' | 'logout' | 'restart' | 'shutdown' | 'system';

/** What the callback of {@link interceptQuitEvents} is given, once per quit request. */
export interface QuitRequest {
  reason: QuitReason;
  /**
   * The application id of the process that asked: its desktop application id
   * when it runs in a desktop application scope (app-<launcher>-<id>-<n>.scope
   * or app-<launcher>-<id>@<n>.service), else the file name of its
   * executable. null when the request came from the kernel (a terminal's
   * Ctrl-C or hang-up), or when the sender has already exited or cannot be
   * inspected. Ids are not authenticated: any process can run a file of that
   * name.
   */
  sender: string | null;
  /**
   * true when the request was held back: the application does not quit and
   * it is up to JavaScript to act. false when it was passed on to what the
   * signal would have done without this module (a listener installed earlier
   * with process.on, ignoring it, or ending the process; in the last case the
   * process ends before this report reaches JavaScript).
   */
  intercepted: boolean;
}

/**
 * Reports every request to quit the process (SIGTERM, SIGINT, SIGHUP sent to
 * it) to `callback`, on the main JavaScript thread, and holds back requests
 * whose reason is "user" from the listed senders. Matching is exact and
 * case-sensitive; identifiers longer than 255 bytes are cut to 255 bytes.
 * Entries that are not non-empty strings are ignored.
 *
 * Returns true once installed (by this call or an earlier one; later calls
 * change nothing, whatever their arguments), false when installation failed.
 * Throws a TypeError "interceptQuitEvents expects (string[], function)" for
 * wrong arguments before installation.
 *
 * Call it after the host has installed its own process.on listeners for
 * SIGTERM, SIGINT and SIGHUP: a listener added later for one of these
 * signals replaces this module's handler for it, and removing the last
 * listener of such a signal resets it to the default. Requests passed on
 * reach the earlier listeners as before. A throwing callback is ignored and
 * does not stop later reports. The module never keeps the process alive.
 * Load it on the main thread (not in a worker).
 */
export function interceptQuitEvents(
  senders: string[],
  callback: (request: QuitRequest) => void,
): boolean;
