// BATTERY's arithmetic, apart from the attribute it reads.
#ifndef BOARDTEST_PROBES_BATTERY_H
#define BOARDTEST_PROBES_BATTERY_H

#include <cstddef>

// Averages BATTERY_READS (battery_record.h) readings of a voltage attribute
// and prints one verdict (most without a line end).  1 after a voltage line
// or "0 V : Fail", else 0.
int get_voltage(const char* path);

// The reading an attribute text gives: its leading decimal integer (blanks
// skipped, optional sign, 0 without digits).
long voltage_reading(const char* text);

// The verdict on the single-precision sum of the readings: its text,
// put into text[size], and the result get_voltage returns with it.
int voltage_verdict(float sum, char* text, std::size_t size);

#endif
