import { invoke_command } from "../commands";

export function open_url(url: string): Promise<unknown> {
  return invoke_command("shell:opener.open_url", { url });
}
