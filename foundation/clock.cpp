/*
 * Counts calendar days and time of day from the C library's clock: jdn maps a proleptic Gregorian
 * date to a day number, and each no-argument overload reads the current local time and passes its
 * fields to the form that takes them.
 */
#include "foundation/clock.h"

#include <sys/time.h>

#include <ctime>

int64_t jdn(int y, int m, int d) {
    // January and February get a = 1 and count as months 10 and 11 of the year before, putting the
    // leap day last; for 2000-01-01, Y = 6799, M = 10 and the result is 2451545.
    const int a = (14 - m) / 12;
    const int Y = y + 4800 - a;
    const int M = m + 12 * a - 3;
    return int64_t(d + (153 * M + 2) / 5 + 365 * Y + Y / 4 - Y / 100 + Y / 400 - 32045);
}

int64_t days_since_rome_founded(int year, char month, char day) {
    return jdn(year, month, day) - jdn(-752, 4, 21);
}

int64_t days_since_rome_founded() {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return days_since_rome_founded(local.tm_year + 1900, char(local.tm_mon + 1), char(local.tm_mday));
}

double microseconds_since_day_started(int hour, int minute, int second, long microsecond) {
    double t = minute * 60.0 * 1000000.0 + hour * 3600.0 * 1000000.0;
    t += second * 1000000.0;
    return t + double(microsecond);
}

double microseconds_since_day_started() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t seconds = tv.tv_sec;
    struct tm local;
    localtime_r(&seconds, &local);
    return microseconds_since_day_started(local.tm_hour, local.tm_min, local.tm_sec, long(tv.tv_usec));
}

int64_t millis_since_epoch() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return int64_t(tv.tv_sec) * 1000 + int64_t(tv.tv_usec) / 1000;
}
