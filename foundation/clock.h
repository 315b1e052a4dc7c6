#pragma once
// Calendar and clock functions over the C library's clock and local time.
#include <cstdint>

// Julian Day Number of a proleptic Gregorian date.
int64_t jdn(int year, int month, int day);
// Days since 21 April 753 BC (astronomical year -752).
int64_t days_since_rome_founded(int year, char month, char day);
int64_t days_since_rome_founded();
double microseconds_since_day_started(int hour, int minute, int second, long microsecond);
double microseconds_since_day_started();
int64_t millis_since_epoch();
