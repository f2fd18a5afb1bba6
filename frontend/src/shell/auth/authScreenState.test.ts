import { describe, expect, it } from "vitest";
import {
  authScreenReducer,
  fieldProblemsOf,
  googleFailureText,
  isWellFormedEmail,
  readableFailure,
  initialAuthScreenState,
  signInOutcome,
  signUpOutcome,
  type AuthScreenAction,
  type AuthScreenState,
} from "./authScreenState";

const filled: AuthScreenState = {
  ...initialAuthScreenState,
  email: "a@b.c",
  password: "pw",
  confirmPassword: "pw2",
};

function run(state: AuthScreenState, ...actions: AuthScreenAction[]): AuthScreenState {
  return actions.reduce(authScreenReducer, state);
}

describe("auth screen state", () => {
  it("starts in sign-in mode with empty fields and no boxes", () => {
    expect(initialAuthScreenState).toEqual({
      mode: "signIn",
      email: "",
      password: "",
      confirmPassword: "",
      busy: false,
      signInErrorShown: false,
      signUpErrorShown: false,
      fieldProblems: {},
      focus: null,
    });
  });

  // Each trigger of the mode-change table, from a state with both boxes shown.
  const boxes = { signInErrorShown: true, signUpErrorShown: true };
  const cases: Array<{
    name: string;
    from: Partial<AuthScreenState>;
    action: AuthScreenAction;
    want: Partial<AuthScreenState>;
  }> = [
    {
      name: "link to sign-up keeps the email and clears both passwords",
      from: { mode: "signIn", ...boxes },
      action: { type: "toggleMode" },
      want: { mode: "signUp", email: "a@b.c", password: "", confirmPassword: "", signInErrorShown: false, signUpErrorShown: false },
    },
    {
      name: "link to sign-in keeps the email and clears both passwords",
      from: { mode: "signUp", ...boxes },
      action: { type: "toggleMode" },
      want: { mode: "signIn", email: "a@b.c", password: "", confirmPassword: "", signInErrorShown: false, signUpErrorShown: false },
    },
    {
      name: "create-account box button keeps email and password, clears the confirmation",
      from: { mode: "signIn", ...boxes },
      action: { type: "createAccountInstead" },
      want: { mode: "signUp", email: "a@b.c", password: "pw", confirmPassword: "", signInErrorShown: false, signUpErrorShown: false },
    },
    {
      name: "sign-in box button keeps every field",
      from: { mode: "signUp", ...boxes },
      action: { type: "signInInstead" },
      want: { mode: "signIn", email: "a@b.c", password: "pw", confirmPassword: "pw2", signInErrorShown: false, signUpErrorShown: false },
    },
  ];
  it.each(cases)("$name, and sends the focus to the first field", ({ from, action, want }) => {
    const problems = { fieldProblems: { email: "email" as const } };
    expect(run({ ...filled, ...from, ...problems }, action)).toEqual({
      ...filled,
      ...from,
      ...want,
      fieldProblems: {},
      focus: { target: "email", seq: 1 },
    });
  });

  it("a new submit does not hide a box that is shown", () => {
    const s = run(filled, { type: "showSignInError" }, { type: "busy", busy: "form" }, { type: "busy", busy: false });
    expect(s.signInErrorShown).toBe(true);
    const u = run({ ...filled, mode: "signUp" }, { type: "showSignUpError" }, { type: "busy", busy: "form" }, { type: "busy", busy: false });
    expect(u.signUpErrorShown).toBe(true);
  });

  it("editing a field changes only that field, and clears only its own mark", () => {
    const marked = run(filled, { type: "showSignInError" }, { type: "fieldProblems", problems: { email: "email", password: "required" } });
    const s = run(marked, { type: "edit", field: "password", value: "new" });
    expect(s).toEqual({ ...marked, password: "new", fieldProblems: { email: "email" } });
  });

  it("a failed sign-in sends the focus to the error box, every time", () => {
    const s = run(filled, { type: "showSignInError" }, { type: "showSignInError" });
    expect(s.focus).toEqual({ target: "errorBox", seq: 2 });
  });

  it("marks the fields that stop the form and sends the focus to the first", () => {
    const s = run({ ...filled, mode: "signUp" }, { type: "fieldProblems", problems: { password: "required", confirmPassword: "required" } });
    expect(s.focus).toEqual({ target: "password", seq: 1 });
  });

  it("a mismatch mark stays while the e-mail changes and goes when either password does", () => {
    const marked = run({ ...filled, mode: "signUp" }, { type: "fieldProblems", problems: { confirmPassword: "mismatch" } });
    expect(run(marked, { type: "edit", field: "email", value: "x@y.z" }).fieldProblems).toEqual({ confirmPassword: "mismatch" });
    expect(run(marked, { type: "edit", field: "password", value: "pw2" }).fieldProblems).toEqual({});
    expect(run(marked, { type: "edit", field: "confirmPassword", value: "pw" }).fieldProblems).toEqual({});
  });
});

describe("field checks", () => {
  it.each([
    [{ mode: "signIn", email: "", password: "", confirmPassword: "" }, { email: "required", password: "required" }],
    [{ mode: "signIn", email: "a@b", password: "x", confirmPassword: "" }, {}],
    [{ mode: "signIn", email: "not an address", password: "x", confirmPassword: "" }, { email: "email" }],
    [{ mode: "signUp", email: "a@b.co", password: "x", confirmPassword: "" }, { confirmPassword: "required" }],
    [{ mode: "signUp", email: "a@b.co", password: "x", confirmPassword: "y" }, {}],
  ] as const)("%j → %j", (fields, want) => {
    expect(fieldProblemsOf(fields)).toEqual(want);
  });

  it.each([
    ["name@example.com", true],
    ["first.last+tag@sub.example.co", true],
    ["a@localhost", true],
    ["name@", false],
    ["@example.com", false],
    ["two@@example.com", false],
    ["space in@example.com", false],
    ["name@-bad.com", false],
  ])("%s well formed: %s", (value, want) => {
    expect(isWellFormedEmail(value)).toBe(want);
  });
});

describe("submit outcomes", () => {
  it.each([
    [null, { kind: "success" }],
    [{ message: "Invalid login credentials" }, { kind: "box" }],
    // Only the exact text means wrong credentials; other letter case is a plain error.
    [{ message: "invalid login credentials", status: 400 }, { kind: "toast", readable: { text: "invalid login credentials" } }],
    [{ message: "Email not confirmed", status: 400 }, { kind: "toast", readable: { text: "Email not confirmed" } }],
  ])("sign-in error %j → %j", (error, want) => {
    expect(signInOutcome(error)).toEqual(want);
  });

  it.each([
    // What the backend client reports for a 500 whose body it could not read, a lost connection, a rate limit.
    [{ message: "{}", status: 500 }, { key: "account.errors.server" }],
    [{ message: "Service Unavailable", status: 503 }, { key: "account.errors.server" }],
    [{ message: "Failed to fetch", status: 0 }, { key: "account.errors.network" }],
    [{ message: "Failed to fetch" }, { key: "account.errors.network" }],
    [{ message: "Request rate limit reached", status: 429 }, { key: "account.errors.rateLimited" }],
    [{ message: "Email rate limit exceeded", status: 400, code: "over_email_send_rate_limit" }, { key: "account.errors.rateLimited" }],
    [{ message: "", status: 400 }, { key: "account.errors.unknown" }],
    [{ message: '{"error":"x"}', status: 400 }, { key: "account.errors.unknown" }],
    [{ status: 422 }, { key: "account.errors.unknown" }],
    [{ message: "Invalid Refresh Token: Refresh Token Not Found", status: 400 }, { text: "Invalid Refresh Token: Refresh Token Not Found" }],
  ])("failure %j reads as %j", (failure, want) => {
    expect(readableFailure(failure)).toEqual(want);
  });

  it.each([
    [{ error: "User already registered" }, { kind: "box" }],
    [{ error: "user already registered" }, { kind: "failed" }],
    [{ error: "Signup failed" }, { kind: "failed" }],
    [{ error: "Unable to identify this installation" }, { kind: "failed" }],
    [{ data: { session: { access_token: "a", refresh_token: "r", expires_in: 3600 } } }, { kind: "success", session: { access_token: "a", refresh_token: "r" } }],
    [{ data: { user: { id: "u" } } }, { kind: "success", session: null }],
    [{ data: { session: null } }, { kind: "success", session: null }],
    [{ data: null }, { kind: "success", session: null }],
  ])("sign-up answer %j → %j", (answer, want) => {
    expect(signUpOutcome(answer)).toEqual(want);
  });

  it("a failed Google sign-in shows its message, or the generic text when empty", () => {
    expect(googleFailureText(new Error("browser could not be opened"), "generic")).toBe("browser could not be opened");
    expect(googleFailureText(new Error(""), "generic")).toBe("generic");
    expect(googleFailureText(undefined, "generic")).toBe("generic");
    // The desktop side's stop after a second opening of the launch address has a text of its own.
    const stopped = new Error("sign-in stopped: the sign-in address was opened more than once; start the sign-in again");
    expect(googleFailureText(stopped, "generic", "opened twice")).toBe("opened twice");
  });
});
