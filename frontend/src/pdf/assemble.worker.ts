// The worker that converts recognised pages and assembles output files away
// from the page's own thread: a long Word document takes seconds of work that
// would otherwise freeze the window.
import { setHtmlParser } from "../convert/html";
import { liteHtmlParser } from "../convert/lite-dom";
import type { AssembleAnswer, AssembleRequest } from "./assembleMessages";
import { createAssembleHandler } from "./assembleJobs";

interface WorkerScope {
  onmessage: ((event: MessageEvent<AssembleRequest>) => void) | null;
  postMessage(message: AssembleAnswer): void;
}

const scope = self as unknown as WorkerScope;

// A worker has no DOMParser; HTML inside recognised Markdown is parsed by the same rules without it.
setHtmlParser(liteHtmlParser);

const handle = createAssembleHandler((answer) => scope.postMessage(answer));
scope.onmessage = (event) => handle(event.data);
scope.postMessage({ ready: true });
