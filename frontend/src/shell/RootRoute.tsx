import { Outlet } from "react-router-dom";
import { useAccount } from "../account/AuthProvider";
import { CreditsDialogProvider } from "../account/CreditsDialog";
import { RecognisedTextProvider } from "../image/recognised/RecognisedTextProvider";
import { NavigationGuardProvider } from "./guard/NavigationGuard";
import { Layout } from "./Layout";
import { Spinner } from "../ui/Spinner";
import { useTranslation } from "../i18n";

/** Spinner until the stored session is known; then the guard, the credits dialog and the frame. */
export function RootRoute() {
  const { t } = useTranslation();
  const { loading } = useAccount();
  if (loading) {
    return (
      <div className="flex h-screen w-full items-center justify-center">
        <Spinner className="h-8 w-8 text-muted-foreground" label={t("shell.loading")} />
      </div>
    );
  }
  return (
    <NavigationGuardProvider>
      <CreditsDialogProvider>
        <RecognisedTextProvider>
          <Layout>
            <Outlet />
          </Layout>
        </RecognisedTextProvider>
      </CreditsDialogProvider>
    </NavigationGuardProvider>
  );
}
