// An application written in TypeScript against the installed packages. It is
// compiled as an ES module and as CommonJS (module nodenext) and for a
// bundler (moduleResolution bundler), then run: what the types let it import
// must be there at run time. It prints one JSON line of what it saw.
import { getAuthorizationStatus, requestAuthorization, setResponseHandler, showNotification } from 'pindrel';
import * as pindrel from 'pindrel';
import pindrelEntry from 'pindrel';
import { getLunvery } from 'lunvery';
import { interceptQuitEvents } from 'corvatch';
import { STATUS_MEANINGS, Vocrin, VocrinError, vocrinArguments } from 'vocrin';
import { readFileSync } from 'node:fs';

async function transcribe(recording: string): Promise<string[]> {
  const vocrin = new Vocrin({ speaker: 'app', onDiagnostic: () => {} });
  const finals: string[] = [];
  const reading = (async () => {
    for await (const event of vocrin) if (event.kind === 'final') finals.push(event.text);
  })();
  await vocrin.write(readFileSync(recording));
  vocrin.end();
  await reading;
  return finals;
}

async function cannotStart(): Promise<string | null> {
  try {
    for await (const event of new Vocrin({ path: '/nonexistent/vocrin' })) void event;
  } catch (error) {
    if (error instanceof VocrinError) return error.code;
    throw error;
  }
  return null;
}

async function main(): Promise<void> {
  const functions = {
    getAuthorizationStatus, requestAuthorization, showNotification, setResponseHandler,
    getLunvery, interceptQuitEvents, vocrinArguments, Vocrin,
  };
  const status = await getAuthorizationStatus().then(
    (s: string) => s, (e: Error) => `rejected: ${e.message}`);
  console.log(JSON.stringify({
    types: Object.fromEntries(Object.entries(functions).map(([name, f]) => [name, typeof f])),
    namespace: Object.keys(pindrel).filter((name) => name !== 'default').sort(),
    entry: pindrelEntry.showNotification === showNotification,
    status,
    lunvery: getLunvery().status,
    quits: interceptQuitEvents([], () => {}),
    finals: await transcribe(process.argv[2]),
    cannotStart: await cannotStart(),
    meaning: STATUS_MEANINGS[3],
  }));
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
