// "s" unless the number is exactly one.
export const s = (n: number): string => (n === 1 ? "" : "s");
