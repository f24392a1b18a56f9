import { invoke_command } from "../commands";

export function write_text(text: string): Promise<unknown> {
  return invoke_command("shell:clipboard.write_text", { text });
}
