import { invoke_command } from "./commands";

// Window operations of the shell; each one is best effort, and outside the
// shell it does nothing.
export type ResizeDirection =
  | "North"
  | "South"
  | "East"
  | "West"
  | "NorthEast"
  | "NorthWest"
  | "SouthEast"
  | "SouthWest";

const quietly = (p: Promise<unknown>) => p.then(
  () => undefined,
  () => undefined,
);

export const minimize_window = () => quietly(invoke_command("shell:window.minimize"));
export const toggle_maximize = () => quietly(invoke_command("shell:window.toggle_maximize"));
export const internal_toggle_maximize = () => quietly(invoke_command("shell:window.internal_toggle_maximize"));
export const close_window = () => quietly(invoke_command("shell:window.close"));
export const start_dragging = () => quietly(invoke_command("shell:window.start_dragging"));
export const start_resize_dragging = (direction: ResizeDirection) =>
  quietly(invoke_command("shell:window.start_resize_dragging", { direction }));

export async function is_maximized(): Promise<boolean | null> {
  try {
    return (await invoke_command<boolean>("shell:window.is_maximized")) === true;
  } catch {
    return null;
  }
}
