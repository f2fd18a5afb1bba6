// The sign-in / sign-up card's state and the rules that change it. Kept apart
// from the component so the rules can be checked on their own.

type AuthMode = "signIn" | "signUp";

export interface AuthScreenState {
  mode: AuthMode;
  email: string;
  password: string;
  confirmPassword: string;
  busy: boolean;
  signInErrorShown: boolean;
  signUpErrorShown: boolean;
}

export const initialAuthScreenState: AuthScreenState = {
  mode: "signIn",
  email: "",
  password: "",
  confirmPassword: "",
  busy: false,
  signInErrorShown: false,
  signUpErrorShown: false,
};

export type AuthScreenAction =
  | { type: "edit"; field: "email" | "password" | "confirmPassword"; value: string }
  /** The link under the form: to the other mode. */
  | { type: "toggleMode" }
  /** The sign-in error box's "Create an account with this email". */
  | { type: "createAccountInstead" }
  /** The sign-up error box's "Sign in with this email". */
  | { type: "signInInstead" }
  | { type: "busy"; busy: boolean }
  | { type: "showSignInError" }
  | { type: "showSignUpError" };

export function authScreenReducer(s: AuthScreenState, a: AuthScreenAction): AuthScreenState {
  switch (a.type) {
    case "edit":
      return { ...s, [a.field]: a.value };
    case "toggleMode":
      return {
        ...s,
        mode: s.mode === "signIn" ? "signUp" : "signIn",
        password: "",
        confirmPassword: "",
        signInErrorShown: false,
        signUpErrorShown: false,
      };
    case "createAccountInstead":
      return { ...s, mode: "signUp", confirmPassword: "", signInErrorShown: false, signUpErrorShown: false };
    case "signInInstead":
      return { ...s, mode: "signIn", signInErrorShown: false, signUpErrorShown: false };
    case "busy":
      return { ...s, busy: a.busy };
    case "showSignInError":
      return { ...s, signInErrorShown: true };
    case "showSignUpError":
      return { ...s, signUpErrorShown: true };
  }
}

/** The one sign-in error that means wrong credentials; compared exactly, letter case included. */
const INVALID_CREDENTIALS = "Invalid login credentials";
/** The one sign-up refusal that means the address is taken. */
const ALREADY_REGISTERED = "User already registered";

type SignInOutcome = { kind: "success" } | { kind: "box" } | { kind: "toast"; message: string };

export function signInOutcome(error: { message?: string } | null | undefined): SignInOutcome {
  if (!error) return { kind: "success" };
  const message = typeof error.message === "string" ? error.message : String(error.message ?? "");
  if (message === INVALID_CREDENTIALS) return { kind: "box" };
  return { kind: "toast", message };
}

export interface SignUpSession {
  access_token: string;
  refresh_token: string;
}

type SignUpOutcome =
  | { kind: "box" }
  | { kind: "failed" }
  | { kind: "success"; session: SignUpSession | null };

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

/** The toast text of a failed Google sign-in: the failure's own message, or the generic sign-in text. */
export function googleFailureText(err: unknown, generic: string): string {
  const message = err instanceof Error ? err.message : typeof err === "string" ? err : "";
  return message.trim() === "" ? generic : message;
}
