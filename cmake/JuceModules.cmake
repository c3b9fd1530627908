# JUCE modules compiled once into static libraries that targets share (a JUCE
# module's sources are otherwise compiled again in every target that uses it;
# juce_gui_basics alone takes over two minutes).
find_package(JUCE 7.0.5 CONFIG REQUIRED)

# The GUI modules without audio: core, events, graphics, gui_basics. Built only
# when a target links it.
add_library(tervik_juce_gui STATIC EXCLUDE_FROM_ALL)
target_link_libraries(tervik_juce_gui
  PRIVATE juce::juce_core juce::juce_events juce::juce_graphics juce::juce_gui_basics
  PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
target_compile_definitions(tervik_juce_gui
  PUBLIC
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    # The project is GPL-3.0-or-later, which allows it.
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  # Users see the module flags (JUCE_MODULE_AVAILABLE_...) the library was built with.
  INTERFACE $<TARGET_PROPERTY:tervik_juce_gui,COMPILE_DEFINITIONS>)
target_include_directories(tervik_juce_gui INTERFACE $<TARGET_PROPERTY:tervik_juce_gui,INCLUDE_DIRECTORIES>)
# g++ 12 warns about juce_ListenerList.h hundreds of times; the code is JUCE's.
target_compile_options(tervik_juce_gui PRIVATE -Wno-dangling-pointer)
