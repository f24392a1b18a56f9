import { useEffect, useState, type ReactNode } from "react";
import { UiCommands } from "../host/commands";
import { show_toast } from "../host/bus";
import { use_reads } from "../host/hooks";
import { lists, use_list } from "../host/lists";
import {
  elsewhere,
  held,
  made,
  TunnelNotStarted,
  use_made,
  use_made_error,
  use_made_state,
  type Made,
  type TunnelWish,
} from "../host/made";
import { endpoint_urls } from "../lib/endpoints";
import { is_active, PORT_ERROR, read_port } from "../lib/tunnels";
import type { AccountState, CaInfo, DomainConfig, ProxyStatus, SystemInfo } from "../lib/types";
import { Button, CodeText, Eyebrow, Field, MessageNotice, Notice, Spinner, TextInput, UrlLink } from "../widgets/basic";
import { CopyIcon, GlobeIcon, PlusIcon, ShieldIcon } from "../widgets/icons";
import { copy_with_toast, on_enter, use_action } from "./shared";
import "../styles/pages.css";

export const ONBOARDING_STEPS = ["Share", "Local HTTPS", "Account"] as const;

// Leaving the tour stores `onboarded`; a failure there only means the tour
// comes back at the next start while nothing is configured.
export async function leave_tour(onDone: () => void): Promise<void> {
  try {
    const settings = await UiCommands.getSettings();
    await UiCommands.updateSettings({ ...settings, onboarded: true });
  } catch {
    // ignored on purpose
  }
  onDone();
}

// The domain's target: the shared port when it is a whole number, else 3000.
export function tour_target(portText: string): string {
  const t = portText.trim();
  return /^\d+$/.test(t) && Number(t) > 0 ? t : "3000";
}

export function OnboardingTour({ onDone }: { onDone: () => void }) {
  const [step, setStep] = useState(0);
  const [port, setPort] = useState("3000");
  const sharing = use_action();
  // The tunnel the tour made or went on with last, and it as the core held
  // it right after the tour's own start.
  const [ours, setOurs] = useState<{ id: string; name: string } | null>(null);
  const [started, setStarted] = useState<Made | null>(null);
  const [ca, setCa] = useState<CaInfo | null>(null);
  const trusting = use_action();
  const [name, setName] = useState("myapp");
  const adding = use_action();
  const [added, setAdded] = useState<DomainConfig | null>(null);
  const [mdns, setMdns] = useState(true);
  const [email, setEmail] = useState("");
  const signing = use_action();
  const [account, setAccount] = useState<AccountState | null>(null);
  const [proxy, setProxy] = useState<ProxyStatus | null>(null);

  // The tour's reads ignore failures: it goes on with what it has.
  const showCa = use_reads(setCa);
  const showSystem = use_reads((s: SystemInfo) => setMdns(s.mdns_available));
  const showAccount = use_reads((a: AccountState) => {
    if (a.signed_in) setAccount(a);
  });
  const showProxy = use_reads(setProxy);
  useEffect(() => {
    void showCa(UiCommands.caInfo());
    void showSystem(UiCommands.systemInfo());
    void showAccount(UiCommands.account());
    void showProxy(UiCommands.proxyStatus());
  }, [showCa, showSystem, showAccount, showProxy]);
  // A name's address carries the proxy's port where it is not 443 (the
  // fallback ports of a user who may not bind 443).
  const https_url = (host: string) => endpoint_urls(host, proxy).https ?? `https://${host}`;

  // The tunnel list follows tunnel changes (failed reads keep it as it was):
  // the shared tunnel's public URL, or its error, comes from there.
  const tunnels = use_list(lists.tunnels);
  const shared = ours === null ? undefined : tunnels.find((t) => t.config.id === ours.id);
  const url = shared?.status.state === "running" ? (shared.status.public_url ?? null) : null;
  const failed = shared?.status.state === "error";
  // Only the tour's own tunnel under way is waited for. Otherwise Share it
  // is there: a press goes on with the tunnel the tour made and did not
  // start, or with the one it started that then ended in error by itself,
  // each as the tour left it (on the port now typed); else it makes another.
  const waiting = shared !== undefined && is_active(shared);
  const canShare = !waiting;
  const { made: left } = use_made_state(made.tour);
  const pending = use_made(made.tour, tunnels) !== null;
  const ended = shared !== undefined && failed && started !== null && held(started, [shared]) !== null;
  // What became elsewhere (the API, another window) of the tour's tunnel
  // once it is the tour's no more: a press then makes a new one, and what
  // the tour said about it goes.
  const known = started ?? (left !== null && left.config.id === ours?.id ? left : null);
  const gone = ours !== null && !waiting && !pending && !ended ? elsewhere(known, shared) : null;
  // A failure of a press about the tunnel it made goes once that tunnel is
  // removed, started or changed elsewhere; the error the tunnel ended in
  // goes once the tour says what became of it.
  const shareError =
    use_made_error(made.tour, tunnels, sharing.error) ?? (failed && gone === null ? (shared.status.message ?? "") : null);

  const share = () => {
    const p = read_port(port);
    if (p === null) return sharing.setError(PORT_ERROR);
    if (ended) made.tour.adopt(shared);
    void sharing.run(async () => {
      const wish: TunnelWish = {
        name: `localhost:${p}`,
        port: p,
        kind: { kind: "quick" },
        autostart: false,
        project: null,
        start: true,
      };
      try {
        const now = await made.tour.make(wish);
        setOurs({ id: now.config.id, name: now.config.name });
        setStarted(now);
      } catch (e) {
        if (e instanceof TunnelNotStarted) {
          setOurs({ id: e.id, name: e.tunnel });
          setStarted(null);
        }
        throw e;
      }
    });
  };

  const addDomain = () => {
    const host = name.trim();
    if (host === "") return adding.setError("A name is required.");
    void adding.run(async () => setAdded(await UiCommands.addDomain(host, tour_target(port))));
  };

  const trust = () =>
    void trusting.run(async () => {
      show_toast(await UiCommands.installCa());
      void showCa(UiCommands.caInfo());
    });

  const signUp = () => {
    const e = email.trim();
    if (!e.includes("@")) return signing.setError("An e-mail address is needed: the account key is mailed to it.");
    void signing.run(async () => setAccount(await UiCommands.accountSignup(e)));
  };

  const last = step === ONBOARDING_STEPS.length - 1;
  const progress = url !== null || added !== null || account !== null;
  const leave = () => void leave_tour(onDone);

  let body: ReactNode;
  if (step === 0) {
    body = (
      <>
        <StepHead
          title="Share what you are running"
          lede="Tell Bramblecot which port your dev server is on. You get back an https address anyone can open — a colleague, a phone, or Stripe sending you a webhook."
        />
        <div className="row tour-form">
          <Field label="Port" className="field-narrow">
            <TextInput
              mono
              inputMode="numeric"
              placeholder="3000"
              disabled={!canShare}
              value={port}
              onChange={(e) => setPort(e.target.value)}
              onKeyDown={on_enter(share, sharing.busy || !canShare)}
            />
          </Field>
          {canShare && (
            <Button variant="primary" disabled={sharing.busy} onClick={() => share()}>
              {sharing.busy ? <Spinner /> : <GlobeIcon />} Share it
            </Button>
          )}
        </div>
        {gone !== null && ours !== null && (
          <p className="small dim">
            <CodeText>{ours.name}</CodeText> was {gone} elsewhere. Share it makes a new address.
          </p>
        )}
        {!canShare && url === null && shareError === null && (
          <p className="tour-wait">
            <Spinner /> Waiting for Cloudflare to publish the address…
          </p>
        )}
        {url !== null && (
          <>
            <div className="address-line">
              <UrlLink url={url} />
              <Button size="sm" onClick={() => copy_with_toast(url, "URL copied", sharing.setError)}>
                <CopyIcon /> Copy
              </Button>
            </div>
            <p className="small dim">
              If a visit is ever refused, it is cached by your router or ISP for up to half an hour — retrying will not
              help, and flushing your own DNS cache clears a different one.
            </p>
          </>
        )}
        {shareError && <MessageNotice text={shareError} />}
      </>
    );
  } else if (step === 1) {
    body = (
      <>
        <StepHead
          title="And the same app, on a name of its own"
          lede="This is the part that is not a tunnel. A local domain answers on this machine and on your network, over real HTTPS, with no certificate warning and nothing leaving the building."
        />
        <div className="row tour-form">
          <Field label="Name">
            <TextInput
              mono
              placeholder="myapp"
              spellCheck={false}
              disabled={added !== null}
              value={name}
              onChange={(e) => setName(e.target.value)}
              onKeyDown={on_enter(addDomain, adding.busy || added !== null)}
            />
          </Field>
          {added === null && (
            <Button variant="primary" disabled={adding.busy} onClick={() => addDomain()}>
              {adding.busy ? <Spinner /> : <PlusIcon />} Add it
            </Button>
          )}
        </div>
        <p className="small dim">
          {added !== null ? (
            <>
              <CodeText>{https_url(added.host)}</CodeText> now reaches port {added.port}.
            </>
          ) : (
            `Answers on ${https_url(`${name.trim() || "myapp"}.local`)}`
          )}
        </p>
        {adding.error && <MessageNotice text={adding.error} />}
        <div className="tour-rule" />
        {ca?.installed ? (
          <Notice tone="ok">The local certificate authority is trusted — local HTTPS is green in your browser.</Notice>
        ) : (
          <>
            <p className="small">
              For the padlock rather than a warning, the local certificate authority has to be trusted once. Your system
              will ask for permission.
            </p>
            <div>
              <Button disabled={trusting.busy} onClick={() => trust()}>
                {trusting.busy ? <Spinner /> : <ShieldIcon />} Trust the local CA
              </Button>
            </div>
          </>
        )}
        {trusting.error && <MessageNotice text={trusting.error} />}
        {!mdns && (
          <p className="small dim">
            This machine does not advertise <CodeText>.local</CodeText> names by itself. The Domains screen can write
            them to the hosts file instead.
          </p>
        )}
      </>
    );
  } else {
    body = (
      <>
        <StepHead
          title="Keep the address"
          lede="The address from the first screen is new every time it starts. An account gives you one that does not change, and the shareable captures of the request inspector."
        />
        {account ? (
          <Notice tone="ok">
            Signed in as {account.email}. Your account key is on its way by e-mail; keep it to sign in elsewhere.
          </Notice>
        ) : (
          <>
            <div className="row tour-form">
              <Field label="Email">
                <TextInput
                  type="email"
                  autoComplete="email"
                  placeholder="you@example.com"
                  value={email}
                  onChange={(e) => setEmail(e.target.value)}
                  onKeyDown={on_enter(signUp, signing.busy)}
                />
              </Field>
              <Button variant="primary" disabled={signing.busy} onClick={() => signUp()}>
                {signing.busy && <Spinner />} Create the account
              </Button>
            </div>
            <p className="small dim">Everything you have seen so far keeps working without one.</p>
          </>
        )}
        {signing.error && <MessageNotice text={signing.error} />}
      </>
    );
  }

  return (
    <div className="panel tour">
      <div className="tour-content">
        <Eyebrow>
          {step + 1} / {ONBOARDING_STEPS.length} · {ONBOARDING_STEPS[step]}
        </Eyebrow>
        <div className="tour-bars" aria-hidden="true">
          {ONBOARDING_STEPS.map((n, i) => (
            <span key={n} className={i <= step ? "tour-bar tour-bar-on" : "tour-bar"} />
          ))}
        </div>
        {body}
        <div className="tour-foot">
          <Button variant="quiet" onClick={leave}>
            {last ? "Close" : "Skip the tour"}
          </Button>
          <div className="row">
            {step > 0 && <Button onClick={() => setStep(step - 1)}>Back</Button>}
            <Button
              variant={last || progress ? "primary" : "ghost"}
              className="tour-primary"
              onClick={() => (last ? leave() : setStep(step + 1))}
            >
              {last ? "Start using it" : "Next"}
            </Button>
          </div>
        </div>
      </div>
    </div>
  );
}

function StepHead({ title, lede }: { title: string; lede: string }) {
  return (
    <div className="tour-head">
      <h1 className="page-title">{title}</h1>
      <p className="page-lede">{lede}</p>
    </div>
  );
}
