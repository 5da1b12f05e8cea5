// Removing the merchant's data from error reports.
#pragma once

#include <string>
#include <string_view>

#include "errreport/event.h"

namespace errreport {

// `text` with file paths replaced by "<path>", quoted stretches (double or
// single quotes) by "\"…\"" and order numbers (#1234) by "#…", in that order.
// A path runs up to the next white space, quote or parenthesis, so a path
// holding a space is cut there. Windows paths (a drive letter or two
// backslashes) are matched anywhere; a POSIX absolute path only where it
// starts the text or follows white space, "(" or "=", so that fractions
// and URLs stay as they are. Should the pattern library give up on a text,
// the whole text is replaced by "<message withheld>". Safe from several
// threads.
std::string Scrub(std::string_view text);

// The filter every event passes before it leaves the process: it clears the
// computer's name and scrubs the message. The context values are scrubbed
// where the event is built (Reporter::Capture). Never drops an event.
Event ScrubEvent(Event event);

}  // namespace errreport
