/** The user's permission for notifications, as the notification service reports it. */
export type AuthorizationStatus =
  | 'not-determined'
  | 'denied'
  | 'authorized'
  | 'provisional'
  | 'unknown';

/** How the user responded to a notification. */
export type ResponseAction = 'default' | 'dismiss' | 'action' | 'unknown';

export interface NotificationOptions {
  /** Required, non-empty. Comes back with the user's response; posting an id again replaces that notification. */
  id: string;
  /** Defaults to the empty string. */
  title?: string;
  /** Plain text; defaults to the empty string. */
  body?: string;
  /** Label of a single action button; absent or empty means no button. */
  actionTitle?: string;
  /** Run the action without bringing the application to the front. Defaults to false. */
  actionInBackground?: boolean;
}

/**
 * Called on the JavaScript thread once per response, with `this` undefined.
 * Its return value is ignored and anything it throws is dropped.
 */
export type ResponseHandler = (id: string, action: ResponseAction) => void;

/**
 * Resolves to the current permission status, within 10 seconds: `'denied'`
 * when no notification server answers by then. Rejects when the
 * notification service cannot be reached: with no session bus (a headless
 * host), the reason names the address tried and the variable it came from.
 * lunvery's getLunvery answers "unknown" with the same reason in its `error`.
 */
export function getAuthorizationStatus(): Promise<AuthorizationStatus>;

/** Asks for permission to show alerts with sound; resolves to whether it was granted, within 10 seconds. */
export function requestAuthorization(): Promise<boolean>;

/**
 * Posts a notification at once with the default sound. Resolves to `true`
 * once the notification service has accepted it; rejects with an Error
 * ("showNotification needs an id", the service's error as
 * "<domain> <code>: <description>", or the reason the service could not be reached).
 * Settles within 10 seconds: a service that has not answered by then gives
 * "org.freedesktop.DBus.Error.NoReply 110: Method call timed out".
 */
export function showNotification(options: NotificationOptions): Promise<true>;

/**
 * Sets the function that receives responses, replacing any earlier one.
 * Throws a TypeError when `handler` is not a function. Responses that arrive
 * while no handler is set are held (at most 64, the oldest going first) and
 * handed to the handler, in order, once it is set. On GNOME Shell, an
 * application the bus can start from its D-Bus service file is started again
 * by a click after it has quit; it must call this within 25 seconds to get
 * the click. The handler does not keep the process alive.
 */
export function setResponseHandler(handler: ResponseHandler): void;
