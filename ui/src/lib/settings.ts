// The Settings page's texts and readings.
import { s } from "./plural";
import type { DaemonInfo, ReloadReport, SystemInfo } from "./types";

// A port field's text: a whole number, held between 0 and 65535; anything
// else is refused (null) rather than stored as 0.
export function settings_port(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  return Math.min(65535, Number(t));
}

export const SETTINGS_PORT_ERROR = "A port is a whole number from 0 to 65535.";

// The title of "Save changes": what it would do, or what holds it back. A
// port field that is not a number holds it back, and says which.
export function save_title(changed: boolean, invalidPorts: string[]): string {
  if (invalidPorts.length > 0) {
    const which = invalidPorts.length === 1 ? `the ${invalidPorts[0]}` : `the ${invalidPorts.join(" and the ")}`;
    return `Correct ${which} first. ${SETTINGS_PORT_ERROR}`;
  }
  return changed ? "Apply the changes below" : "Nothing has changed";
}

export function mode_text(mode: string | null): string {
  if (mode === null) return "…";
  return mode === "app" ? "this app hosts the core and the local API" : `client of the daemon started by ${mode}`;
}

export function api_text(daemon: DaemonInfo | null): string {
  return daemon ? `127.0.0.1:${daemon.port} (pid ${daemon.pid}, v${daemon.version})` : "not running";
}

export function mdns_text(system: SystemInfo | null): string {
  if (!system) return "…";
  if (system.mdns_available && system.mdns_resolves_locally) return "announcing, local resolution ok";
  if (system.mdns_available) return "announcing, but this machine cannot resolve .local (use the hosts file)";
  return "unavailable";
}

export function reload_text(r: ReloadReport): string {
  return `${r.files} project file${s(r.files)}: ${r.domains} domain${s(r.domains)}, ${r.tunnels} public URL${s(r.tunnels)}`;
}

export function linked_text(r: ReloadReport): string {
  return r.errors[0] ?? `Linked: ${r.domains} local domain${s(r.domains)}, ${r.tunnels} public URL${s(r.tunnels)}`;
}

export function download_text(version: string, bytes: number): string {
  const head = `Downloading ${version}…`;
  return bytes > 0 ? `${head} ${(bytes / 1048576).toFixed(1)} MB` : head;
}

// The delete-project confirmation counts in the singular for one endpoint.
export function delete_project_body(n: number): string {
  return n === 1
    ? "The 1 endpoint filed under it stays exactly as it is; it simply stops belonging to a project."
    : `The ${n} endpoints filed under it stay exactly as they are; they simply stop belonging to a project.`;
}

export function cloudflared_version_text(version: string | null): string | null {
  return version ? version.replace(/^cloudflared version /, "") : null;
}
