import * as Popover from "@radix-ui/react-popover";
import { Check, Globe } from "lucide-react";
import { useId, useRef, useState, type KeyboardEvent } from "react";
import { changeLanguage, currentLanguage, LANGUAGES, languageEntry, useTranslation } from "../../i18n";
import { buttonClass } from "../../ui/Button";
import { cn } from "../../ui/cn";
import { Tooltip } from "../../ui/Tooltip";

export function LanguageSwitcher() {
  // Subscribing to the translation layer redraws this on every language change.
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const listRef = useRef<HTMLDivElement>(null);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const menuId = `language-menu-${useId().replace(/:/g, "")}`;
  /** Set when Tab leaves the menu forward: once closed, the focus goes on past the button. */
  const tabOnward = useRef(false);
  const code = currentLanguage();
  // A regional code such as de-DE shows German texts yet names English here.
  const active = languageEntry(code);

  const choose = (next: string) => {
    setOpen(false);
    void changeLanguage(next);
  };

  // One Tab stop: arrow keys, Home and End move between the entries; Tab leaves the menu
  // (closing it) for the control after the button, Shift+Tab for the button itself.
  const onListKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const items = Array.from(listRef.current?.querySelectorAll<HTMLButtonElement>("[role=menuitemradio]") ?? []);
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === "Tab") {
      e.preventDefault();
      tabOnward.current = !e.shiftKey;
      setOpen(false);
      return;
    }
    let next = -1;
    if (e.key === "ArrowDown") next = at < 0 ? 0 : (at + 1) % items.length;
    else if (e.key === "ArrowUp") next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = items.length - 1;
    if (next >= 0) {
      e.preventDefault();
      items.forEach((item, i) => (item.tabIndex = i === next ? 0 : -1));
      items[next]?.focus();
    }
  };

  const onCloseAutoFocus = (e: Event) => {
    if (!tabOnward.current) return;
    tabOnward.current = false;
    e.preventDefault();
    const trigger = triggerRef.current;
    if (!trigger) return;
    const focusable = Array.from(
      document.querySelectorAll<HTMLElement>("a[href], button:not([disabled]), input:not([disabled]), select, textarea, [tabindex]:not([tabindex='-1'])"),
    ).filter((el) => el.tabIndex >= 0 && !el.closest("[inert]") && el.getClientRects().length > 0);
    const after = focusable[focusable.indexOf(trigger) + 1];
    (after ?? trigger).focus();
  };

  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Tooltip content={active.label}>
        <Popover.Trigger
          ref={triggerRef}
          className={buttonClass("ghost", "icon")}
          // Says what the button chooses, then the choice; the tooltip shows the language's own name.
          aria-label={`${t("shell.language")}: ${active.label}`}
          aria-haspopup="menu"
          aria-controls={open ? menuId : undefined}
          data-testid="language-switcher"
        >
          <Globe className="h-4 w-4" aria-hidden="true" />
        </Popover.Trigger>
      </Tooltip>
      <Popover.Portal>
        <Popover.Content
          align="end"
          sideOffset={4}
          className="z-50 w-48 overflow-y-auto rounded-lg border bg-popover p-1 text-popover-foreground shadow-md outline-none animate-fade-in"
          style={{ maxHeight: "min(500px, var(--radix-popover-content-available-height))" }}
          onCloseAutoFocus={onCloseAutoFocus}
          onOpenAutoFocus={(e) => {
            // Put the focus on the active entry rather than the first one.
            e.preventDefault();
            const el =
              listRef.current?.querySelector<HTMLButtonElement>("[aria-checked=true]") ??
              listRef.current?.querySelector<HTMLButtonElement>("[role=menuitemradio]");
            el?.focus();
          }}
        >
          <div ref={listRef} id={menuId} role="menu" aria-label={t("shell.language")} onKeyDown={onListKeyDown}>
            <div role="group" aria-label={t("shell.language")}>
              {LANGUAGES.map((lang, i) => {
                const isActive = lang.code === code;
                // The one Tab stop is the active entry (the first when none is active).
                const tabStop = active.code === code ? isActive : i === 0;
                return (
                  <button
                    key={lang.code}
                    type="button"
                    role="menuitemradio"
                    aria-checked={isActive}
                    tabIndex={tabStop ? 0 : -1}
                    lang={lang.code}
                    onClick={() => choose(lang.code)}
                    className={cn(
                      "flex w-full items-center justify-between rounded-md px-2 py-1.5 text-left text-sm outline-none",
                      "hover:bg-accent focus-visible:bg-accent focus-visible:ring-2 focus-visible:ring-ring",
                      isActive && "font-bold",
                    )}
                  >
                    <span>{lang.label}</span>
                    {isActive && <Check className="h-4 w-4" aria-hidden="true" />}
                  </button>
                );
              })}
            </div>
          </div>
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
