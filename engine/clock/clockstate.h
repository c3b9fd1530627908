// Settings of one clock slot of the processing-graph description.
#pragma once

namespace tervik
{
struct InputState;

// What one drift estimator (tervik::Clock) is built from. A plain value: written by
// the host code while it holds the description's token, read by the graph rebuild,
// which reuses a running clock as long as the six numbers stay equal.
// The defaults are the slot the hosts create before a device has started.
struct ClockState
{
    double pnom = 0;             // nominal period of one output callback, seconds; 0 = not yet known
    double T = 10;               // estimator window, seconds
    double maxDly = 0.1;         // largest admitted delay between capture and output, seconds
    double maxRate = 9e-5;       // largest relative rate deviation between the clocks, s/s
    double margin = 0.001;       // latency margin kept behind the captured signal, seconds
    double p = 1e-4;             // tail probability of the estimator's bound
    InputState* owner = nullptr; // the description holding this slot; non-owning
};
} // namespace tervik
