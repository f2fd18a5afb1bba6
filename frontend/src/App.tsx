import type { PostHog } from "posthog-js";
import { PostHogProvider } from "posthog-js/react";
import { useState } from "react";
import { RouterProvider } from "react-router-dom";
import { AuthProvider } from "./account/AuthProvider";
import { AppToaster } from "./shell/AppToaster";
import { createAppRouter } from "./shell/routes";
import { TooltipProvider } from "./ui/Tooltip";

/** Analytics context › tooltips (no delay) › account › router and toast area. */
export function App({ analytics }: { analytics: PostHog }) {
  const [router] = useState(createAppRouter);
  return (
    <PostHogProvider client={analytics}>
      <TooltipProvider delayDuration={0}>
        <AuthProvider>
          <RouterProvider router={router} />
          <AppToaster />
        </AuthProvider>
      </TooltipProvider>
    </PostHogProvider>
  );
}
