import { show_toast } from "./bus";
import { error_text, unreported } from "./commands";
// The shell's facilities that the pages use now and then. Each binding is its
// own small script, fetched on first use.

export async function open_in_browser(url: string): Promise<void> {
  const { open_url } = await import("./facilities/opener");
  await open_url(url);
}

// A link followed from the page: a refusal of the shell's opener is not
// reported, and the page stays as it is.
export function open_link(url: string): void {
  open_in_browser(url).catch(unreported);
}

export async function copy_to_clipboard(text: string): Promise<void> {
  try {
    const { write_text } = await import("./facilities/clipboard");
    await write_text(text);
  } catch {
    try {
      await navigator.clipboard.writeText(text);
    } catch (e) {
      throw `cannot copy to the clipboard: ${error_text(e)}`;
    }
  }
}

// Copies the text and confirms with the toast once the copy has landed; a
// copy that failed goes to `report`, the view's error.
export function copy_with_toast(text: string, toast: string, report: (text: string) => void): void {
  copy_to_clipboard(text).then(
    () => show_toast(toast),
    (e: unknown) => report(error_text(e)),
  );
}

export async function check_for_update() {
  const { check } = await import("./facilities/updater");
  return check();
}

export async function download_and_install_update(
  onProgress: Parameters<typeof import("./facilities/updater").download_and_install>[0],
): Promise<void> {
  const { download_and_install } = await import("./facilities/updater");
  await download_and_install(onProgress);
}

export async function restart_application(): Promise<void> {
  const { restart } = await import("./facilities/process");
  await restart();
}
