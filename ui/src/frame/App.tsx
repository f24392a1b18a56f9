import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { UiCommands } from "../host/commands";
import { show_toast } from "../host/bus";
import { coalesce_timer, use_core_event } from "../host/hooks";
import { live_urls, nav_counts, nav_items_for, type PageId } from "../lib/nav";
import type { DomainConfig, ProjectView, TunnelView } from "../lib/types";
import { FRAME_ID, any_sheet_open } from "../widgets/Sheet";
import { OnboardingTour } from "../pages/OnboardingTour";
import { ProjectPage } from "../pages/ProjectPage";
import { LocalDomainsPage } from "../pages/LocalDomainsPage";
import { PublicUrlsPage } from "../pages/PublicUrlsPage";
import { RequestInspector } from "../pages/RequestInspector";
import { SettingsPage } from "../pages/SettingsPage";
import { ResizeEdges } from "./ResizeEdges";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { Toaster } from "./Toaster";

type Tour = "undecided" | "shown" | "hidden";

export function App() {
  const [page, setPage] = useState<PageId>("tunnels");
  const [tunnels, setTunnels] = useState<TunnelView[]>([]);
  const [domains, setDomains] = useState<DomainConfig[]>([]);
  const [projects, setProjects] = useState<ProjectView[]>([]);
  // Reads of the project list are numbered; only a read started after the
  // scope was chosen may clear it (an older answer may predate its project).
  const projectReads = useRef(0);
  const scopeSince = useRef(1);
  const [projectsReadAt, setProjectsReadAt] = useState(0);
  const [scope, setScopeState] = useState<string | null>(null);
  const [exchanges, setExchanges] = useState(0);
  const [tunnelToOpen, setTunnelToOpen] = useState<string | null>(null);
  const [domainToOpen, setDomainToOpen] = useState<string | null>(null);
  const [tour, setTour] = useState<Tour>("undecided");

  const scopeRef = useRef(scope);
  scopeRef.current = scope;

  const readLists = useCallback(() => {
    UiCommands.listTunnels().then(setTunnels, () => {});
    UiCommands.listDomains().then(setDomains, () => {});
    const read = ++projectReads.current;
    UiCommands.listProjects().then(
      (p) => {
        setProjects(p);
        setProjectsReadAt(read);
      },
      () => {},
    );
  }, []);

  const readCount = useCallback(() => {
    UiCommands.listRequestSummaries().then((list) => {
      const sc = scopeRef.current;
      setExchanges(sc === null ? list.length : list.filter((x) => x.project === sc).length);
    }, () => {});
  }, []);

  const onScope = useCallback((next: string | null) => {
    scopeSince.current = projectReads.current + 1;
    setScopeState(next);
    setPage(next === null ? "tunnels" : "project");
  }, []);

  useEffect(() => {
    readLists();
    readCount();
  }, [scope, readLists, readCount]);

  // The tour shows for a configuration with nothing in it that never left it.
  useEffect(() => {
    Promise.all([UiCommands.getSettings(), UiCommands.listTunnels(), UiCommands.listDomains()]).then(
      ([settings, t, d]) => setTour(!settings.onboarded && t.length === 0 && d.length === 0 ? "shown" : "hidden"),
      () => setTour("hidden"),
    );
  }, []);

  // A scope whose project is gone falls back to everything, also when the
  // list read back empty.
  useEffect(() => {
    if (scope === null || projectsReadAt < scopeSince.current) return;
    if (!projects.some((p) => p.name === scope)) onScope(null);
  }, [projects, projectsReadAt, scope, onScope]);

  const countSoon = coalesce_timer(readCount, 300);
  use_core_event((e) => {
    switch (e.type) {
      case "tunnel_changed":
      case "domains_changed":
        readLists();
        break;
      case "request_captured":
        countSoon();
        break;
      case "projects_reloaded":
        readLists();
        if (e.errors.length > 0) show_toast(e.errors[0]);
        break;
      default:
        break;
    }
  });

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!e.ctrlKey || e.metaKey || e.altKey) return;
      if (!/^[1-9]$/.test(e.key)) return;
      if (any_sheet_open()) return;
      const focused = document.activeElement;
      if (focused && ["INPUT", "TEXTAREA", "SELECT"].includes(focused.tagName)) return;
      const item = nav_items_for(scopeRef.current)[Number(e.key) - 1];
      if (!item) return;
      e.preventDefault();
      setPage(item.id);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  const counts = useMemo(() => nav_counts(tunnels, domains, exchanges, scope), [tunnels, domains, exchanges, scope]);
  const live = useMemo(() => live_urls(tunnels, scope), [tunnels, scope]);

  const openTunnel = useCallback((id: string) => {
    setTunnelToOpen(id);
    setPage("tunnels");
  }, []);
  const openDomain = useCallback((id: string) => {
    setDomainToOpen(id);
    setPage("domains");
  }, []);

  const shownPage = page === "project" && scope === null ? "tunnels" : page;

  let content: React.ReactNode = null;
  if (tour === "shown") {
    content = (
      <OnboardingTour
        onDone={() => {
          setTour("hidden");
          readLists();
          readCount();
        }}
      />
    );
  } else if (tour === "hidden") {
    content = (
      <>
        <Sidebar
          page={shownPage}
          scope={scope}
          projects={projects}
          onScope={onScope}
          onProjectsChanged={readLists}
          onNavigate={setPage}
          onOpenTunnel={openTunnel}
          counts={counts}
          live={live}
        />
        <main className="panel main">
          <div className="page-scroll">
            <div className={shownPage === "inspector" ? "page-column page-column-fill" : "page-column"}>
              {shownPage === "tunnels" && (
                <PublicUrlsPage scope={scope} openId={tunnelToOpen} onOpened={() => setTunnelToOpen(null)} />
              )}
              {shownPage === "domains" && (
                <LocalDomainsPage scope={scope} openId={domainToOpen} onOpened={() => setDomainToOpen(null)} />
              )}
              {shownPage === "inspector" && <RequestInspector scope={scope} />}
              {shownPage === "settings" && <SettingsPage />}
              {shownPage === "project" && scope !== null && (
                <ProjectPage
                  key={scope}
                  project={scope}
                  onNavigate={setPage}
                  onOpenTunnel={openTunnel}
                  onOpenDomain={openDomain}
                />
              )}
            </div>
          </div>
        </main>
      </>
    );
  }

  return (
    <>
      <div className="frame" id={FRAME_ID}>
        <TitleBar />
        <div className="app-area">{content}</div>
        <Toaster />
      </div>
      <ResizeEdges />
    </>
  );
}
