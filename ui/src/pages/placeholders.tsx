// The pages that are not built yet show their heading only; each keeps the
// inputs the frame hands it.
import { PageHead } from "../widgets/basic";

export function RequestInspector(_: { scope: string | null }) {
  return (
    <PageHead
      title="Requests"
      lede="Everything that went through your local domains and public URLs. Pick a row to inspect it or send it again."
    />
  );
}

export function SettingsPage() {
  return <PageHead title="Settings" />;
}
