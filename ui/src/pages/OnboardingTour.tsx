import { UiCommands } from "../host/commands";
import { Button, Eyebrow } from "../widgets/basic";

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

export function OnboardingTour({ onDone }: { onDone: () => void }) {
  const step = 0;
  return (
    <div className="panel tour">
      <div className="tour-content">
        <Eyebrow>
          {step + 1} / {ONBOARDING_STEPS.length} · {ONBOARDING_STEPS[step]}
        </Eyebrow>
        <div className="tour-bars" aria-hidden="true">
          {ONBOARDING_STEPS.map((name, i) => (
            <span key={name} className={i <= step ? "tour-bar tour-bar-on" : "tour-bar"} />
          ))}
        </div>
        <h1 className="page-title">Share what you are running</h1>
        <div className="tour-foot">
          <Button variant="quiet" onClick={() => void leave_tour(onDone)}>
            Skip the tour
          </Button>
        </div>
      </div>
    </div>
  );
}
