export { StatusIcon, type StatusTone } from "./StatusIcon";
export { SummaryLine, joinSummary, SUMMARY_SEPARATOR } from "./SummaryLine";
export { FormatToggle, type FormatOption, type FormatToggleProps } from "./FormatToggle";
export {
  FileRow,
  RevealOutputButton,
  MiddleTruncatedPath,
  splitForMiddleEllipsis,
  TruncatedText,
  RowNote,
  PageProgress,
  BatchEmptyState,
  type FileRowProps,
} from "./FileRow";
export { useFollowRow, type FollowRow, type FollowRowOptions } from "./useFollowRow";
export { StartHint } from "./StartHint";
export { focusWhenReady, withFocusBack } from "./focus";
export { useFocusAfterReset } from "./useFocusAfterReset";
export { translatedFormats, type LabelledFormat } from "./formatLabels";
export { rememberedFormat, rememberFormat, REMEMBERED_FORMAT_KEY_PREFIX } from "./rememberedFormat";
