// The theme's colours are written in OKLCH and lowered to sRGB by PostCSS for the
// web engine (Chromium 102 has no oklch()). The opacity utilities are switched off
// so every colour Tailwind emits is a literal the lowering can convert; use the
// slash modifier (bg-primary/90) for translucent colours.
const oklch = (l, c, h) => `oklch(${l} ${c} ${h} / <alpha-value>)`;

/** @type {import('tailwindcss').Config} */
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  corePlugins: {
    backgroundOpacity: false,
    textOpacity: false,
    borderOpacity: false,
    divideOpacity: false,
    placeholderOpacity: false,
    ringOpacity: false,
  },
  theme: {
    extend: {
      colors: {
        background: oklch("98.5%", 0.001, 106),
        foreground: oklch("21.6%", 0.006, 106),
        card: { DEFAULT: oklch("100%", 0, 0), foreground: oklch("21.6%", 0.006, 106) },
        popover: { DEFAULT: oklch("100%", 0, 0), foreground: oklch("21.6%", 0.006, 106) },
        primary: { DEFAULT: oklch("28%", 0.06, 230), foreground: oklch("98.5%", 0.001, 106) },
        secondary: { DEFAULT: oklch("97%", 0.001, 106), foreground: oklch("21.6%", 0.006, 106) },
        muted: { DEFAULT: oklch("97%", 0.001, 106), foreground: oklch("55.3%", 0.01, 106) },
        accent: { DEFAULT: oklch("97%", 0.001, 106), foreground: oklch("21.6%", 0.006, 106) },
        destructive: { DEFAULT: oklch("57.7%", 0.245, 27.325), foreground: oklch("98.5%", 0.001, 106) },
        success: { DEFAULT: oklch("60%", 0.118, 165), foreground: oklch("98.5%", 0.001, 106) },
        // Work done in part (a file exported with some pages missing): neither success nor failure.
        warning: { DEFAULT: oklch("55%", 0.13, 65), foreground: oklch("98.5%", 0.001, 106) },
        border: oklch("92.3%", 0.003, 106),
        input: oklch("92.3%", 0.003, 106),
        ring: oklch("28%", 0.06, 230),
        sidebar: {
          DEFAULT: oklch("98.5%", 0.001, 106),
          foreground: oklch("21.6%", 0.006, 106),
          accent: oklch("97%", 0.001, 106),
          border: oklch("92.3%", 0.003, 106),
        },
      },
      borderRadius: {
        lg: "0.25rem",
        md: "calc(0.25rem - 2px)",
        sm: "calc(0.25rem - 4px)",
      },
      fontFamily: {
        sans: ['"Geist Sans"', "system-ui", "sans-serif"],
        serif: ["Newsreader", "Georgia", "serif"],
        mono: ['"Geist Mono"', "ui-monospace", "monospace"],
      },
      keyframes: {
        "fade-in": { from: { opacity: "0" }, to: { opacity: "1" } },
        "slide-in-left": { from: { transform: "translateX(-100%)" }, to: { transform: "translateX(0)" } },
      },
      animation: {
        "fade-in": "fade-in 150ms ease-out",
        "slide-in-left": "slide-in-left 200ms ease-out",
      },
    },
  },
  plugins: [],
};
