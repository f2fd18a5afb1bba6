// The sign-in / sign-up card's state and the rules that change it. Kept apart
// from the component so the rules can be checked on their own.
import type { AuthFailure } from "../../account/account";

type AuthMode = "signIn" | "signUp";

export type Field = "email" | "password" | "confirmPassword";

/** What is wrong with a field, shown under it once the user has tried to submit. */
export type FieldProblem = "required" | "email" | "mismatch";

/** Where the keyboard focus goes next; `seq` changes with every request, so a repeat moves it again. */
export type FocusTarget = "email" | "errorBox" | "submit" | "google" | "googleCancel" | Field;

export interface AuthScreenState {
  mode: AuthMode;
  email: string;
  password: string;
  confirmPassword: string;
  /** Which button's work is under way: the form's submit or the Google sign-in. Both buttons are disabled meanwhile. */
  busy: false | "form" | "google";
  signInErrorShown: boolean;
  signUpErrorShown: boolean;
  fieldProblems: Partial<Record<Field, FieldProblem>>;
  focus: { target: FocusTarget; seq: number } | null;
}

export const initialAuthScreenState: AuthScreenState = {
  mode: "signIn",
  email: "",
  password: "",
  confirmPassword: "",
  busy: false,
  signInErrorShown: false,
  signUpErrorShown: false,
  fieldProblems: {},
  focus: null,
};

export type AuthScreenAction =
  | { type: "edit"; field: Field; value: string }
  /** The link under the form: to the other mode. */
  | { type: "toggleMode" }
  /** The sign-in error box's "Create an account with this email". */
  | { type: "createAccountInstead" }
  /** The sign-up error box's "Sign in with this email". */
  | { type: "signInInstead" }
  | { type: "busy"; busy: AuthScreenState["busy"] }
  | { type: "showSignInError" }
  | { type: "showSignUpError" }
  | { type: "fieldProblems"; problems: Partial<Record<Field, FieldProblem>> }
  | { type: "focus"; target: FocusTarget };

function focusOn(s: AuthScreenState, target: FocusTarget): AuthScreenState["focus"] {
  return { target, seq: (s.focus?.seq ?? 0) + 1 };
}

export function authScreenReducer(s: AuthScreenState, a: AuthScreenAction): AuthScreenState {
  switch (a.type) {
    case "edit": {
      const fieldProblems = { ...s.fieldProblems };
      delete fieldProblems[a.field];
      // The two passwords disagree no longer once either changes.
      if (a.field !== "email" && fieldProblems.confirmPassword === "mismatch") delete fieldProblems.confirmPassword;
      return { ...s, [a.field]: a.value, fieldProblems };
    }
    case "toggleMode":
      return {
        ...s,
        mode: s.mode === "signIn" ? "signUp" : "signIn",
        password: "",
        confirmPassword: "",
        signInErrorShown: false,
        signUpErrorShown: false,
        fieldProblems: {},
        focus: focusOn(s, "email"),
      };
    case "createAccountInstead":
      return {
        ...s,
        mode: "signUp",
        confirmPassword: "",
        signInErrorShown: false,
        signUpErrorShown: false,
        fieldProblems: {},
        focus: focusOn(s, "email"),
      };
    case "signInInstead":
      return { ...s, mode: "signIn", signInErrorShown: false, signUpErrorShown: false, fieldProblems: {}, focus: focusOn(s, "email") };
    case "busy":
      return { ...s, busy: a.busy };
    case "showSignInError":
      return { ...s, signInErrorShown: true, focus: focusOn(s, "errorBox") };
    case "showSignUpError":
      return { ...s, signUpErrorShown: true, focus: focusOn(s, "errorBox") };
    case "fieldProblems": {
      const first = (["email", "password", "confirmPassword"] as const).find((f) => a.problems[f]);
      return { ...s, fieldProblems: a.problems, focus: first ? focusOn(s, first) : s.focus };
    }
    case "focus":
      return { ...s, focus: focusOn(s, a.target) };
  }
}

// The check an e-mail input makes of its value (the WHATWG "valid e-mail address").
const EMAIL_PATTERN =
  /^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?(?:\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$/;

export function isWellFormedEmail(value: string): boolean {
  return EMAIL_PATTERN.test(value);
}

/**
 * What keeps the form from being sent: empty required fields and an address
 * that is not well formed. The passwords' agreement is checked apart, after
 * these, because its message is also a notice.
 */
export function fieldProblemsOf(s: Pick<AuthScreenState, "mode" | "email" | "password" | "confirmPassword">): Partial<Record<Field, FieldProblem>> {
  const out: Partial<Record<Field, FieldProblem>> = {};
  if (s.email === "") out.email = "required";
  else if (!isWellFormedEmail(s.email)) out.email = "email";
  if (s.password === "") out.password = "required";
  if (s.mode === "signUp" && s.confirmPassword === "") out.confirmPassword = "required";
  return out;
}

/** The one sign-in error that means wrong credentials; compared exactly, letter case included. */
const INVALID_CREDENTIALS = "Invalid login credentials";
/** The one sign-up refusal that means the address is taken. */
const ALREADY_REGISTERED = "User already registered";

/** A text for the user: a key of the string tables, or the service's own words. */
export type Readable = { key: string } | { text: string };

const TRANSPORT_MESSAGE = /^(Failed to fetch|NetworkError|Load failed|fetch failed|network error)/i;

/**
 * What to tell the user about a failed call to the sign-in service. The
 * service's own message is kept when it is a sentence; a failure without an
 * answer, a server fault, a rate limit, or a message that is empty or not text
 * (such as "{}") gets a translated text that says what happened.
 */
export function readableFailure(f: Partial<AuthFailure> | null | undefined): Readable {
  const message = typeof f?.message === "string" ? f.message.trim() : "";
  const status = typeof f?.status === "number" ? f.status : undefined;
  if (status === 429 || /rate_limit/.test(f?.code ?? "")) return { key: "account.errors.rateLimited" };
  if (status === 0 || TRANSPORT_MESSAGE.test(message)) return { key: "account.errors.network" };
  if (status !== undefined && status >= 500) return { key: "account.errors.server" };
  if (message === "" || /^[{[]/.test(message)) return { key: "account.errors.unknown" };
  return { text: message };
}

export type SignInOutcome = { kind: "success" } | { kind: "box" } | { kind: "toast"; readable: Readable };

export function signInOutcome(error: Partial<AuthFailure> | null | undefined): SignInOutcome {
  if (!error) return { kind: "success" };
  if (error.message === INVALID_CREDENTIALS) return { kind: "box" };
  return { kind: "toast", readable: readableFailure(error) };
}

interface SignUpSession {
  access_token: string;
  refresh_token: string;
}

type SignUpOutcome = { kind: "box" } | { kind: "failed" } | { kind: "success"; session: SignUpSession | null };

/** Classifies the answer of the sign-up request: `error` text or `data` that may carry a session. */
export function signUpOutcome(result: { data?: unknown; error?: unknown }): SignUpOutcome {
  if (result.error !== undefined && result.error !== null) {
    return result.error === ALREADY_REGISTERED ? { kind: "box" } : { kind: "failed" };
  }
  const data = result.data as { session?: Partial<SignUpSession> | null } | null | undefined;
  const session = data?.session;
  if (session && typeof session.access_token === "string" && typeof session.refresh_token === "string") {
    return { kind: "success", session: { access_token: session.access_token, refresh_token: session.refresh_token } };
  }
  return { kind: "success", session: null };
}

/**
 * How the desktop side says it stopped a sign-in whose launch address in the browser was opened
 * a second time (by the user or by someone else on the machine).
 */
export const GOOGLE_LAUNCHED_TWICE = "sign-in stopped: the sign-in address was opened more than once";

/**
 * The toast text of a Google sign-in that failed to start or to wait: `launchedTwice` for a
 * sign-in stopped because its launch address was opened twice, else the failure's own message,
 * or the generic sign-in text.
 */
export function googleFailureText(err: unknown, generic: string, launchedTwice: string = generic): string {
  const message = err instanceof Error ? err.message : typeof err === "string" ? err : "";
  if (message.startsWith(GOOGLE_LAUNCHED_TWICE)) return launchedTwice;
  return message.trim() === "" ? generic : message;
}
