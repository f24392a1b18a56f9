// The page's lint: TypeScript's recommended rules and React's hook rules.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import tseslint from "typescript-eslint";

// The hook rules know a hook by a name such as useThing; ours are written
// use_thing. The linted text shows them each `use_` as `use0`, a hook name
// of the same length, so every position the rules report stays true, and
// the reports name them as written.
const snakeHooks = {
  meta: { name: "snake-case-hooks" },
  processors: {
    hooks: {
      preprocess: (text) => [text.replace(/\buse_(?=[a-z])/g, "use0")],
      postprocess: (messages) =>
        messages.flat().map((m) => ({ ...m, message: m.message.replace(/\buse0(?=[a-z])/g, "use_") })),
      supportsAutofix: false,
    },
  },
};

export default tseslint.config(
  { ignores: ["dist/**", "node_modules/**"] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    files: ["src/**/*.{ts,tsx}", "e2e/**/*.{ts,tsx}"],
    plugins: { "react-hooks": reactHooks, "snake-case-hooks": snakeHooks },
    processor: "snake-case-hooks/hooks",
    rules: {
      ...reactHooks.configs.recommended.rules,
      // A member taken out of an object is named to leave it out of the rest.
      "@typescript-eslint/no-unused-vars": ["error", { ignoreRestSiblings: true }],
    },
  },
  {
    // Node scripts that also hand code to a browser page: the names they use
    // belong to one or the other, and no type checker sees them.
    files: ["tools/**/*.mjs"],
    rules: { "no-undef": "off" },
  },
  {
    // The browser tests reach into the page's own globals and the mock host.
    files: ["e2e/**/*.ts"],
    rules: { "@typescript-eslint/no-explicit-any": "off" },
  },
);
