import { Link, type LinkProps } from "react-router-dom";

/**
 * In-page link used by the sidebar, the logo and the dashboard cards. While a
 * workflow holds a navigation guard the router's blocker refuses the move and
 * shows the guard's notice.
 */
export function AppLink(props: LinkProps) {
  return <Link {...props} />;
}
