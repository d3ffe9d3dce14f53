// The one rule that turns any failure into the text shown to the person.
export function errorText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === "string") return reason;
  return "Something went wrong.";
}

// The short stable code a command gives beside the text of a failure the
// window acts on (see invoke.ts); null for any other failure.
export function errorCode(reason: unknown): string | null {
  const code = typeof reason === "object" && reason !== null ? (reason as { code?: unknown }).code : undefined;
  return typeof code === "string" ? code : null;
}

export const CODE_DIFFERENT_ACCOUNT = "different-account";
export const CODE_EMBEDDED_UNAVAILABLE = "embedded-unavailable";
export const CODE_CANCELLED = "cancelled";
