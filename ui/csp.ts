// The page's Content-Security-Policy, the same text the desktop program sends
// as a header on every answer (desktop/include/bramblecot/desktop/page_files.hpp).
// Nothing of the page needs inline script or style, eval, or another origin;
// pictures from captured bodies arrive as data: URLs.
export const CONTENT_SECURITY_POLICY =
  "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self' data:; " +
  "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; " +
  "object-src 'none'";

// A meta element cannot carry frame-ancestors (browsers ignore it there and
// say so); the built page carries the rest, so it is strict in any host.
export const META_CONTENT_SECURITY_POLICY = CONTENT_SECURITY_POLICY.split("; ")
  .filter((d) => !d.startsWith("frame-ancestors"))
  .join("; ");
