import { APIFile, APIResponse, APIService, bytesToBase64 } from "../bridge";

/** Read-only header view of a relayed answer: only Content-Type, always JSON. */
class RelayHeaders {
  private readonly map = new Map<string, string>([["content-type", "application/json"]]);
  get(name: string): string | null {
    return this.map.get(name.toLowerCase()) ?? null;
  }
  has(name: string): boolean {
    return this.map.has(name.toLowerCase());
  }
  forEach(fn: (value: string, name: string) => void): void {
    this.map.forEach((v, k) => fn(v, k));
  }
  entries(): IterableIterator<[string, string]> {
    return this.map.entries();
  }
}

/**
 * The relay's answer in the shape of a fetch response. No reason phrase and no
 * header of the service's reply crosses the relay, so statusText is empty and
 * Content-Type is always "application/json".
 */
export class RelayResponse {
  readonly status: number;
  readonly ok: boolean;
  readonly statusText = "";
  readonly headers = new RelayHeaders();
  /** The body, or null when the relay answered with an empty one. */
  readonly body: string | null;

  constructor(status: number, body: string | null) {
    this.status = status;
    this.ok = status >= 200 && status <= 299;
    this.body = body === "" ? null : body;
  }

  static fromApiResponse(r: APIResponse): RelayResponse {
    const body = typeof r.body === "string" ? r.body : r.body == null ? "" : String(r.body);
    return new RelayResponse(Number(r.status) || 0, body);
  }

  /** Parses the body as JSON; fails when it is empty or not JSON. */
  async json<T = unknown>(): Promise<T> {
    if (this.body === null) throw new SyntaxError("Unexpected end of JSON input");
    return JSON.parse(this.body) as T;
  }

  /** The body as text, empty when there is none. */
  async text(): Promise<string> {
    return this.body ?? "";
  }
}

/**
 * A JSON request through the native relay. Every HTTP status is an answer;
 * only a failure without one (refused address, connection, relay time-out)
 * fails, with the relay's error text.
 */
export async function relayJson(
  method: string,
  url: string,
  headers: Record<string, string> = {},
  body?: unknown,
  timeoutMs = 30000,
): Promise<RelayResponse> {
  const text = body === undefined || body === null ? "" : JSON.stringify(body);
  const r = await APIService.DoJSON(method, url, headers, text, Math.round(timeoutMs));
  return RelayResponse.fromApiResponse(r);
}

/** A multipart POST through the native relay; like relayJson, statuses are answers. */
export async function relayMultipart(
  url: string,
  headers: Record<string, string>,
  fields: Record<string, string>,
  files: APIFile[],
  timeoutMs: number,
): Promise<RelayResponse> {
  const r = await APIService.DoMultipart(url, headers, fields, files, Math.round(timeoutMs));
  return RelayResponse.fromApiResponse(r);
}

/** Anything with a name and readable content: a File, or a Blob given a name. */
export interface NamedContent {
  name: string;
  arrayBuffer(): Promise<ArrayBuffer>;
}

/** A multipart file record from a file: its own name and its whole content in Base64. */
export async function makeApiFile(fieldName: string, file: NamedContent): Promise<APIFile> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  return { fieldName, fileName: file.name, dataBase64: await bytesToBase64(bytes) };
}
