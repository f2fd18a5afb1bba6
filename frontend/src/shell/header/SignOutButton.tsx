import { LogOut } from "lucide-react";
import { useState } from "react";
import { useAccount } from "../../account/AuthProvider";
import { useNavigationGuard } from "../guard/NavigationGuard";
import { Button } from "../../ui/Button";
import { Spinner } from "../../ui/Spinner";
import { Tooltip } from "../../ui/Tooltip";
import { useTranslation } from "../../i18n";

export function SignOutButton() {
  const { t } = useTranslation();
  const { signOut } = useAccount();
  const guard = useNavigationGuard();
  const [busy, setBusy] = useState(false);

  const onClick = async () => {
    // A running workflow would fail if its screen went away: refuse and say why.
    if (guard.guarded) {
      guard.showNotice();
      return;
    }
    setBusy(true);
    try {
      await signOut();
    } finally {
      setBusy(false);
    }
  };

  return (
    <Tooltip content={t("shell.signOut")}>
      <Button
        variant="ghost"
        size="icon"
        aria-label={t("shell.signOut")}
        aria-busy={busy}
        disabled={busy}
        onClick={onClick}
        data-testid="sign-out"
      >
        {busy ? <Spinner /> : <LogOut className="h-4 w-4" aria-hidden="true" />}
      </Button>
    </Tooltip>
  );
}
