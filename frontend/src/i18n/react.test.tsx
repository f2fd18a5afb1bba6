// @vitest-environment happy-dom
import { act } from "react";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { changeLanguage, initI18n, useTranslation } from "./index";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

function Title() {
  const { t } = useTranslation();
  return <h1>{t("greet")}</h1>;
}

it("redraws visible texts at once when the language changes", async () => {
  localStorage.setItem("i18nextLng", "en");
  await initI18n({ resources: { en: { translation: { greet: "Hello" } }, ja: { translation: { greet: "こんにちは" } } } });
  const el = document.createElement("div");
  const root = createRoot(el);
  await act(async () => root.render(<Title />));
  expect(el.textContent).toBe("Hello");
  await act(async () => changeLanguage("ja"));
  expect(el.textContent).toBe("こんにちは");
  await act(async () => root.unmount());
});
