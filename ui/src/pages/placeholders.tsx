// The pages that are not built yet show their heading only; each keeps the
// inputs the frame hands it.
import { PageHead } from "../widgets/basic";

export function PublicUrlsPage(_: { scope: string | null; openId: string | null; onOpened: () => void }) {
  return (
    <PageHead
      title="Public URLs"
      lede="An https address anyone can open, pointing at a port on this machine. Instant ones are free and change on every start; a signed-in account keeps the same name."
    />
  );
}

export function LocalDomainsPage(_: { scope: string | null; openId: string | null; onOpened: () => void }) {
  return (
    <PageHead
      title="Local domains"
      lede="Give each dev server a name with HTTPS, reachable from every device on your network."
    />
  );
}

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
