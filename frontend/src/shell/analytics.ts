import posthog, { type PostHog } from "posthog-js";
import { settings } from "../net/settings";

/**
 * Starts the usage-analytics client with the build's token and endpoint and
 * returns it for the analytics context. With an empty token it stays off and
 * sends nothing. It never loads code from the network: the page runs only
 * the scripts it was built with.
 */
export function startAnalytics(token = settings.analyticsToken, endpoint = settings.analyticsEndpoint): PostHog {
  if (token.trim() === "") return posthog;
  posthog.init(token, {
    ...(endpoint.trim() !== "" ? { api_host: endpoint } : {}),
    disable_external_dependency_loading: true,
    persistence: "localStorage",
  });
  return posthog;
}
