import { FileText, ScanText, Table, WandSparkles, type LucideIcon } from "lucide-react";
import { paths } from "../navigation";

export interface FeatureCard {
  titleKey: string;
  descriptionKey: string;
  /** Null for a tool that is not available yet ("Coming soon"). */
  path: string | null;
  icon: LucideIcon;
  actionKey: string;
}

interface FeatureSection {
  titleKey: string;
  cards: FeatureCard[];
}

export const featureSections: FeatureSection[] = [
  {
    titleKey: "dashboard.sections.pdf",
    cards: [
      {
        titleKey: "dashboard.features.pdfOcr.title",
        descriptionKey: "dashboard.features.pdfOcr.description",
        path: paths.pdfOcr,
        icon: FileText,
        actionKey: "pdfOcr.startOcr",
      },
      {
        titleKey: "dashboard.features.pdfTable.title",
        descriptionKey: "dashboard.features.pdfTable.description",
        path: null,
        icon: Table,
        actionKey: "dashboard.comingSoon",
      },
    ],
  },
  {
    titleKey: "dashboard.sections.image",
    cards: [
      {
        titleKey: "dashboard.features.imageOcr.title",
        descriptionKey: "dashboard.features.imageOcr.description",
        path: paths.imageOcr,
        icon: ScanText,
        actionKey: "imageBatch.modes.ocr.action",
      },
      {
        titleKey: "dashboard.features.imageTable.title",
        descriptionKey: "dashboard.features.imageTable.description",
        path: paths.imageTable,
        icon: Table,
        actionKey: "imageBatch.modes.table.action",
      },
      {
        titleKey: "dashboard.features.imageExtraction.title",
        descriptionKey: "dashboard.features.imageExtraction.description",
        path: paths.imageExtraction,
        icon: WandSparkles,
        actionKey: "imageBatch.modes.extraction.action",
      },
    ],
  },
];
