// Records for the unit tests.
import type { ProxyStatus } from "./types";

// A running proxy on the ports it was asked for, unless told otherwise.
export const proxy_status = (over: Partial<ProxyStatus> = {}): ProxyStatus => ({
  running: true,
  http_port: 80,
  https_port: 443,
  public_http_port: null,
  public_https_port: null,
  requested_http_port: 80,
  requested_https_port: 443,
  errors: [],
  ...over,
});
