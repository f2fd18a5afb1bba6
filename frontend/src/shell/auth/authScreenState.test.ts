import { describe, expect, it } from "vitest";
import {
  authScreenReducer,
  googleFailureText,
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
  it.each(cases)("$name", ({ from, action, want }) => {
    expect(run({ ...filled, ...from }, action)).toEqual({ ...filled, ...from, ...want });
  });

  it("a new submit does not hide a box that is shown", () => {
    const s = run(filled, { type: "showSignInError" }, { type: "busy", busy: true }, { type: "busy", busy: false });
    expect(s.signInErrorShown).toBe(true);
    const u = run({ ...filled, mode: "signUp" }, { type: "showSignUpError" }, { type: "busy", busy: true }, { type: "busy", busy: false });
    expect(u.signUpErrorShown).toBe(true);
  });

  it("editing a field changes only that field", () => {
    const s = run(filled, { type: "showSignInError" }, { type: "edit", field: "password", value: "new" });
    expect(s).toEqual({ ...filled, password: "new", signInErrorShown: true });
  });
});

describe("submit outcomes", () => {
  it.each([
    [null, { kind: "success" }],
    [{ message: "Invalid login credentials" }, { kind: "box" }],
    // Only the exact text means wrong credentials; other letter case is a plain error.
    [{ message: "invalid login credentials" }, { kind: "toast", message: "invalid login credentials" }],
    [{ message: "Email not confirmed" }, { kind: "toast", message: "Email not confirmed" }],
  ])("sign-in error %j → %j", (error, want) => {
    expect(signInOutcome(error)).toEqual(want);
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
  });
});
