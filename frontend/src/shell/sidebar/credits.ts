/** The balance shown to the user: credits plus subscription credits, missing or null counting 0. */
export function creditBalance(user: { credits?: unknown; subscription_credits?: unknown } | null | undefined): number {
  const n = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  return user ? n(user.credits) + n(user.subscription_credits) : 0;
}
