// The pages that are not built yet show their heading only; each keeps the
// inputs the frame hands it.
import { PageHead } from "../widgets/basic";

export function SettingsPage() {
  return <PageHead title="Settings" />;
}
