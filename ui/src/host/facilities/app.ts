import { invoke_command } from "../commands";

// The program's own version, as the shell reports it.
export function version(): Promise<unknown> {
  return invoke_command("shell:app.version");
}
