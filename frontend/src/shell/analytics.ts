import posthog, { type PostHog, type PostHogConfig } from "posthog-js";
import { settings } from "../net/settings";

/**
 * What the analytics client may collect by itself: which controls are used, on
 * which screen, never what the user sees in them. No element text or attribute
 * (the e-mail, file names and paths, recognised text) leaves with an automatic
 * event, field values are never read, and the features that would record the
 * screen, the page's requests or error messages (which can name files) stay off
 * whatever the project's remote settings say.
 */
export function analyticsConfig(endpoint: string): Partial<PostHogConfig> {
  return {
    ...(endpoint.trim() !== "" ? { api_host: endpoint } : {}),
    // It never loads code from the network: the page runs only the scripts it was built with.
    disable_external_dependency_loading: true,
    persistence: "localStorage",
    mask_all_text: true,
    mask_all_element_attributes: true,
    mask_personal_data_properties: true,
    autocapture: { capture_copied_text: false, capture_value_css_selector_allowlist: [] },
    disable_session_recording: true,
    capture_exceptions: false,
    capture_dead_clicks: false,
    capture_performance: false,
    disable_surveys: true,
  };
}

/**
 * Starts the usage-analytics client with the build's token and endpoint and
 * returns it for the analytics context. With an empty token it stays off and
 * sends nothing.
 */
export function startAnalytics(token = settings.analyticsToken, endpoint = settings.analyticsEndpoint): PostHog {
  if (token.trim() === "") return posthog;
  posthog.init(token, analyticsConfig(endpoint));
  return posthog;
}
