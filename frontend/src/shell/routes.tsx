import { lazy, Suspense, type ReactNode } from "react";
import { createHashRouter, Navigate } from "react-router-dom";
import { AuthScreen } from "./auth/AuthScreen";
import { Dashboard } from "./dashboard/Dashboard";
import { SignedInGate, SignedOutGate } from "./gates";
import { paths } from "./navigation";
import { RootRoute } from "./RootRoute";
import { Spinner } from "../ui/Spinner";
import { useTranslation } from "../i18n";

// The PDF screen and the conversion code only it uses load on first visit, in chunks of their own.
const PdfOcrScreen = lazy(() => import("../pdf/PdfOcrScreen"));
// The three image screens share one chunk, which brings the image workflow with it.
const imageScreens = () => import("../image/screens/screens");
const ImageOcrScreen = lazy(() => imageScreens().then((m) => ({ default: m.ImageOcrScreen })));
const ImageTableScreen = lazy(() => imageScreens().then((m) => ({ default: m.ImageTableScreen })));
const ImageExtractionScreen = lazy(() => imageScreens().then((m) => ({ default: m.ImageExtractionScreen })));

function ScreenLoading() {
  const { t } = useTranslation();
  return (
    <div className="flex h-[calc(100vh-3.5rem)] items-center justify-center">
      <Spinner className="h-6 w-6 text-muted-foreground" label={t("shell.loading")} />
    </div>
  );
}

/** Shows a spinner in the content area while a screen's chunk loads. */
function LazyScreen({ children }: { children: ReactNode }) {
  return (
    <Suspense fallback={<ScreenLoading />}>
      {children}
    </Suspense>
  );
}

/** The route table, kept in the address fragment (#/pdf-ocr). Every redirect replaces the entry. */
export function createAppRouter() {
  return createHashRouter([
    {
      path: "/",
      element: <RootRoute />,
      children: [
        {
          element: <SignedOutGate />,
          children: [{ path: paths.auth, element: <AuthScreen /> }],
        },
        {
          element: <SignedInGate />,
          children: [
            { index: true, element: <Dashboard /> },
            { path: paths.pdfOcr, element: <LazyScreen><PdfOcrScreen /></LazyScreen> },
            { path: paths.imageOcr, element: <LazyScreen><ImageOcrScreen /></LazyScreen> },
            { path: paths.imageTable, element: <LazyScreen><ImageTableScreen /></LazyScreen> },
            { path: paths.imageExtraction, element: <LazyScreen><ImageExtractionScreen /></LazyScreen> },
          ],
        },
        { path: "*", element: <Navigate to={paths.dashboard} replace /> },
      ],
    },
  ]);
}
