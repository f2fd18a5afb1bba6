export { StatusIcon, type StatusTone } from "./StatusIcon";
export { SummaryLine, joinSummary, SUMMARY_SEPARATOR } from "./SummaryLine";
export { FormatToggle, type FormatOption, type FormatToggleProps } from "./FormatToggle";
export {
  FileRow,
  RevealOutputButton,
  TruncatedText,
  PageProgress,
  BatchEmptyState,
  type FileRowProps,
} from "./FileRow";
export { useFollowRow, type FollowRow, type FollowRowOptions } from "./useFollowRow";
