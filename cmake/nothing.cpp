// Compiled in place of JUCE's modules when a build links another build's copy of them.
