import { bridge } from "../bridge";
import { invoke_command } from "../commands";
import type { UpdateInfo, UpdaterProgress } from "../../lib/types";

export function check(): Promise<UpdateInfo | null> {
  return invoke_command<UpdateInfo | null>("shell:updater.check");
}

// Downloads and installs the update; progress records arrive on the way.
export async function download_and_install(onProgress: (p: UpdaterProgress) => void): Promise<void> {
  const b = bridge();
  let off: (() => void) | null = null;
  if (b) off = await b.listen("updater-progress", (p) => onProgress(p as UpdaterProgress));
  try {
    await invoke_command("shell:updater.download_and_install");
  } finally {
    off?.();
  }
}
