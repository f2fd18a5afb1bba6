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
    <div className="flex h-[calc(100vh-3.5rem)] items-center justify-center overflow-y-auto p-4">
      <Outlet />
    </div>
  );
}
