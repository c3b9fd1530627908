// The standalone program's entry point: the framework builds the application
// object, runs initialise, the message loop and shutdown.
#include "application.h"

START_JUCE_APPLICATION(TervikApplication)
