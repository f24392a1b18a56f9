import { expect, test } from "vitest";
import { is_secret_header } from "./secret_headers";

test.each([
  ["Authorization", true],
  ["PROXY-AUTHORIZATION", true],
  ["Cookie", true],
  ["set-cookie", true],
  ["X-Api-Key", true],
  ["X-Auth-Token", true],
  ["x-csrf-token", true],
  ["X-Session-Id", true],
  ["X-Upstream-Token", true],
  ["client_secret", true],
  ["X-Password-Hint", true],
  ["Accept", false],
  ["Location", false],
  ["X-Authorization-Mode", false],
  ["Cookies", false],
])("%s secret: %s", (name, secret) => {
  expect(is_secret_header(name)).toBe(secret);
});
