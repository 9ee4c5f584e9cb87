// A host written in strict TypeScript against the types the packages ship:
// every export called as an application would. Compiled, never run.
import * as pindrel from 'pindrel';
import { getLunvery, LunveryReply } from 'lunvery';
import { interceptQuitEvents, QuitRequest } from 'corvatch';
import { Vocrin, VocrinError, VocrinEvent, STATUS_MEANINGS, vocrinArguments } from 'vocrin';

function unreachable(value: never): never {
  throw new Error(`unexpected ${String(value)}`);
}

function statusWords(status: pindrel.AuthorizationStatus): string {
  switch (status) {
    case 'not-determined': return 'not asked yet';
    case 'denied': return 'denied';
    case 'authorized': return 'allowed';
    case 'provisional': return 'quietly allowed';
    case 'unknown': return 'unknown';
    default: return unreachable(status);
  }
}

function actionWords(action: pindrel.ResponseAction): string {
  switch (action) {
    case 'default': return 'opened';
    case 'dismiss': return 'dismissed';
    case 'action': return 'button';
    case 'unknown': return 'unknown';
    default: return unreachable(action);
  }
}

async function notify(): Promise<void> {
  console.log(statusWords(await pindrel.getAuthorizationStatus()));
  const granted: boolean = await pindrel.requestAuthorization();
  pindrel.setResponseHandler((id: string, action) => console.log(id, actionWords(action)));
  const accepted: true = await pindrel.showNotification({ id: 'n1', title: 'Hi', body: 'there', actionTitle: 'Copy', actionInBackground: true });
  // @ts-expect-error an id is required
  await pindrel.showNotification({ title: 'no id' });
  // @ts-expect-error statuses are a closed set of names
  const wrong: pindrel.AuthorizationStatus = 'allowed';
  void [granted, accepted, wrong];
}

function permission(): string {
  const reply: LunveryReply = getLunvery();
  const style: 'none' | 'banner' | 'alert' | 'unknown' = reply.alertStyle;
  const error: string | null = reply.error;
  // @ts-expect-error lunvery's names differ from pindrel's
  const asPindrel: LunveryReply['status'] = 'not-determined';
  void asPindrel;
  return `${reply.status} ${style} ${error ?? ''}`;
}

function quits(): boolean {
  return interceptQuitEvents(['org.example.Updater'], (request: QuitRequest) => {
    const sender: string | null = request.sender;
    const held: boolean = request.intercepted;
    const reasons: Record<QuitRequest['reason'], string> = {
      user: 'user', logout: 'logout', restart: 'restart', shutdown: 'shutdown', system: 'system',
    };
    console.log(reasons[request.reason], sender, held);
  });
}

function describe(event: VocrinEvent): string {
  switch (event.kind) {
    case 'ready': return `${event.speaker} ${event.locale} ${event.format}`;
    case 'partial':
    case 'final': return `${event.text} ${event.t} ${event.start ?? '?'}-${event.end ?? '?'}`;
    case 'error': return `${event.code}: ${event.message}`;
    default: return unreachable(event);
  }
}

async function transcribe(pcm: Uint8Array): Promise<string[]> {
  const vocrin = new Vocrin({ speaker: 'me', rate: 16000, onDiagnostic: (line: string) => console.error(line) });
  const texts: string[] = [];
  const reading = (async () => {
    for await (const event of vocrin) {
      console.log(describe(event));
      if (event.kind === 'final') texts.push(event.text);
    }
  })();
  if (await vocrin.write(pcm)) vocrin.end();
  try {
    await reading;
  } catch (e) {
    if (!(e instanceof VocrinError)) throw e;
    const status: number | null = e.status;
    const missing: string[] = e.missing ? e.missing.packages : [];
    console.error(e.message, status, e.signal, e.code, e.event?.code, missing, e.path);
  }
  const ended: { status: number | null; signal: NodeJS.Signals | null } = await vocrin.exited();
  console.log(ended, STATUS_MEANINGS[3], vocrinArguments({ speaker: 'x' }), vocrin.pid, vocrin.kill());
  return texts;
}

void notify();
void permission();
void quits();
void transcribe(new Uint8Array(3200));
