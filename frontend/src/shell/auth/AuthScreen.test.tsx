// @vitest-environment happy-dom
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { initI18n } from "../../i18n";

const account = vi.hoisted(() => ({
  signInWithPassword: vi.fn(),
  signUp: vi.fn(),
  setSession: vi.fn(),
  signInWithGoogle: vi.fn(),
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
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  act(() => root.render(<AuthScreen />));
});

afterEach(() => {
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

describe("sign-up", () => {
  async function toSignUp(password: string, confirm: string) {
    await click("[data-testid=auth-toggle]");
    type("email", "new@b.co");
    type("password", password);
    type("confirmPassword", confirm);
  }

  it("refuses mismatching passwords without a request", async () => {
    await toSignUp("one", "two");
    await submit();
    expect(toasts.error).toHaveBeenCalledWith("Passwords do not match");
    expect(account.signUp).not.toHaveBeenCalled();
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
    let finish!: () => void;
    account.signInWithGoogle.mockReturnValue(new Promise<void>((r) => (finish = r)));
    await click("[data-testid=auth-google]");
    expect($<HTMLButtonElement>("[data-testid=auth-google]")!.disabled).toBe(true);
    expect($<HTMLButtonElement>("[data-testid=auth-submit]")!.disabled).toBe(true);
    type("email", "still@typing.co");
    expect($<HTMLInputElement>("input[name=email]")!.value).toBe("still@typing.co");
    await act(async () => finish());
    expect($<HTMLButtonElement>("[data-testid=auth-google]")!.disabled).toBe(false);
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
