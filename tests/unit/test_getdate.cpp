#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <ctime>
#include <optional>
#include <string>

#include "kuv/getdate.h"

namespace {

// 2010-03-10 13:45:30.123456789 UTC, a Wednesday; four days before the
// eastern zones switch to daylight time.
const struct timespec ref = {1268228730, 123456789};
const long ref_ns = 123456789;

const char* const eastern = "EST5EDT,M3.2.0,M11.1.0";

long long utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return timegm(&tm);
}

// Runs each test under a fixed zone and puts the old TZ back afterwards.
class GetDate : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) old_tz_ = tz;
    use_zone("UTC0");
  }
  void TearDown() override {
    if (had_tz_) setenv("TZ", old_tz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  static std::optional<struct timespec> parse(const char* text) {
    struct timespec t {-7, -7};
    if (!get_date(&t, text, &ref)) return std::nullopt;
    return t;
  }

 private:
  bool had_tz_ = false;
  std::string old_tz_;
};

struct date_case {
  const char* text;
  long long sec;
  long nsec;
};

void check_table(const date_case* cases, size_t n,
                 std::optional<struct timespec> (*parse)(const char*)) {
  for (size_t i = 0; i < n; ++i) {
    const date_case& c = cases[i];
    SCOPED_TRACE(std::string("text \"") + c.text + "\"");
    auto t = parse(c.text);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->tv_sec, c.sec);
    EXPECT_EQ(t->tv_nsec, c.nsec);
  }
}

TEST_F(GetDate, AbsoluteItemsInUtc) {
  const date_case cases[] = {
      // calendar dates
      {"2010-03-05", utc(2010, 3, 5), 0},
      {"2010-03-05 14:30", utc(2010, 3, 5, 14, 30), 0},
      {"20100305", utc(2010, 3, 5), 0},
      {"3/5/2010", utc(2010, 3, 5), 0},
      {"2010/3/5", utc(2010, 3, 5), 0},
      {"3/5", utc(2010, 3, 5), 0},
      {"3/5/10", utc(2010, 3, 5), 0},
      {"3/5/69", utc(1969, 3, 5), 0},
      {"3/5/68", utc(2068, 3, 5), 0},
      {"5 Mar 2010", utc(2010, 3, 5), 0},
      {"5-MAR-2010", utc(2010, 3, 5), 0},
      {"MAR-5-2010", utc(2010, 3, 5), 0},
      {"March 5, 2010", utc(2010, 3, 5), 0},
      {"march 5 2010", utc(2010, 3, 5), 0},
      {"Jan 5", utc(2010, 1, 5), 0},
      {"JAN. 5", utc(2010, 1, 5), 0},
      {"sept 5", utc(2010, 9, 5), 0},
      {"5 december", utc(2010, 12, 5), 0},
      // times of day, today
      {"14:30", utc(2010, 3, 10, 14, 30), 0},
      {"1430", utc(2010, 3, 10, 14, 30), 0},
      {"7", utc(2010, 3, 10, 7), 0},
      {"", utc(2010, 3, 10), 0},
      {"14:30:15.5", utc(2010, 3, 10, 14, 30, 15), 500000000},
      {"14:30:15,000000001999", utc(2010, 3, 10, 14, 30, 15), 1},
      {"2:30 pm", utc(2010, 3, 10, 14, 30), 0},
      {"2 P.M.", utc(2010, 3, 10, 14), 0},
      {"12 am", utc(2010, 3, 10, 0), 0},
      {"12 pm", utc(2010, 3, 10, 12), 0},
      {"12:15:01 a.m.", utc(2010, 3, 10, 0, 15, 1), 0},
      // a time then a year: the number after the time is the year
      {"Mar 5 14:30 2009", utc(2009, 3, 5, 14, 30), 0},
      // zones and offsets
      {"10:00 EST", utc(2010, 3, 10, 15), 0},
      {"10:00 -0500", utc(2010, 3, 10, 15), 0},
      {"10:00 -05:00", utc(2010, 3, 10, 15), 0},
      {"10:00 -5", utc(2010, 3, 10, 15), 0},
      {"10:00:00-05", utc(2010, 3, 10, 15), 0},
      {"10:00 EDT", utc(2010, 3, 10, 14), 0},
      {"10:00 EST DST", utc(2010, 3, 10, 14), 0},
      {"10:00 UTC+1", utc(2010, 3, 10, 9), 0},
      {"10:00 UTC+05:30", utc(2010, 3, 10, 4, 30), 0},
      {"10:00 U.T.C.", utc(2010, 3, 10, 10), 0},
      {"10:00 ist", utc(2010, 3, 10, 4, 30), 0},
      {"10:00 Z", utc(2010, 3, 10, 10), 0},
      {"10:00 A", utc(2010, 3, 10, 11), 0},
      {"10:00 UTC+24", utc(2010, 3, 9, 10), 0},
      {"2010-03-05 10:00 GMT +2 hours", utc(2010, 3, 5, 12), 0},
      // a signed number right after a time is its offset, not a count
      {"10:00 +1 hour", utc(2010, 3, 10, 10), 0},
      // "T" between date and time is the one-letter zone seven hours east
      {"2010-03-05T10:00", utc(2010, 3, 5, 3), 0},
      // comments are skipped, nest, and an unclosed one ends the text
      {"2010-03-05 (a (nested) note) 14:30", utc(2010, 3, 5, 14, 30), 0},
      {"2010-03-05 (no end 14:30", utc(2010, 3, 5), 0},
      // seconds since the epoch
      {"@1268000000", 1268000000, 0},
      {"@-1", -1, 0},
      {"@-1.5", -2, 500000000},
      {"@1.25", 1, 250000000},
      {"@-0.0000000001", -1, 999999999},
      {"  @ +7", 7, 0},
  };
  check_table(cases, std::size(cases), parse);
}

TEST_F(GetDate, RelativeItemsAndWeekdays) {
  const date_case cases[] = {
      {"2 days ago", utc(2010, 3, 8, 13, 45, 30), ref_ns},
      {"-2 days", utc(2010, 3, 8, 13, 45, 30), ref_ns},
      {"- 2 days", utc(2010, 3, 8, 13, 45, 30), ref_ns},
      {"last week", utc(2010, 3, 3, 13, 45, 30), ref_ns},
      {"2 weeks ago", utc(2010, 2, 24, 13, 45, 30), ref_ns},
      {"fortnight", utc(2010, 3, 24, 13, 45, 30), ref_ns},
      {"+3 days", utc(2010, 3, 13, 13, 45, 30), ref_ns},
      {"tomorrow", utc(2010, 3, 11, 13, 45, 30), ref_ns},
      {"yesterday", utc(2010, 3, 9, 13, 45, 30), ref_ns},
      {"now", utc(2010, 3, 10, 13, 45, 30), ref_ns},
      {"next year", utc(2011, 3, 10, 13, 45, 30), ref_ns},
      {"1 month ago 3 hours", utc(2010, 2, 10, 16, 45, 30), ref_ns},
      {"90 MINS", utc(2010, 3, 10, 15, 15, 30), ref_ns},
      {"1.5 seconds ago", utc(2010, 3, 10, 13, 45, 28), ref_ns + 500000000},
      {"-0.2 sec", utc(2010, 3, 10, 13, 45, 29), ref_ns + 800000000},
      // a date with relative items is taken from its midnight
      {"2010-03-05 +1 day", utc(2010, 3, 6), 0},
      {"20100305 -2 days", utc(2010, 3, 3), 0},
      {"2010-01-31 1 month", utc(2010, 3, 3), 0},
      {"tomorrow 14:30", utc(2010, 3, 11, 14, 30), 0},
      // weekdays, at midnight (the reference is a Wednesday)
      {"friday", utc(2010, 3, 12), 0},
      {"next friday", utc(2010, 3, 12), 0},
      {"last monday", utc(2010, 3, 8), 0},
      {"wednesday", utc(2010, 3, 10), 0},
      {"next wed", utc(2010, 3, 17), 0},
      {"last wednesday", utc(2010, 3, 3), 0},
      {"THURS,", utc(2010, 3, 11), 0},
      {"2 monday", utc(2010, 3, 22), 0},
      {"third monday", utc(2010, 3, 29), 0},
      {"friday 10:00", utc(2010, 3, 12, 10), 0},
  };
  check_table(cases, std::size(cases), parse);
}

TEST_F(GetDate, RejectedTexts) {
  const char* const bad[] = {
      "2010-03-05 2010-03-06",   // two dates
      "20100305 3/5",
      "10:00 11:00",             // two times
      "1430 10:00",
      "10:00 EST PST",           // two zones
      "10:00 -0500 UTC",
      "10:00 +2500",             // offsets beyond a day
      "10:00 -24:01",
      "UTC+25",
      "UTC+99999999999999:00",
      "monday tuesday",          // two weekdays
      "foo",                     // unknown words
      "Janu 5",
      "2010 march 5",            // day 2010 of March in the year 5
      "2010-03-05 xyzzy",
      "13 pm",                   // hours out of range
      "0 am",
      "24:00",
      "2010-02-30",              // fields that name no day or time
      "10:61",
      "2010-13-01",
      "@",                       // a count of seconds stands alone
      "@5 days",
      "2010-03-05 @5",
      "@foo",
      "5 :",                     // incomplete forms
      "10:",
      "3/",
      "Mar",
      "Mar -5",
      "-5",
      "1.5",
      "1.5 days",
      "2 days ago ago",
      "yesterday ago",
      "99999999999999999999",    // numbers that do not fit
      "@-9223372036854775809",
      "9223372036854775807 years",
      "9999999999 monday",
      "2010-03-05 $",            // stray characters
      "TZ=\"UTC0\" ~",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(std::string("text \"") + text + "\"");
    EXPECT_FALSE(parse(text).has_value());
  }
}

TEST_F(GetDate, DaylightSavingTime) {
  use_zone(eastern);
  const long long hour = 3600;
  const date_case cases[] = {
      // both sides of the change on 2010-03-14
      {"2010-03-13 12:00", utc(2010, 3, 13, 17), 0},
      {"2010-03-15 12:00", utc(2010, 3, 15, 16), 0},
      // 02:30 does not exist locally that day, but does with an explicit zone
      {"2010-03-14 02:30 -0500", utc(2010, 3, 14, 7, 30), 0},
      {"2010-03-14 02:30 +0530", utc(2010, 3, 13, 21), 0},
      // days keep the local time of day across the change; hours do not
      {"+7 days", utc(2010, 3, 17, 12, 45, 30), ref_ns},
      {"168 hours", ref.tv_sec + 168 * hour, ref_ns},
      {"", utc(2010, 3, 10, 5), 0},
      {"next monday", utc(2010, 3, 15, 4), 0},
      // the local zone names pick standard or daylight time
      {"2010-07-10 10:00 EDT", utc(2010, 7, 10, 14), 0},
      {"2010-01-10 10:00 EST", utc(2010, 1, 10, 15), 0},
      {"2010-07-10 10:00 UTC", utc(2010, 7, 10, 10), 0},
      // and tell apart the hour that comes twice when the clocks go back
      {"2010-11-07 01:30 EDT", utc(2010, 11, 7, 5, 30), 0},
      {"2010-11-07 01:30 EST", utc(2010, 11, 7, 6, 30), 0},
  };
  check_table(cases, std::size(cases), parse);

  EXPECT_FALSE(parse("2010-03-14 02:30").has_value());
  EXPECT_FALSE(parse("2010-07-10 10:00 EDT DST").has_value());
  EXPECT_FALSE(parse("10:00 EDT -0400").has_value());
}

TEST_F(GetDate, ZonePrefixIsUsedAndRestored) {
  struct timespec t {};
  ASSERT_TRUE(get_date(&t, " TZ=\"EST5EDT,M3.2.0,M11.1.0\" 2010-03-05 12:00", &ref));
  EXPECT_EQ(t.tv_sec, utc(2010, 3, 5, 17));
  EXPECT_STREQ(getenv("TZ"), "UTC0");

  // restored after a failure too, and when TZ was unset before
  EXPECT_FALSE(get_date(&t, "TZ=\"EST5EDT\" foo", &ref));
  EXPECT_STREQ(getenv("TZ"), "UTC0");
  unsetenv("TZ");
  tzset();
  ASSERT_TRUE(get_date(&t, "TZ=\"JST-9\"", &ref));
  EXPECT_EQ(t.tv_sec, utc(2010, 3, 10) - 9 * 3600);
  EXPECT_EQ(getenv("TZ"), nullptr);

  // the made-up zone of the fallback is taken back as well
  use_zone(eastern);
  ASSERT_TRUE(get_date(&t, "2010-03-14 02:30 -0500", &ref));
  EXPECT_STREQ(getenv("TZ"), eastern);
  use_zone("UTC0");

  // a backslash may escape only a backslash or a quote; otherwise the
  // prefix is not one and the text is read as it stands
  EXPECT_FALSE(get_date(&t, "TZ=\"EST\\5EDT\" 12:00", &ref));
  EXPECT_FALSE(get_date(&t, "TZ=\"EST5EDT 12:00", &ref));
}

TEST_F(GetDate, NamedZoneInPrefix) {
  if (access("/usr/share/zoneinfo/Europe/Paris", R_OK) != 0) GTEST_SKIP() << "no zone files";
  struct timespec t {};
  ASSERT_TRUE(get_date(&t, "TZ=\"Europe/Paris\" 2010-03-05 12:00", &ref));
  EXPECT_EQ(t.tv_sec, utc(2010, 3, 5, 11));
  EXPECT_STREQ(getenv("TZ"), "UTC0");
}

TEST_F(GetDate, NullReferenceIsNow) {
  struct timespec before, t {};
  clock_gettime(CLOCK_REALTIME, &before);
  ASSERT_TRUE(get_date(&t, "now", nullptr));
  EXPECT_GE(t.tv_sec, before.tv_sec);
  EXPECT_LE(t.tv_sec, before.tv_sec + 60);
  EXPECT_FALSE(get_date(&t, nullptr, &ref));
}

}  // namespace
