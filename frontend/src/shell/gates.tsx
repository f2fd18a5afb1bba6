import { Navigate, Outlet } from "react-router-dom";
import { useAccount } from "../account/AuthProvider";
import { paths } from "./navigation";

/** Renders its routes only with a session; otherwise replaces the address with /auth. */
export function SignedInGate() {
  const { session } = useAccount();
  if (!session) return <Navigate to={paths.auth} replace />;
  return <Outlet />;
}

/** The reverse: with a session it replaces the address with /, else it centres its route below the header. */
export function SignedOutGate() {
  const { session } = useAccount();
  if (session) return <Navigate to={paths.dashboard} replace />;
  return (
    // At least the window's height below the header; a taller card scrolls the window itself.
    <div className="flex min-h-[calc(100vh-3.5rem)] items-center justify-center p-4">
      <Outlet />
    </div>
  );
}
