/*
 * Checks how quoteText wraps text in double quotes and escapes backslashes, quotes, control bytes
 * and invalid UTF-8, while valid UTF-8 stays as it is.
 */
#include <gtest/gtest.h>

#include "common/text.h"

namespace quillan {
namespace {

TEST(QuoteText, EscapesLikeErrorTextsExpect) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"C:\\out\\Report.docx", "\"C:\\\\out\\\\Report.docx\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // printable UTF-8 stays
      {"bad\xff", "\"bad\\xff\""},
      {"", "\"\""},
  };
  // The length 5 given to the NUL case keeps the embedded NUL and the x after it, which a plain
  // literal would cut off.
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillan
