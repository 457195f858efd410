// The daily hit log: one text file per day (by the request's local date), a header when the file
// is new, then one CR LF line per logged request.
#pragma once

#include "server/Request.h"

#include <ctime>
#include <string>
#include <string_view>

namespace lw {

// The base title with every byte outside [A-Za-z0-9 ._-] replaced by '_', followed by `time`
// formatted with string 57354 in local time (" Log %Y%m%d.hsl").
std::string HitLogFileName(std::string_view baseTitle, std::time_t time);

// String 57357 filled with `time` formatted with string 57358, English names whatever the locale,
// every line end written as CR LF.
std::string HitLogHeader(std::time_t time);

// One line: status, client address, local time of the request, URL, a space, CR LF. A CR or LF in
// the URL is written as %0D or %0A, so that one request is always exactly one line.
std::string HitLogLine(const CRequest& request);

// Appends the request's line to the log of its day in `folder` (empty: the current folder),
// creating the file, with its header, when it is missing or empty. The date is that of the
// request's creation, not of this call. The header and line go out in one append, so lines of
// concurrent writers never interleave. Gives false with `error` set when the file cannot be
// opened or written; the line is then lost.
bool AppendHitLogLine(const std::string& folder, std::string_view baseTitle, const CRequest& request,
                      std::string* error = nullptr);

} // namespace lw
