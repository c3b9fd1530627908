// Settings of one clock slot of the processing-graph description.
#pragma once

namespace tervik
{
struct InputState;

// What one drift estimator (tervik::Clock) is built from. A plain value: written by
// the host code while it holds the description's token, read by the graph rebuild,
// which reuses a running clock as long as the seven numbers stay equal.
// The defaults are the slot the hosts create before a device has started.
//
// A stream whose callbacks vary in length (a plug-in host's blocks, some
// devices) sets outputRate and, as pnom, the period of the longest callback it
// announces: each step then counts its own frames, and the delay keeps room for
// the longest callback, so every block ends behind the captured signal.
struct ClockState
{
    double pnom = 0;             // nominal period: the longest output callback, seconds; 0 = not yet known
    double outputRate = 0;       // output frames per second; 0 = every callback lasts pnom
    double T = 10;               // estimator window, seconds
    double maxDly = 0.1;         // largest admitted delay between capture and output, seconds
    double maxRate = 9e-5;       // largest relative rate deviation between the clocks, s/s
    double margin = 0.001;       // latency margin kept behind the captured signal, seconds
    double p = 1e-4;             // tail probability of the estimator's bound
    InputState* owner = nullptr; // the description holding this slot; non-owning
};
} // namespace tervik
