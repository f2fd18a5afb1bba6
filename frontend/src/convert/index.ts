// Turning recognised Markdown, HTML tables and extracted fields into output files.
export { parseMarkdown } from "./markdown";
export { markdownToDocxBlocks, buildDocx, type DocxBlock } from "./docx";
export { mathmlToOmml } from "./omml";
export { markdownToText } from "./text";
export { htmlToText, setHtmlParser, type HtmlParser } from "./html";
export { latexToAsciiMath } from "./asciimath";
export {
  keyValuesToCsv,
  keyValuesToWorkbook,
  htmlTablesToWorkbook,
  htmlTablesToCsvText,
  workbookToXlsx,
  loadSpreadsheetLibrary,
  type KeyValuesColumn,
  type HtmlTable,
  type Workbook,
} from "./tables";
