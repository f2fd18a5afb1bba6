export { RecognisedTextProvider, useRecognisedText, encodeRecognisedText } from "./RecognisedTextProvider";
export { RecognisedTextToolbar } from "./RecognisedTextToolbar";
export { RowTextButton } from "./RowTextButton";
export { keepRecognisedText, rowTexts, RowTexts } from "./rowTexts";
