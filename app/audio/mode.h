// The standalone application's transport mode.
#pragma once

// stop 0, play 1, record 3 (2 is never used: the values are those the program
// has always stored and compared).
enum class Mode : int
{
    stop = 0,
    play = 1,
    record = 3,
};
