import { createHashRouter, Navigate } from "react-router-dom";
import { AuthScreen } from "./auth/AuthScreen";
import { Dashboard } from "./dashboard/Dashboard";
import { SignedInGate, SignedOutGate } from "./gates";
import { paths } from "./navigation";
import { PlaceholderScreen } from "./PlaceholderScreen";
import { RootRoute } from "./RootRoute";

// The tool screens; each is replaced by its own screen as it joins the program.
const PdfOcrScreen = PlaceholderScreen;
const ImageOcrScreen = PlaceholderScreen;
const ImageTableScreen = PlaceholderScreen;
const ImageExtractionScreen = PlaceholderScreen;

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
            { path: paths.pdfOcr, element: <PdfOcrScreen /> },
            { path: paths.imageOcr, element: <ImageOcrScreen /> },
            { path: paths.imageTable, element: <ImageTableScreen /> },
            { path: paths.imageExtraction, element: <ImageExtractionScreen /> },
          ],
        },
        { path: "*", element: <Navigate to={paths.dashboard} replace /> },
      ],
    },
  ]);
}
