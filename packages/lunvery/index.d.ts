/** The notification permission of the application, as a snapshot. */
export interface LunveryReply {
  /** "unknown" when no answer came, or the answer is outside the names. */
  status: 'notDetermined' | 'denied' | 'authorized' | 'provisional' | 'unknown';
  /** "unknown" when no answer came, or the answer is outside the names. */
  alertStyle: 'none' | 'banner' | 'alert' | 'unknown';
  /**
   * null when the answer came in time; otherwise
   * "timeout waiting for UNUserNotificationCenter" or "<name>: <reason>"
   * of the notification centre's failure.
   */
  error: string | null;
}

/**
 * Asks the notification centre for its settings and waits for the answer,
 * blocking the calling thread for at most 3 seconds. Never throws because of
 * the notification centre; arguments are ignored.
 */
export function getLunvery(...ignored: unknown[]): LunveryReply;
