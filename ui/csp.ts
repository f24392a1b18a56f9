// The page's Content-Security-Policy. The built page carries it in a meta
// element; the program serves the same text as a header on every answer.
// Nothing of the page needs inline script or style, eval, or another origin;
// pictures from captured bodies arrive as data: URLs.
export const CONTENT_SECURITY_POLICY = [
  "default-src 'self'",
  "script-src 'self'",
  "style-src 'self'",
  "img-src 'self' data:",
  "font-src 'self'",
  "connect-src 'self'",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join("; ");
