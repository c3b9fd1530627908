// A panel that its owner's timer updates periodically (the configuration
// panel's orientation check, 30 times a second).
//
// Threads: message thread only.
#pragma once

class Animated
{
public:
    // One tick of the owner's timer.
    virtual void animate() = 0;
    // The owner's tick rate; nothing needs it yet.
    virtual void setFramerate(int /*fps*/) {}
    virtual ~Animated() = default;
};
