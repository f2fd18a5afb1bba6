import { CircleAlert, ExternalLink, Info } from "lucide-react";
import { useEffect, useId, useReducer, useRef, type FormEvent, type ReactNode, type Ref } from "react";
import { toast } from "sonner";
import { useAccount } from "../../account/AuthProvider";
import { t as translate, useTranslation } from "../../i18n";
import { websitePage } from "../../net/settings";
import { openExternal } from "../openExternal";
import { Button } from "../../ui/Button";
import { cn } from "../../ui/cn";
import { Input, Label, Separator } from "../../ui/fields";
import { PRIVATE_CONTENT } from "../../ui/privacy";
import { Spinner } from "../../ui/Spinner";
import {
  authScreenReducer,
  fieldProblemsOf,
  googleFailureText,
  initialAuthScreenState,
  signInOutcome,
  readableFailure,
  signUpOutcome,
  type AuthScreenAction,
  type Field,
  type FieldProblem,
  type FocusTarget,
  type Readable,
} from "./authScreenState";

const textOf = (r: Readable) => ("key" in r ? translate(r.key) : r.text);

const problemKey: Record<FieldProblem, string> = {
  required: "account.validation.required",
  email: "account.validation.email",
  mismatch: "auth.passwordMismatch",
};

function ErrorBox({ text, children, boxRef }: { text: string; children: ReactNode; boxRef: Ref<HTMLDivElement> }) {
  return (
    <div
      ref={boxRef}
      role="alert"
      tabIndex={-1}
      className="flex gap-2 rounded-lg border border-destructive/30 bg-destructive/10 p-3 text-sm outline-none focus-visible:ring-2 focus-visible:ring-ring"
      data-testid="auth-error-box"
    >
      <CircleAlert className="mt-0.5 h-4 w-4 shrink-0 text-destructive" aria-hidden="true" />
      <div className="flex min-w-0 flex-col items-start gap-1">
        <p className="text-destructive">{text}</p>
        {children}
      </div>
    </div>
  );
}

function TextButton({
  onClick,
  children,
  testId,
  describedBy,
  align = "start",
}: {
  onClick: () => void;
  children: ReactNode;
  testId?: string;
  describedBy?: string;
  align?: "start" | "center";
}) {
  return (
    <button
      type="button"
      onClick={onClick}
      data-testid={testId}
      aria-describedby={describedBy}
      className={cn(
        // A wrapped label stays aligned with its first line.
        "rounded-sm text-sm text-primary underline-offset-4 outline-none hover:underline focus-visible:ring-2 focus-visible:ring-ring",
        align === "start" ? "text-left" : "text-center",
      )}
    >
      {children}
    </button>
  );
}

function FieldRow({
  id,
  label,
  problem,
  children,
  className,
}: {
  id: string;
  label: string;
  problem: FieldProblem | undefined;
  children: ReactNode;
  className?: string;
}) {
  return (
    <div className={cn("flex flex-col gap-2", className)}>
      <Label htmlFor={id}>{label}</Label>
      {children}
      {problem && (
        <p id={`${id}-problem`} className="text-sm text-destructive" data-testid="field-problem">
          {translate(problemKey[problem])}
        </p>
      )}
    </div>
  );
}

export function AuthScreen() {
  const { t } = useTranslation();
  const account = useAccount();
  const accountRef = useRef(account);
  accountRef.current = account;
  const [state, dispatch] = useReducer(authScreenReducer, initialAuthScreenState);
  const ids = useId();
  const signUp = state.mode === "signUp";
  const googleAbort = useRef<AbortController | null>(null);
  const mounted = useRef(true);
  const refs = {
    email: useRef<HTMLInputElement>(null),
    password: useRef<HTMLInputElement>(null),
    confirmPassword: useRef<HTMLInputElement>(null),
    errorBox: useRef<HTMLDivElement>(null),
    submit: useRef<HTMLButtonElement>(null),
    google: useRef<HTMLButtonElement>(null),
    googleCancel: useRef<HTMLButtonElement>(null),
  } satisfies Record<FocusTarget, unknown>;

  useEffect(() => {
    mounted.current = true;
    // Arriving here (at start or after signing out), the focus would otherwise rest on nothing.
    if (!document.activeElement || document.activeElement === document.body) refs.email.current?.focus();
    return () => {
      mounted.current = false;
      // Left because the Google sign-in set the session: its wait ends by itself and its
      // outcome still gets its notice. Left otherwise: the browser's wait is ended.
      if (!accountRef.current.hasSessionNow()) {
        googleAbort.current?.abort(new DOMException("The sign-in screen was left", "AbortError"));
      }
    };
  }, []);

  useEffect(() => {
    if (state.focus) refs[state.focus.target].current?.focus();
  }, [state.focus]);

  const fieldId = (f: Field) => `${ids}-${f}`;
  const edit = (field: Field) => (e: { target: { value: string } }) => dispatch({ type: "edit", field, value: e.target.value });
  const act = (a: AuthScreenAction) => () => dispatch(a);
  const forgotPassword = () => openExternal(websitePage("/app"));
  const opensInBrowserId = `${ids}-opens-in-browser`;

  /** When a button's work ends, the focus returns to it unless something else has taken it. */
  const returnFocusTo = useRef<FocusTarget | null>(null);
  const endBusy = (returnTo: FocusTarget) => {
    if (!mounted.current) return;
    returnFocusTo.current = returnTo;
    dispatch({ type: "busy", busy: false });
  };
  useEffect(() => {
    const target = returnFocusTo.current;
    if (state.busy || !target) return;
    returnFocusTo.current = null;
    // Disabled while busy, or gone with the panel that held it, the focused control let go of the focus.
    const active = document.activeElement;
    if (!active || active === document.body) dispatch({ type: "focus", target });
  }, [state.busy]);

  const submitSignIn = async () => {
    const { error } = await account.signInWithPassword(state.email, state.password);
    const outcome = signInOutcome(error);
    if (outcome.kind === "box") dispatch({ type: "showSignInError" });
    else if (outcome.kind === "toast") toast.error(textOf(outcome.readable));
    else toast.success(translate("auth.signInSuccess"));
  };

  const submitSignUp = async () => {
    const outcome = signUpOutcome(await account.signUp(state.email, state.password));
    if (outcome.kind === "box") {
      dispatch({ type: "showSignUpError" });
      return;
    }
    if (outcome.kind === "failed") {
      toast.error(translate("auth.signUpError"));
      return;
    }
    if (outcome.session) {
      const { error } = await account.setSession(outcome.session);
      if (error) {
        toast.error(textOf(readableFailure(error)));
        return;
      }
    }
    toast.success(translate("auth.signUpSuccess"));
  };

  const onSubmit = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    if (state.busy) return;
    const problems = fieldProblemsOf(state);
    if (Object.keys(problems).length > 0) {
      dispatch({ type: "fieldProblems", problems });
      return;
    }
    if (signUp && state.password !== state.confirmPassword) {
      // Nothing is sent; the confirmation stays marked until either password changes.
      toast.error(translate("auth.passwordMismatch"));
      dispatch({ type: "fieldProblems", problems: { confirmPassword: "mismatch" } });
      return;
    }
    dispatch({ type: "busy", busy: "form" });
    try {
      if (signUp) await submitSignUp();
      else await submitSignIn();
    } catch (err) {
      toast.error(textOf(readableFailure(err as Error)));
    } finally {
      endBusy("submit");
    }
  };

  const runGoogle = async () => {
    const controller = new AbortController();
    googleAbort.current = controller;
    dispatch({ type: "busy", busy: "google" });
    // The Google button is disabled now; the focus moves to the way out.
    dispatch({ type: "focus", target: "googleCancel" });
    let again = false;
    try {
      const outcome = await account.signInWithGoogle(controller.signal);
      if (outcome === "signedIn") toast.success(translate("auth.signInSuccess"));
      else if (outcome === "cancelled") toast.info(translate("account.googleCancelled"));
      else toast.error(translate("account.googleFailed"));
    } catch (err) {
      if (controller.signal.aborted) again = controller.signal.reason === "again";
      else toast.error(googleFailureText(err, translate("auth.signInError"), translate("account.googleLaunchedTwice")));
    } finally {
      if (googleAbort.current === controller) googleAbort.current = null;
      endBusy("google");
    }
    if (again && mounted.current) await runGoogle();
  };

  const onGoogle = () => {
    if (state.busy) return;
    void runGoogle();
  };

  const waitingForBrowser = state.busy === "google";
  const problemOf = (f: Field) => state.fieldProblems[f];
  const inputProps = (f: Field) => ({
    id: fieldId(f),
    ref: refs[f],
    name: f,
    value: state[f],
    onChange: edit(f),
    "aria-required": true as const,
    "aria-invalid": problemOf(f) ? (true as const) : undefined,
    "aria-describedby": problemOf(f) ? `${fieldId(f)}-problem` : undefined,
  });

  return (
    <div className="w-full max-w-sm" data-testid="auth-screen" data-mode={state.mode}>
      <div className="flex flex-col gap-6 p-6">
        <h1 className="text-center font-serif text-3xl font-bold">{signUp ? t("auth.signUp") : t("auth.signIn")}</h1>

        {account.sessionEnded && (
          <div role="status" className="flex gap-2 rounded-lg border bg-card p-3 text-sm" data-testid="session-ended">
            <Info className="mt-0.5 h-4 w-4 shrink-0 text-primary" aria-hidden="true" />
            <p>{t("account.sessionEnded")}</p>
          </div>
        )}

        {/* The program checks the fields itself, so its messages follow the chosen language. */}
        <form className="flex flex-col gap-4" onSubmit={onSubmit} noValidate>
          <FieldRow id={fieldId("email")} label={t("auth.email")} problem={problemOf("email")} className={PRIVATE_CONTENT}>
            <Input {...inputProps("email")} type="email" autoComplete="email" placeholder={t("auth.emailPlaceholder")} />
          </FieldRow>
          <FieldRow id={fieldId("password")} label={t("auth.password")} problem={problemOf("password")}>
            <Input {...inputProps("password")} type="password" autoComplete={signUp ? "new-password" : "current-password"} />
          </FieldRow>
          {signUp && (
            <FieldRow id={fieldId("confirmPassword")} label={t("auth.confirmPassword")} problem={problemOf("confirmPassword")}>
              <Input {...inputProps("confirmPassword")} type="password" autoComplete="new-password" />
            </FieldRow>
          )}

          <Button
            ref={refs.submit}
            type="submit"
            className="w-full"
            disabled={!!state.busy}
            aria-busy={state.busy === "form"}
            data-testid="auth-submit"
          >
            {state.busy === "form" ? (
              <Spinner label={signUp ? t("auth.submitSignUp") : t("auth.submitSignIn")} />
            ) : signUp ? (
              t("auth.submitSignUp")
            ) : (
              t("auth.submitSignIn")
            )}
          </Button>

          <span id={opensInBrowserId} className="sr-only">
            {t("shell.opensInBrowser")}
          </span>

          {!signUp &&
            (state.signInErrorShown ? (
              <ErrorBox text={t("auth.signInError")} boxRef={refs.errorBox}>
                <TextButton onClick={act({ type: "createAccountInstead" })} testId="auth-create-instead">
                  {t("auth.createAccountInstead")} →
                </TextButton>
                <TextButton onClick={forgotPassword} describedBy={opensInBrowserId} testId="auth-forgot-password">
                  {t("auth.forgotPassword")} <ExternalLink className="inline h-3 w-3 align-baseline" aria-hidden="true" />
                </TextButton>
              </ErrorBox>
            ) : (
              <div className="flex flex-col items-center gap-1">
                <TextButton onClick={act({ type: "toggleMode" })} testId="auth-toggle" align="center">
                  🎁 {t("auth.toggleToSignUp")} →
                </TextButton>
                <TextButton onClick={forgotPassword} describedBy={opensInBrowserId} testId="auth-forgot-password" align="center">
                  {t("auth.forgotPassword")} <ExternalLink className="inline h-3 w-3 align-baseline" aria-hidden="true" />
                </TextButton>
              </div>
            ))}

          {signUp &&
            (state.signUpErrorShown ? (
              <ErrorBox text={t("auth.signUpError")} boxRef={refs.errorBox}>
                <TextButton onClick={act({ type: "signInInstead" })} testId="auth-signin-instead">
                  {t("auth.signInInstead")} →
                </TextButton>
              </ErrorBox>
            ) : (
              <div className="flex flex-col items-center">
                <TextButton onClick={act({ type: "toggleMode" })} testId="auth-toggle" align="center">
                  {t("auth.toggleToSignIn")} →
                </TextButton>
              </div>
            ))}
        </form>

        <Separator />

        <div className="flex flex-col gap-3">
          <Button
            ref={refs.google}
            variant="outline"
            className="w-full"
            disabled={!!state.busy}
            aria-busy={waitingForBrowser}
            onClick={onGoogle}
            data-testid="auth-google"
          >
            {waitingForBrowser ? (
              <Spinner />
            ) : (
              // Decorative: the label names the provider.
              <img src="/auth/google.svg" alt="" aria-hidden="true" className="h-4 w-4" />
            )}
            {signUp ? t("auth.googleSignUp") : t("auth.googleSignIn")}
          </Button>

          {waitingForBrowser && (
            <div className="flex flex-col gap-3 rounded-lg border bg-card p-3 text-sm" data-testid="google-waiting">
              <div role="status" className="flex flex-col gap-1">
                <p className="font-medium">{t("account.googleWaiting")}</p>
                <p className="text-muted-foreground">{t("account.googleWaitingHint")}</p>
              </div>
              <div className="flex flex-wrap gap-2">
                <Button
                  ref={refs.googleCancel}
                  variant="outline"
                  size="sm"
                  onClick={() => googleAbort.current?.abort("cancel")}
                  data-testid="google-cancel"
                >
                  {t("account.googleCancel")}
                </Button>
                <Button
                  variant="ghost"
                  size="sm"
                  onClick={() => googleAbort.current?.abort("again")}
                  aria-describedby={opensInBrowserId}
                  data-testid="google-reopen"
                >
                  {t("account.googleReopen")}
                  <ExternalLink className="h-3 w-3" aria-hidden="true" />
                </Button>
              </div>
            </div>
          )}
        </div>
      </div>
    </div>
  );
}
