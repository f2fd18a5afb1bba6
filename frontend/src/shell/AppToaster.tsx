import { CircleCheck, Info, OctagonX } from "lucide-react";
import { Toaster } from "sonner";
import { PRIVATE_CONTENT } from "../ui/privacy";
import { useTranslation } from "../i18n";

/** The one toast area: top centre, 4 s each, at most three at once. */
export function AppToaster() {
  const { t } = useTranslation();
  return (
    <Toaster
      position="top-center"
      duration={4000}
      visibleToasts={3}
      containerAriaLabel={t("shell.notifications")}
      // Notices can name the user's files.
      className={PRIVATE_CONTENT}
      icons={{
        success: <CircleCheck className="h-4 w-4" />,
        info: <Info className="h-4 w-4" />,
        error: <OctagonX className="h-4 w-4" />,
      }}
    />
  );
}
