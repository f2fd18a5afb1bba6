// Command-line front end of the page's conversions, for checking outputs by hand
// and in tests (run it with Node through the `convert` wrapper beside it):
//   convert md2docx|md2txt IN.md OUT
//   convert tables2xlsx|tables2csv IN.json OUT    (a JSON list of {title, html})
//   convert fields2csv|fields2xlsx IN.json OUT    (a JSON list of {key, values})
import { removeNodeHtmlParser } from "../src/convert/node-dom";
import { runConvert, UsageError } from "./convert-cli";

async function main(): Promise<void> {
  try {
    await runConvert(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`convert: ${error instanceof Error ? error.message : String(error)}\n`);
    process.exitCode = error instanceof UsageError ? 2 : 1;
  } finally {
    await removeNodeHtmlParser();
  }
}

void main();
