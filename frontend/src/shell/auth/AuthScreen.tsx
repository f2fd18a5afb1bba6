import { CircleAlert } from "lucide-react";
import { useId, useReducer, type FormEvent, type ReactNode } from "react";
import { toast } from "sonner";
import { useAccount } from "../../account/AuthProvider";
import { t as translate, useTranslation } from "../../i18n";
import { websitePage } from "../../net/settings";
import { openExternal } from "../openExternal";
import { Button } from "../../ui/Button";
import { Input, Label, Separator } from "../../ui/fields";
import { PRIVATE_CONTENT } from "../../ui/privacy";
import { Spinner } from "../../ui/Spinner";
import {
  authScreenReducer,
  googleFailureText,
  initialAuthScreenState,
  signInOutcome,
  signUpOutcome,
  type AuthScreenAction,
} from "./authScreenState";

function ErrorBox({ text, children }: { text: string; children: ReactNode }) {
  return (
    <div role="alert" className="flex gap-2 rounded-lg border border-destructive/30 bg-destructive/10 p-3 text-sm" data-testid="auth-error-box">
      <CircleAlert className="mt-0.5 h-4 w-4 shrink-0 text-destructive" aria-hidden="true" />
      <div className="flex flex-col items-start gap-1">
        <p className="text-destructive">{text}</p>
        {children}
      </div>
    </div>
  );
}

function TextButton({ onClick, children, testId }: { onClick: () => void; children: ReactNode; testId?: string }) {
  return (
    <button
      type="button"
      onClick={onClick}
      data-testid={testId}
      className="rounded-sm text-sm text-primary underline-offset-4 outline-none hover:underline focus-visible:ring-2 focus-visible:ring-ring"
    >
      {children}
    </button>
  );
}

export function AuthScreen() {
  const { t } = useTranslation();
  const account = useAccount();
  const [state, dispatch] = useReducer(authScreenReducer, initialAuthScreenState);
  const ids = useId();
  const signUp = state.mode === "signUp";

  const edit = (field: "email" | "password" | "confirmPassword") => (e: { target: { value: string } }) =>
    dispatch({ type: "edit", field, value: e.target.value });
  const act = (a: AuthScreenAction) => () => dispatch(a);
  const forgotPassword = () => openExternal(websitePage("/app"));

  const submitSignIn = async () => {
    const { error } = await account.signInWithPassword(state.email, state.password);
    const outcome = signInOutcome(error);
    if (outcome.kind === "box") dispatch({ type: "showSignInError" });
    else if (outcome.kind === "toast") toast.error(outcome.message);
    else toast.success(translate("auth.signInSuccess"));
  };

  const submitSignUp = async () => {
    if (state.password !== state.confirmPassword) {
      toast.error(translate("auth.passwordMismatch"));
      return;
    }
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
        toast.error(error.message);
        return;
      }
    }
    toast.success(translate("auth.signUpSuccess"));
  };

  const onSubmit = async (e: FormEvent<HTMLFormElement>) => {
    e.preventDefault();
    if (state.busy) return;
    dispatch({ type: "busy", busy: true });
    try {
      if (signUp) await submitSignUp();
      else await submitSignIn();
    } catch (err) {
      toast.error(err instanceof Error ? err.message : String(err));
    } finally {
      dispatch({ type: "busy", busy: false });
    }
  };

  const onGoogle = async () => {
    if (state.busy) return;
    dispatch({ type: "busy", busy: true });
    // An abandoned browser sign-in ends on the desktop side's own time limit,
    // which fails the call with its message.
    try {
      await account.signInWithGoogle();
    } catch (err) {
      toast.error(googleFailureText(err, translate("auth.signInError")));
    } finally {
      dispatch({ type: "busy", busy: false });
    }
  };

  return (
    <div className="w-full max-w-sm" data-testid="auth-screen" data-mode={state.mode}>
      <div className="flex flex-col gap-6 p-6">
        <h1 className="text-center font-serif text-3xl font-bold">{signUp ? t("auth.signUp") : t("auth.signIn")}</h1>

        <form className="flex flex-col gap-4" onSubmit={onSubmit}>
          <div className={`flex flex-col gap-2 ${PRIVATE_CONTENT}`}>
            <Label htmlFor={`${ids}-email`}>{t("auth.email")}</Label>
            <Input
              id={`${ids}-email`}
              type="email"
              name="email"
              autoComplete="email"
              placeholder={t("auth.emailPlaceholder")}
              required
              value={state.email}
              onChange={edit("email")}
            />
          </div>
          <div className="flex flex-col gap-2">
            <Label htmlFor={`${ids}-password`}>{t("auth.password")}</Label>
            <Input
              id={`${ids}-password`}
              type="password"
              name="password"
              autoComplete={signUp ? "new-password" : "current-password"}
              required
              value={state.password}
              onChange={edit("password")}
            />
          </div>
          {signUp && (
            <div className="flex flex-col gap-2">
              <Label htmlFor={`${ids}-confirm`}>{t("auth.confirmPassword")}</Label>
              <Input
                id={`${ids}-confirm`}
                type="password"
                name="confirmPassword"
                autoComplete="new-password"
                required
                value={state.confirmPassword}
                onChange={edit("confirmPassword")}
              />
            </div>
          )}

          <Button type="submit" className="w-full" disabled={state.busy} aria-busy={state.busy} data-testid="auth-submit">
            {state.busy ? (
              <Spinner label={signUp ? t("auth.submitSignUp") : t("auth.submitSignIn")} />
            ) : signUp ? (
              t("auth.submitSignUp")
            ) : (
              t("auth.submitSignIn")
            )}
          </Button>

          {!signUp &&
            (state.signInErrorShown ? (
              <ErrorBox text={t("auth.signInError")}>
                <TextButton onClick={act({ type: "createAccountInstead" })} testId="auth-create-instead">
                  {t("auth.createAccountInstead")} →
                </TextButton>
                <TextButton onClick={forgotPassword}>{t("auth.forgotPassword")}</TextButton>
              </ErrorBox>
            ) : (
              <div className="flex flex-col items-center gap-1">
                <TextButton onClick={act({ type: "toggleMode" })} testId="auth-toggle">
                  🎁 {t("auth.toggleToSignUp")} →
                </TextButton>
                <TextButton onClick={forgotPassword}>{t("auth.forgotPassword")}</TextButton>
              </div>
            ))}

          {signUp &&
            (state.signUpErrorShown ? (
              <ErrorBox text={t("auth.signUpError")}>
                <TextButton onClick={act({ type: "signInInstead" })} testId="auth-signin-instead">
                  {t("auth.signInInstead")} →
                </TextButton>
              </ErrorBox>
            ) : (
              <div className="flex flex-col items-center">
                <TextButton onClick={act({ type: "toggleMode" })} testId="auth-toggle">
                  {t("auth.toggleToSignIn")} →
                </TextButton>
              </div>
            ))}
        </form>

        <Separator />

        <Button variant="outline" className="w-full" disabled={state.busy} onClick={onGoogle} data-testid="auth-google">
          <img src="/auth/google.svg" alt="google login" className="h-4 w-4" />
          {signUp ? t("auth.googleSignUp") : t("auth.googleSignIn")}
        </Button>
      </div>
    </div>
  );
}
