import { useCallback, useEffect, useState } from "react";
import { UiCommands, unreported } from "../host/commands";
import { subscribe_account_changed } from "../host/bus";
import { use_coalesce_timer, use_core_event, use_reads } from "../host/hooks";
import { copy_with_toast } from "../host/shell";
import { count_label, nav_items_for, type IconName, type LiveUrl, type NavCounts, type PageId } from "../lib/nav";
import { account_line, addresses_line, certificate_line, cloudflared_version, names_line } from "../lib/status";
import type { AccountState, CaInfo, CloudflaredInfo, ProjectView, ProxyStatus, SystemInfo } from "../lib/types";
import { VisuallyHidden } from "../widgets/basic";
import { GearIcon, GlobeIcon, HomeIcon, LayersIcon, ListIcon } from "../widgets/icons";
import { ScopePicker } from "./ScopePicker";
import { StatusRow } from "./StatusRow";

const ICONS: Record<IconName, () => React.JSX.Element> = {
  layers: () => <LayersIcon />,
  globe: () => <GlobeIcon />,
  home: () => <HomeIcon />,
  list: () => <ListIcon />,
  gear: () => <GearIcon />,
};

export function Sidebar({
  page,
  scope,
  projects,
  onScope,
  onProjectsChanged,
  onNavigate,
  onOpenTunnel,
  counts,
  live,
}: {
  page: PageId;
  scope: string | null;
  projects: ProjectView[];
  onScope: (scope: string | null) => void;
  onProjectsChanged: () => void;
  onNavigate: (page: PageId) => void;
  onOpenTunnel: (id: string) => void;
  counts: NavCounts;
  live: LiveUrl[];
}) {
  const [proxy, setProxy] = useState<ProxyStatus | null>(null);
  const [ca, setCa] = useState<CaInfo | null>(null);
  const [system, setSystem] = useState<SystemInfo | null>(null);
  const [hostsInSync, setHostsInSync] = useState<boolean | null>(null);
  const [account, setAccount] = useState<AccountState | null>(null);
  const [cloudflared, setCloudflared] = useState<CloudflaredInfo | null>(null);
  const [mode, setMode] = useState("app");

  const showProxy = use_reads(setProxy);
  const showCa = use_reads(setCa);
  const showHostsInSync = use_reads(setHostsInSync);
  const showAccount = use_reads(setAccount);
  const showSystem = use_reads(setSystem);
  const showCloudflared = use_reads(setCloudflared);
  const showMode = use_reads(setMode);
  const readStatus = useCallback(() => {
    void showProxy(UiCommands.proxyStatus());
    void showCa(UiCommands.caInfo());
    void showHostsInSync(UiCommands.hostsInSync());
  }, [showProxy, showCa, showHostsInSync]);
  const readAccount = useCallback(() => void showAccount(UiCommands.account()), [showAccount]);

  useEffect(() => {
    readStatus();
    void showSystem(UiCommands.systemInfo());
    void showCloudflared(UiCommands.cloudflaredInfo());
    void showMode(UiCommands.appMode());
    readAccount();
  }, [readStatus, readAccount, showSystem, showCloudflared, showMode]);

  useEffect(() => subscribe_account_changed(readAccount), [readAccount]);

  const statusSoon = use_coalesce_timer(readStatus, 200);
  use_core_event((e) => {
    if (e.type === "proxy_changed" || e.type === "domains_changed") statusSoon();
  });

  const lines = [addresses_line(proxy), certificate_line(ca), names_line(system, hostsInSync), account_line(account)];
  const items = nav_items_for(scope);

  return (
    <aside className="panel sidebar">
      <ScopePicker projects={projects} scope={scope} onScope={onScope} onChanged={onProjectsChanged} />
      <nav aria-label="Sections" className="nav">
        {items.map((item, i) => {
          const n = counts[item.id];
          return (
            <button
              key={item.id}
              type="button"
              className="nav-item"
              aria-current={page === item.id ? "page" : undefined}
              title={`${item.label} (Ctrl+${i + 1})`}
              onClick={() => onNavigate(item.id)}
            >
              {ICONS[item.icon]()}
              <span className="nav-label">{item.label}</span>
              {n > 0 && item.unit && (
                <span className="nav-count">
                  {count_label(n)}
                  <VisuallyHidden> {item.unit}</VisuallyHidden>
                </span>
              )}
            </button>
          );
        })}
      </nav>
      <div className="sidebar-bottom">
        {live.length > 0 && (
          <div className="live">
            <div className="caption">Live</div>
            {live.map((l) => (
              <div className="live-row" key={l.id}>
                <button
                  type="button"
                  className="live-url"
                  title={`Copy ${l.url}`}
                  // The frame reports none of its own failures, a copy's included.
                  onClick={() => copy_with_toast(l.url, "URL copied", unreported)}
                >
                  <span className="live-dot" aria-hidden="true" />
                  <span className="live-text">{l.url.replace(/^https?:\/\//, "")}</span>
                </button>
                <button
                  type="button"
                  className="live-gear"
                  title={`Settings for ${l.name}`}
                  aria-label={`Settings for ${l.name}`}
                  onClick={() => onOpenTunnel(l.id)}
                >
                  <GearIcon />
                </button>
              </div>
            ))}
          </div>
        )}
        <div className="status-lines">
          {lines.map((l) => (
            <StatusRow
              key={l.label}
              label={l.label}
              value={l.value}
              tone={l.tone}
              detail={l.detail}
              go={l.go}
              onClick={() => onNavigate(l.page)}
            />
          ))}
        </div>
      </div>
      <footer className="sidebar-foot">
        <div>
          cloudflared <span className="ink70">{cloudflared_version(cloudflared)}</span>
        </div>
        {mode !== "app" && (
          <div>
            via daemon <span className="ink70">{mode}</span>
          </div>
        )}
      </footer>
    </aside>
  );
}
