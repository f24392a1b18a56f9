import { createRoot } from "react-dom/client";
import "@fontsource/dm-sans/400.css";
import "@fontsource/dm-sans/500.css";
import "@fontsource/space-grotesk/400.css";
import "@fontsource/space-grotesk/500.css";
import "@fontsource/space-grotesk/600.css";
import "@fontsource/space-mono/400.css";
import "@fontsource/space-mono/700.css";
import "./styles/app.css";
import { App, decide_tour } from "./frame/App";

// The reads the main layout waits for go out before the first render.
void decide_tour();
createRoot(document.getElementById("root")!).render(<App />);
