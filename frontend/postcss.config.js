// Tailwind first, then OKLCH → sRGB for Chromium 102, then vendor prefixes.
import tailwindcss from "tailwindcss";
import oklabFunction from "@csstools/postcss-oklab-function";
import autoprefixer from "autoprefixer";

export default {
  plugins: [
    tailwindcss(),
    oklabFunction({ preserve: false, subFeatures: { displayP3: false } }),
    autoprefixer({ overrideBrowserslist: ["chrome >= 102"] }),
  ],
};
