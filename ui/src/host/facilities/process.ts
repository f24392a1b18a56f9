import { invoke_command } from "../commands";

export function restart(): Promise<unknown> {
  return invoke_command("shell:process.restart");
}

export function exit(code: number): Promise<unknown> {
  return invoke_command("shell:process.exit", { code });
}
