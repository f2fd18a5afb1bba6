import * as Popover from "@radix-ui/react-popover";
import { Check, Globe } from "lucide-react";
import { useRef, useState, type KeyboardEvent } from "react";
import { changeLanguage, currentLanguage, LANGUAGES, languageEntry, useTranslation } from "../../i18n";
import { buttonClass } from "../../ui/Button";
import { cn } from "../../ui/cn";
import { Tooltip } from "../../ui/Tooltip";

export function LanguageSwitcher() {
  // Subscribing to the translation layer redraws this on every language change.
  useTranslation();
  const [open, setOpen] = useState(false);
  const listRef = useRef<HTMLDivElement>(null);
  const code = currentLanguage();
  // A regional code such as de-DE shows German texts yet names English here.
  const active = languageEntry(code);

  const choose = (next: string) => {
    setOpen(false);
    void changeLanguage(next);
  };

  // Arrow keys move between entries; Tab still leaves the list.
  const onListKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const items = Array.from(listRef.current?.querySelectorAll<HTMLButtonElement>("[role=menuitemradio]") ?? []);
    const at = items.indexOf(document.activeElement as HTMLButtonElement);
    let next = -1;
    if (e.key === "ArrowDown") next = at < 0 ? 0 : (at + 1) % items.length;
    else if (e.key === "ArrowUp") next = at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = items.length - 1;
    if (next >= 0) {
      e.preventDefault();
      items[next]?.focus();
    }
  };

  return (
    <Popover.Root open={open} onOpenChange={setOpen}>
      <Tooltip content={active.label}>
        <Popover.Trigger
          className={buttonClass("ghost", "icon")}
          aria-label={active.label}
          aria-haspopup="menu"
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
          onOpenAutoFocus={(e) => {
            // Put the focus on the active entry rather than the first one.
            e.preventDefault();
            const el =
              listRef.current?.querySelector<HTMLButtonElement>("[aria-checked=true]") ??
              listRef.current?.querySelector<HTMLButtonElement>("[role=menuitemradio]");
            el?.focus();
          }}
        >
          <div ref={listRef} role="menu" aria-label={active.label} onKeyDown={onListKeyDown}>
            {LANGUAGES.map((lang) => {
              const isActive = lang.code === code;
              return (
                <button
                  key={lang.code}
                  type="button"
                  role="menuitemradio"
                  aria-checked={isActive}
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
        </Popover.Content>
      </Popover.Portal>
    </Popover.Root>
  );
}
