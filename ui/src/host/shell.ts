// The shell's facilities that the pages use now and then. Each binding is its
// own small script, fetched on first use.

export async function open_in_browser(url: string): Promise<void> {
  const { open_url } = await import("./facilities/opener");
  await open_url(url);
}

export async function copy_to_clipboard(text: string): Promise<void> {
  try {
    const { write_text } = await import("./facilities/clipboard");
    await write_text(text);
  } catch {
    await navigator.clipboard.writeText(text);
  }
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
