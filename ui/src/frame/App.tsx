import { Suspense, lazy, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { UiCommands } from "../host/commands";
import { show_toast } from "../host/bus";
import { use_core_event } from "../host/hooks";
import { lists, use_list, use_list_snapshot } from "../host/lists";
import { live_urls, nav_counts, nav_items_for, type PageId } from "../lib/nav";
import { FRAME_ID, any_sheet_open } from "../widgets/Sheet";
import { ResizeEdges } from "./ResizeEdges";
import { Sidebar } from "./Sidebar";
import { TitleBar } from "./TitleBar";
import { Toaster } from "./Toaster";

type Tour = "undecided" | "shown" | "hidden";

// The tour shows for a configuration with nothing in it that never left it;
// any failure means it does not. Decided once per page load, from reads
// that go out before anything else: the main layout waits for them, and
// for nothing else.
let tourDecision: Promise<Tour> | null = null;
export function decide_tour(): Promise<Tour> {
  tourDecision ??= Promise.all([UiCommands.getSettings(), lists.tunnels.load(), lists.domains.load()]).then(
    ([settings, t, d]) =>
      t !== null && d !== null && !settings.onboarded && t.length === 0 && d.length === 0 ? "shown" : "hidden",
    (): Tour => "hidden",
  );
  return tourDecision;
}

// The pages are scripts of their own, so the frame runs before they are
// read: it shows at once and each page fills its area when it arrives. The
// default page is asked for now, while the frame waits for its first answers.
const publicUrls = import("../pages/PublicUrlsPage");
const PublicUrlsPage = lazy(() => publicUrls.then((m) => ({ default: m.PublicUrlsPage })));
const LocalDomainsPage = lazy(() => import("../pages/LocalDomainsPage").then((m) => ({ default: m.LocalDomainsPage })));
const RequestInspector = lazy(() => import("../pages/RequestInspector").then((m) => ({ default: m.RequestInspector })));
const SettingsPage = lazy(() => import("../pages/SettingsPage").then((m) => ({ default: m.SettingsPage })));
const ProjectPage = lazy(() => import("../pages/ProjectPage").then((m) => ({ default: m.ProjectPage })));
const OnboardingTour = lazy(() => import("../pages/OnboardingTour").then((m) => ({ default: m.OnboardingTour })));

export function App() {
  const [page, setPage] = useState<PageId>("tunnels");
  const tunnels = use_list(lists.tunnels);
  const domains = use_list(lists.domains);
  const projects = use_list_snapshot(lists.projects);
  // With the Requests page or a project page open, the summaries re-read
  // sooner; the count follows them.
  const summaries = use_list(lists.summaries);
  // Only a read of the project list started after the scope was chosen may
  // clear it (an older answer may predate its project).
  const [scopeSince, setScopeSince] = useState(1);
  const [scope, setScopeState] = useState<string | null>(null);
  const [tunnelToOpen, setTunnelToOpen] = useState<string | null>(null);
  const [domainToOpen, setDomainToOpen] = useState<string | null>(null);
  const [tour, setTour] = useState<Tour>("undecided");

  const scopeRef = useRef(scope);
  useLayoutEffect(() => {
    scopeRef.current = scope;
  });

  // The frame's reads ignore failures: the lists keep what they showed.
  const readLists = useCallback(() => {
    void lists.tunnels.refresh();
    void lists.domains.refresh();
    void lists.projects.refresh();
  }, []);

  useEffect(() => {
    void decide_tour().then(setTour);
  }, []);

  const onScope = useCallback((next: string | null) => {
    setScopeSince(lists.projects.next_read());
    setScopeState(next);
    setPage(next === null ? "tunnels" : "project");
  }, []);

  // Every scope re-reads the lists (at start, the reads just made serve).
  useEffect(() => {
    void lists.tunnels.load();
    void lists.domains.load();
    void lists.projects.load();
    void lists.summaries.load();
  }, [scope]);

  // A scope whose project is gone falls back to everything, also when the
  // list read back empty.
  if (scope !== null && projects.read >= scopeSince && !projects.items.some((p) => p.name === scope)) {
    onScope(null);
  }

  // The lists follow their own events; a reload's problems are the frame's to tell.
  use_core_event((e) => {
    if (e.type === "projects_reloaded" && e.errors.length > 0) show_toast(e.errors[0]);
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

  const exchanges = useMemo(
    () => (scope === null ? summaries.length : summaries.filter((x) => x.project === scope).length),
    [summaries, scope],
  );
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
      <Suspense fallback={null}>
        <OnboardingTour
          onDone={() => {
            setTour("hidden");
            readLists();
            void lists.summaries.refresh();
          }}
        />
      </Suspense>
    );
  } else if (tour === "hidden") {
    content = (
      <>
        <Sidebar
          page={shownPage}
          scope={scope}
          projects={projects.items}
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
              <Suspense fallback={null}>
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
              </Suspense>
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
