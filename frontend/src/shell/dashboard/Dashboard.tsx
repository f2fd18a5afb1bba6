import { ArrowRight, CircleArrowUp, ExternalLink } from "lucide-react";
import { useEffect, useState, type KeyboardEvent } from "react";
import { useNavigate } from "react-router-dom";
import { useTranslation } from "../../i18n";
import { settings, supportMailto, websitePage } from "../../net/settings";
import { AppLink } from "../AppLink";
import { openExternal } from "../openExternal";
import { Button, buttonClass } from "../../ui/Button";
import { cn } from "../../ui/cn";
import { ScreenHeading } from "../../ui/ScreenHeading";
import { featureSections, type FeatureCard } from "./features";
import { isNewerVersion } from "./isNewerVersion";
import { fetchLatestVersion } from "./versionCheck";

const openDownloadPage = () => openExternal(websitePage("/desktop"));

function CardBody({ card, comingSoon }: { card: FeatureCard; comingSoon: boolean }) {
  const { t } = useTranslation();
  const Icon = card.icon;
  return (
    <>
      <div className="flex items-start justify-between">
        <div className="flex h-10 w-10 items-center justify-center rounded-lg bg-secondary text-primary">
          <Icon className="h-5 w-5" aria-hidden="true" />
        </div>
        {comingSoon ? (
          <span className="rounded-full border px-2 py-0.5 text-xs text-muted-foreground">{t("dashboard.comingSoon")}</span>
        ) : (
          <ArrowRight className="h-4 w-4 text-muted-foreground transition-transform group-hover:translate-x-0.5" aria-hidden="true" />
        )}
      </div>
      <div className="flex flex-1 flex-col gap-1">
        <h3 className="font-serif text-lg font-semibold leading-tight">{t(card.titleKey)}</h3>
        <p className="text-sm text-muted-foreground">{t(card.descriptionKey)}</p>
      </div>
    </>
  );
}

const cardClass = "group flex min-w-0 flex-col gap-4 rounded-lg border bg-card p-5 text-card-foreground";

function ToolCard({ card }: { card: FeatureCard }) {
  const { t } = useTranslation();
  const navigate = useNavigate();

  if (card.path === null) {
    return (
      <div className={cardClass} data-testid="feature-card" data-coming-soon="true">
        <CardBody card={card} comingSoon />
        <Button variant="outline" className="w-full" disabled>
          {t(card.actionKey)}
        </Button>
      </div>
    );
  }

  const path = card.path;
  // A link opens on Enter by itself; Space is added so the card acts like the button it looks like.
  const onKeyDown = (e: KeyboardEvent<HTMLAnchorElement>) => {
    if (e.key === " ") {
      e.preventDefault();
      navigate(path);
    }
  };
  return (
    <AppLink
      to={path}
      onKeyDown={onKeyDown}
      data-testid="feature-card"
      className={cn(cardClass, "cursor-pointer outline-none transition-colors hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring")}
    >
      <CardBody card={card} comingSoon={false} />
      <span className={buttonClass("outline", "default", "w-full group-hover:bg-card")}>{t(card.actionKey)}</span>
    </AppLink>
  );
}

function UpdateBanner({ latest }: { latest: string }) {
  const { t } = useTranslation();
  return (
    <section
      className="flex flex-wrap items-center gap-4 rounded-lg border border-primary/20 bg-primary/5 p-4"
      data-testid="update-banner"
      aria-labelledby="update-banner-title"
    >
      <CircleArrowUp className="h-6 w-6 shrink-0 text-primary" aria-hidden="true" />
      <div className="flex min-w-0 flex-1 flex-col gap-1">
        <div className="flex flex-wrap items-center gap-2">
          <h2 id="update-banner-title" className="text-base font-semibold">
            {t("dashboard.update.title")}
          </h2>
          <span className="rounded-full bg-primary px-2 py-0.5 font-mono text-xs text-primary-foreground">v{latest}</span>
        </div>
        <p className="text-sm text-muted-foreground">{t("dashboard.update.description", { current: settings.clientVersion })}</p>
      </div>
      <Button onClick={openDownloadPage} aria-describedby="dashboard-opens-in-browser">
        {t("dashboard.update.action")}
        <ExternalLink className="h-3.5 w-3.5" aria-hidden="true" />
      </Button>
    </section>
  );
}

export function Dashboard() {
  const { t } = useTranslation();
  const [latest, setLatest] = useState<string | null>(null);

  // Asked again each time the dashboard is shown.
  useEffect(() => {
    let live = true;
    void fetchLatestVersion().then((v) => {
      if (live) setLatest(v);
    });
    return () => {
      live = false;
    };
  }, []);

  const appVersion = settings.clientVersion;
  const updateAvailable = latest !== null && isNewerVersion(appVersion, latest);

  // The window itself scrolls (wheel anywhere, PageUp/PageDown, its scrollbar at the window's
  // edge); the footer stays at the bottom of the window.
  return (
    <div className="flex min-h-[calc(100vh-3.5rem)] w-full flex-col" data-testid="dashboard">
      <div className="mx-auto flex w-full max-w-4xl flex-1 flex-col gap-8 p-6">
        <ScreenHeading>{t("shell.dashboardTitle")}</ScreenHeading>
        {updateAvailable && latest !== null && <UpdateBanner latest={latest} />}
        {featureSections.map((section) => (
          <section key={section.titleKey} className="flex flex-col gap-3" aria-label={t(section.titleKey)}>
            <h2 className="font-serif text-xl font-semibold">{t(section.titleKey)}</h2>
            {/* Cards share the row and wrap onto a new one rather than scroll sideways. */}
            <div className="grid gap-4 [grid-template-columns:repeat(auto-fit,minmax(min(16rem,100%),1fr))]">
              {section.cards.map((card) => (
                <ToolCard key={card.titleKey} card={card} />
              ))}
            </div>
          </section>
        ))}
      </div>
      <footer className="sticky bottom-0 border-t bg-background">
        <div className="mx-auto flex w-full max-w-4xl flex-wrap items-center justify-between gap-2 px-6 py-3 text-sm text-muted-foreground">
          <p>
            {t("dashboard.footer.contact")}
            <button
              type="button"
              className="rounded-sm text-primary underline-offset-4 outline-none hover:underline focus-visible:ring-2 focus-visible:ring-ring"
              onClick={() => openExternal(supportMailto())}
              aria-describedby="dashboard-opens-mail"
            >
              {settings.supportEmail}
            </button>
          </p>
          {updateAvailable && latest !== null ? (
            <button
              type="button"
              onClick={openDownloadPage}
              aria-describedby="dashboard-opens-in-browser"
              className="flex items-center gap-1 rounded-sm text-xs outline-none hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring"
              data-testid="footer-version"
            >
              {t("dashboard.update.action")} <span className="font-mono">v{latest}</span>
            </button>
          ) : (
            <span className="font-mono text-xs" data-testid="footer-version">
              v{appVersion}
            </span>
          )}
          <span id="dashboard-opens-in-browser" className="sr-only">
            {t("shell.opensInBrowser")}
          </span>
          <span id="dashboard-opens-mail" className="sr-only">
            {t("shell.opensMailApp")}
          </span>
        </div>
      </footer>
    </div>
  );
}
