// Which addresses may be handed to the system's default handler.
#pragma once

#include <string_view>

namespace quillan::desktop {

// Throws NativeError unless `url` is an http or https address, or a mail address to the support
// address: the only kinds handed to the system. A path or another scheme could start a program;
// a mail address could send the user's mail, or attach a file of theirs, to someone else.
void checkBrowserUrl(std::string_view url);

// The same with the support address given (tests). A "mailto:" address passes only when it names
// exactly `supportAddress` as its one recipient (letter case aside), with at most a "subject"
// (one line) and a "body", each once; any other recipient, a second one, or any other header
// ("to", "cc", "bcc", "attach", ...) is refused.
void checkBrowserUrl(std::string_view url, std::string_view supportAddress);

}  // namespace quillan::desktop
