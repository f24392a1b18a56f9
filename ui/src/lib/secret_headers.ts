// The one list of secret header names. Every copy format hides these, and the
// core's redaction of shared snapshots uses the same names and words
// (core/src/records/captured.cpp, `is_secret_header`), so a shared page never shows
// more than a local copy. Both run the cases of tests/cases/secret_headers.json.
export const SECRET_HEADER_NAMES = [
  "authorization",
  "proxy-authorization",
  "cookie",
  "set-cookie",
  "x-api-key",
  "x-auth-token",
  "x-csrf-token",
] as const;

// A name holding one of these words anywhere is secret too.
export const SECRET_HEADER_WORDS = ["token", "secret", "password", "session"] as const;

export const SECRET_HEADER_PATTERN = new RegExp(
  `^(${SECRET_HEADER_NAMES.join("|")})$|${SECRET_HEADER_WORDS.join("|")}`,
  "i",
);

export const REDACTED = "\u2022\u2022\u2022\u2022\u2022";

export function is_secret_header(name: string): boolean {
  return SECRET_HEADER_PATTERN.test(name);
}
