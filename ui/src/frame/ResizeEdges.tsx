import { start_resize_dragging, type ResizeDirection } from "../host/window";

const EDGES: { dir: ResizeDirection; cls: string }[] = [
  { dir: "North", cls: "n" },
  { dir: "South", cls: "s" },
  { dir: "East", cls: "e" },
  { dir: "West", cls: "w" },
  { dir: "NorthEast", cls: "ne" },
  { dir: "NorthWest", cls: "nw" },
  { dir: "SouthEast", cls: "se" },
  { dir: "SouthWest", cls: "sw" },
];

export function ResizeEdges() {
  return (
    <>
      {EDGES.map(({ dir, cls }) => (
        <div
          key={cls}
          className={`resize-edge resize-${cls}`}
          aria-hidden="true"
          onPointerDown={(e) => {
            if (e.button !== 0) return;
            e.preventDefault();
            void start_resize_dragging(dir);
          }}
        />
      ))}
    </>
  );
}
