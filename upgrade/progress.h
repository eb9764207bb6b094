// Mapping of the library's progress counter to the bar's position on each
// 200 ms tick of the progress timer.
#pragma once

#include <chrono>

namespace kez {

inline constexpr std::chrono::milliseconds kProgressTickPeriod{200};

// The counter is taken as unsigned: below 10 it shows one more (so a started
// erase is visible at once), from 100 up (or negative) it shows 100, and
// anything between as it is.
int ProgressTickValue(int counter);

}  // namespace kez
