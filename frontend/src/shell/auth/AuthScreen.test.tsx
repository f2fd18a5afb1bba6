// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { changeLanguage, initI18n } from "../../i18n";

const account = vi.hoisted(() => ({
  signInWithPassword: vi.fn(),
  signUp: vi.fn(),
  setSession: vi.fn(),
  signInWithGoogle: vi.fn(),
  hasSessionNow: vi.fn(() => false),
  sessionEnded: false,
}));
vi.mock("../../account/AuthProvider", () => ({ useAccount: () => account }));

const toasts = vi.hoisted(() => ({ success: vi.fn(), error: vi.fn(), info: vi.fn() }));
vi.mock("sonner", () => ({ toast: toasts }));

import { AuthScreen } from "./AuthScreen";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let host: HTMLDivElement;
let root: Root;

const $ = <T extends Element = HTMLElement>(sel: string) => host.querySelector<T>(sel);
const screen = () => $("[data-testid=auth-screen]")!;

function type(name: string, value: string) {
  const input = $<HTMLInputElement>(`input[name=${name}]`)!;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  act(() => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function click(sel: string) {
  await act(async () => {
    $<HTMLElement>(sel)!.click();
  });
}

async function submit() {
  await act(async () => {
    $<HTMLFormElement>("form")!.requestSubmit();
  });
}

beforeAll(async () => {
  await initI18n();
});

beforeEach(() => {
  vi.clearAllMocks();
  account.sessionEnded = false;
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root.render(<AuthScreen />));
});

afterEach(async () => {
  await act(async () => {
    await changeLanguage("en");
  });
  act(() => root.unmount());
  host.remove();
});

describe("sign-in", () => {
  it("shows the box on wrong credentials, and keeps it on the next submit", async () => {
    account.signInWithPassword.mockResolvedValue({ error: { message: "Invalid login credentials" } });
    type("email", "a@b.co");
    type("password", "pw");
    await submit();
    expect(account.signInWithPassword).toHaveBeenCalledWith("a@b.co", "pw");
    expect($("[data-testid=auth-error-box]")?.textContent).toContain(
      "Failed to sign in. Please check your credentials or ensure you have an account.",
    );
    expect(toasts.error).not.toHaveBeenCalled();

    account.signInWithPassword.mockResolvedValue({ error: { message: "Email not confirmed" } });
    await submit();
    expect(toasts.error).toHaveBeenCalledWith("Email not confirmed");
    expect($("[data-testid=auth-error-box]")).not.toBeNull();
  });

  it("toasts success and leaves the move to the gate", async () => {
    account.signInWithPassword.mockResolvedValue({ error: null });
    type("email", "a@b.co");
    type("password", "pw");
    await submit();
    expect(toasts.success).toHaveBeenCalledWith("Sign in successful");
    expect($<HTMLButtonElement>("[data-testid=auth-submit]")!.disabled).toBe(false);
  });

  it("switches to sign-up by the link, keeping the e-mail and clearing the password", async () => {
    type("email", "a@b.co");
    type("password", "pw");
    await click("[data-testid=auth-toggle]");
    expect(screen().dataset.mode).toBe("signUp");
    expect($<HTMLInputElement>("input[name=email]")!.value).toBe("a@b.co");
    expect($<HTMLInputElement>("input[name=password]")!.value).toBe("");
    expect($("h1")!.textContent).toBe("Sign Up");
    expect($("[data-testid=auth-google]")!.textContent).toContain("Sign up with Google");
  });
});

describe("field checks", () => {
  it("marks nothing before the user has tried to send the form", () => {
    for (const input of host.querySelectorAll("input")) {
      expect(input.getAttribute("aria-invalid")).toBeNull();
      expect(input.getAttribute("aria-required")).toBe("true");
      expect(input.required).toBe(false);
    }
    expect($<HTMLFormElement>("form")!.noValidate).toBe(true);
  });

  it("shows its own messages instead of sending, and puts the focus on the first field to fix", async () => {
    type("email", "not an address");
    await submit();
    expect(account.signInWithPassword).not.toHaveBeenCalled();
    const email = $<HTMLInputElement>("input[name=email]")!;
    expect(email.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(email.getAttribute("aria-describedby")!)!.textContent).toBe("Enter a valid email address.");
    expect($("input[name=password]")!.getAttribute("aria-invalid")).toBe("true");
    expect(document.activeElement).toBe(email);
    // Fixing a field takes its mark away.
    type("email", "a@b.co");
    expect(email.getAttribute("aria-invalid")).toBeNull();
  });

  it("follows the chosen language", async () => {
    await act(async () => {
      await changeLanguage("de");
    });
    await submit();
    expect(host.textContent).toContain("Bitte füllen Sie dieses Feld aus.");
    await act(async () => {
      await changeLanguage("en");
    });
  });
});

describe("sign-in failures without a human text", () => {
  it.each([
    ["en", { message: "{}", status: 500 }, "The sign-in service is having problems. Please try again in a few minutes."],
    ["en", { message: "Failed to fetch", status: 0 }, "Could not reach the sign-in service. Check your internet connection and try again."],
    ["en", { message: "Request rate limit reached", status: 429 }, "Too many attempts. Please wait a few minutes, then try again."],
    ["ja", { message: "{}", status: 500 }, "ログインサービスで問題が発生しています。数分後にもう一度お試しください。"],
    ["ja", { message: "Failed to fetch", status: 0 }, "ログインサービスに接続できませんでした。インターネット接続を確認して、もう一度お試しください。"],
  ] as const)("%s: %j reads as a sentence", async (lang, error, text) => {
    await act(async () => {
      await changeLanguage(lang);
    });
    account.signInWithPassword.mockResolvedValue({ error });
    type("email", "a@b.co");
    type("password", "pw");
    $<HTMLButtonElement>("[data-testid=auth-submit]")!.focus();
    await submit();
    expect(toasts.error).toHaveBeenCalledWith(text);
    // The focus is back on the button the user pressed, not lost.
    expect(document.activeElement).toBe($("[data-testid=auth-submit]"));
    await act(async () => {
      await changeLanguage("en");
    });
  });

  it("after wrong credentials the focus goes to the error box", async () => {
    account.signInWithPassword.mockResolvedValue({ error: { message: "Invalid login credentials", status: 400 } });
    type("email", "a@b.co");
    type("password", "pw");
    await submit();
    expect(document.activeElement).toBe($("[data-testid=auth-error-box]"));
  });
});

describe("an ended session", () => {
  it("is told on the screen", () => {
    account.sessionEnded = true;
    act(() => root.render(<AuthScreen key="again" />));
    expect($("[data-testid=session-ended]")!.textContent).toBe("Your session has ended. Please sign in again.");
  });
});

describe("sign-up", () => {
  async function toSignUp(password: string, confirm: string) {
    await click("[data-testid=auth-toggle]");
    type("email", "new@b.co");
    type("password", password);
    type("confirmPassword", confirm);
  }

  it("refuses mismatching passwords without a request, marking the confirmation until a password changes", async () => {
    await toSignUp("one", "two");
    await submit();
    expect(toasts.error).toHaveBeenCalledWith("Passwords do not match");
    expect(account.signUp).not.toHaveBeenCalled();
    const confirm = $<HTMLInputElement>("input[name=confirmPassword]")!;
    expect(confirm.getAttribute("aria-invalid")).toBe("true");
    expect(document.getElementById(confirm.getAttribute("aria-describedby")!)!.textContent).toBe("Passwords do not match");
    type("email", "other@b.co");
    expect(confirm.getAttribute("aria-invalid")).toBe("true");
    type("password", "two");
    expect(confirm.getAttribute("aria-invalid")).toBeNull();
  });

  it("shows the box when the address is taken, and goes back to sign-in keeping every field", async () => {
    account.signUp.mockResolvedValue({ error: "User already registered" });
    await toSignUp("pw", "pw");
    await submit();
    expect($("[data-testid=auth-error-box]")?.textContent).toContain("Failed to sign up. Please try again later.");
    await click("[data-testid=auth-signin-instead]");
    expect(screen().dataset.mode).toBe("signIn");
    expect($<HTMLInputElement>("input[name=password]")!.value).toBe("pw");
    expect($("[data-testid=auth-error-box]")).toBeNull();
  });

  it("hides the service's own text of other refusals", async () => {
    account.signUp.mockResolvedValue({ error: "database exploded" });
    await toSignUp("pw", "pw");
    await submit();
    expect(toasts.error).toHaveBeenCalledWith("Failed to sign up. Please try again later.");
  });

  it("sets the session of the answer, then toasts success", async () => {
    account.signUp.mockResolvedValue({ data: { session: { access_token: "a", refresh_token: "r" } } });
    account.setSession.mockResolvedValue({ error: null });
    await toSignUp("pw", "pw");
    await submit();
    expect(account.setSession).toHaveBeenCalledWith({ access_token: "a", refresh_token: "r" });
    expect(toasts.success).toHaveBeenCalledWith("Sign up successful");
  });

  it("stops with the service's message when the session is rejected", async () => {
    account.signUp.mockResolvedValue({ data: { session: { access_token: "a", refresh_token: "r" } } });
    account.setSession.mockResolvedValue({ error: { message: "Invalid Refresh Token" } });
    await toSignUp("pw", "pw");
    await submit();
    expect(toasts.error).toHaveBeenCalledWith("Invalid Refresh Token");
    expect(toasts.success).not.toHaveBeenCalled();
  });

  it("without a session stays on the screen in sign-up mode", async () => {
    account.signUp.mockResolvedValue({ data: { user: { id: "u" } } });
    await toSignUp("pw", "pw");
    await submit();
    expect(account.setSession).not.toHaveBeenCalled();
    expect(toasts.success).toHaveBeenCalledWith("Sign up successful");
    expect(screen().dataset.mode).toBe("signUp");
  });
});

describe("Google button", () => {
  it("keeps both buttons disabled while the browser is out, fields still usable", async () => {
    let finish!: (outcome: string) => void;
    account.signInWithGoogle.mockReturnValue(new Promise<string>((r) => (finish = r)));
    await click("[data-testid=auth-google]");
    expect($<HTMLButtonElement>("[data-testid=auth-google]")!.disabled).toBe(true);
    expect($<HTMLButtonElement>("[data-testid=auth-submit]")!.disabled).toBe(true);
    type("email", "still@typing.co");
    expect($<HTMLInputElement>("input[name=email]")!.value).toBe("still@typing.co");
    await act(async () => finish("signedIn"));
    expect($<HTMLButtonElement>("[data-testid=auth-google]")!.disabled).toBe(false);
    expect(toasts.success).toHaveBeenCalledWith("Sign in successful");
  });

  it("spins the Google button, not the e-mail one, and offers Cancel with the focus on it", async () => {
    account.signInWithGoogle.mockReturnValue(new Promise(() => undefined));
    await click("[data-testid=auth-google]");
    expect($("[data-testid=auth-google]")!.getAttribute("aria-busy")).toBe("true");
    expect($("[data-testid=auth-submit]")!.getAttribute("aria-busy")).toBe("false");
    expect($("[data-testid=auth-submit]")!.textContent).toBe("Sign In");
    expect($("[data-testid=google-waiting]")!.textContent).toContain("Continue in your browser");
    expect(document.activeElement).toBe($("[data-testid=google-cancel]"));
  });

  it("Cancel ends the wait, says nothing, and gives the focus back to the Google button", async () => {
    let signal!: AbortSignal;
    account.signInWithGoogle.mockImplementation(
      (s: AbortSignal) =>
        new Promise((_, reject) => {
          signal = s;
          s.addEventListener("abort", () => reject(s.reason));
        }),
    );
    await click("[data-testid=auth-google]");
    await click("[data-testid=google-cancel]");
    expect(signal.aborted).toBe(true);
    expect($("[data-testid=google-waiting]")).toBeNull();
    expect($<HTMLButtonElement>("[data-testid=auth-google]")!.disabled).toBe(false);
    expect(document.activeElement).toBe($("[data-testid=auth-google]"));
    expect(toasts.error).not.toHaveBeenCalled();
    expect(toasts.info).not.toHaveBeenCalled();
  });

  it("opens the browser again by ending the wait and starting anew", async () => {
    const signals: AbortSignal[] = [];
    account.signInWithGoogle.mockImplementation(
      (s: AbortSignal) =>
        new Promise((_, reject) => {
          signals.push(s);
          s.addEventListener("abort", () => reject(s.reason));
        }),
    );
    await click("[data-testid=auth-google]");
    await click("[data-testid=google-reopen]");
    expect(signals).toHaveLength(2);
    expect(signals[0].aborted).toBe(true);
    expect(signals[1].aborted).toBe(false);
    expect($("[data-testid=google-waiting]")).not.toBeNull();
  });

  it.each([
    ["cancelled", "info", "Google sign-in was cancelled in the browser."],
    ["failed", "error", "Google sign-in did not complete. Please try again."],
  ] as const)("says so when the browser's return ended %s", async (outcome, kind, text) => {
    account.signInWithGoogle.mockResolvedValue(outcome);
    await click("[data-testid=auth-google]");
    expect(toasts[kind]).toHaveBeenCalledWith(text);
  });

  it.each([
    { name: "left because the Google sign-in set the session", signedIn: true, aborted: false, toast: true },
    { name: "left otherwise", signedIn: false, aborted: true, toast: false },
  ])("$name: the wait is ended only when no session came of it", async ({ signedIn, aborted, toast }) => {
    let finish!: (o: string) => void;
    let signal!: AbortSignal;
    account.signInWithGoogle.mockImplementation(
      (s: AbortSignal) =>
        new Promise((resolve, reject) => {
          signal = s;
          finish = resolve;
          s.addEventListener("abort", () => reject(s.reason));
        }),
    );
    await click("[data-testid=auth-google]");
    account.hasSessionNow.mockReturnValue(signedIn);
    act(() => root.unmount());
    expect(signal.aborted).toBe(aborted);
    await act(async () => finish("signedIn"));
    expect(toasts.success).toHaveBeenCalledTimes(toast ? 1 : 0);
    if (toast) expect(toasts.success).toHaveBeenCalledWith("Sign in successful");
    account.hasSessionNow.mockReturnValue(false);
    root = createRoot(host);
  });

  it("toasts the failure's message, or the generic text when it has none", async () => {
    account.signInWithGoogle.mockRejectedValueOnce(new Error("failed to open browser: no handler"));
    await click("[data-testid=auth-google]");
    expect(toasts.error).toHaveBeenLastCalledWith("failed to open browser: no handler");
    account.signInWithGoogle.mockRejectedValueOnce(new Error(""));
    await click("[data-testid=auth-google]");
    expect(toasts.error).toHaveBeenLastCalledWith(
      "Failed to sign in. Please check your credentials or ensure you have an account.",
    );
  });
});
