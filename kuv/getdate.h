// Free-form dates: "2 weeks ago", "last monday", "@1700000000", ISO dates, ...
#pragma once

#include <ctime>

// Parses text relative to now (the current time when null).  Returns true and
// stores the time on success; false on any failure.
//
// The text is a sequence of items in any order: a calendar date
// ("2010-03-05", "3/5/2010", "5 Mar 2010"), a time of day ("14:30:05.25 pm"),
// a zone ("UTC", "EST", "+0100"), a day of the week ("next friday"), relative
// offsets ("2 days ago", "+3 hours", "tomorrow") and plain numbers
// ("20100305", "1430"); or a single "@" followed by seconds since the epoch.
// A leading TZ="ZONE" sets the zone for this call only; TZ is restored before
// returning, whatever the outcome.  Parenthesised comments are skipped.
bool get_date(struct timespec* result, const char* text, const struct timespec* now);
