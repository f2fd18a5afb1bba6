import { FileText, ScanText, Table, WandSparkles, type LucideIcon } from "lucide-react";

/** Route paths; the route lives in the address fragment (#/pdf-ocr). */
export const paths = {
  auth: "/auth",
  dashboard: "/",
  pdfOcr: "/pdf-ocr",
  imageOcr: "/image-ocr",
  imageTable: "/image-table",
  imageExtraction: "/image-extraction",
} as const;

interface NavItem {
  labelKey: string;
  path: string;
  icon: LucideIcon;
}

interface NavGroup {
  labelKey: string;
  items: NavItem[];
}

export const navGroups: NavGroup[] = [
  {
    labelKey: "sidebar.pdf",
    items: [{ labelKey: "sidebar.pdfOcr", path: paths.pdfOcr, icon: FileText }],
  },
  {
    labelKey: "sidebar.images",
    items: [
      { labelKey: "sidebar.imageOcr", path: paths.imageOcr, icon: ScanText },
      { labelKey: "sidebar.imageTable", path: paths.imageTable, icon: Table },
      { labelKey: "sidebar.imageExtraction", path: paths.imageExtraction, icon: WandSparkles },
    ],
  },
];

/** An item is active only when the current path is exactly its own. */
export function isActivePath(current: string, itemPath: string): boolean {
  return current === itemPath;
}
