# JUCE modules compiled once into static libraries that targets share (a JUCE
# module's sources are otherwise compiled again in every target that uses it;
# juce_gui_basics alone takes over two minutes).
#
# Every module is compiled once: the GUI library sits on top of the audio one.
find_package(JUCE 7.0.5 CONFIG REQUIRED)

# The headless audio modules: core, events, audio_basics, audio_devices and
# audio_formats, and cryptography (SHA-256 of downloaded firmware). No GUI
# module: the engine and its tests run without a display. Built only when a
# target links it.
#
# juce_core downloads through libcurl (the firmware update's HTTPS requests;
# without curl JUCE on Linux speaks plain HTTP only). Compiling juce_core with
# curl costs nothing measurable (21.3 s either way); every program then links
# libcurl. JACK is offered beside ALSA; JUCE loads libjack at run time, so only
# its headers are needed to build.
add_library(tervik_juce_audio STATIC EXCLUDE_FROM_ALL)
target_link_libraries(tervik_juce_audio
  PRIVATE juce::juce_core juce::juce_events juce::juce_audio_basics juce::juce_audio_devices
          juce::juce_audio_formats juce::juce_cryptography
  PUBLIC juce::pkgconfig_JUCE_CURL_LINUX_DEPS)
target_compile_definitions(tervik_juce_audio
  PUBLIC
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=1
    JUCE_JACK=1
    # The project is GPL-3.0-or-later, which allows it.
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
    # Only WAVE is wanted of juce_audio_formats; Debian's JUCE would take FLAC
    # and Ogg Vorbis from system libraries that its CMake files do not link.
    JUCE_USE_FLAC=0
    JUCE_USE_OGGVORBIS=0
  # Users see the module flags (JUCE_MODULE_AVAILABLE_...) the library was built with.
  INTERFACE $<TARGET_PROPERTY:tervik_juce_audio,COMPILE_DEFINITIONS>)
# SYSTEM for users: JUCE's headers are not ours to warn about.
target_include_directories(tervik_juce_audio SYSTEM INTERFACE
  $<TARGET_PROPERTY:tervik_juce_audio,INCLUDE_DIRECTORIES>)
# g++ 12 warns about juce_ListenerList.h hundreds of times, and about curl calls
# that curl 7.55 deprecated; the code is JUCE's.
target_compile_options(tervik_juce_audio PRIVATE -Wno-dangling-pointer -Wno-deprecated-declarations)

# The GUI modules on top of the audio library: data_structures, graphics,
# gui_basics and gui_extra, and audio_processors, whose parameters the widgets
# show (a meter follows a gain parameter); compiled here from their own sources
# only, so that juce_core and juce_events exist once (in tervik_juce_audio). On
# Linux no module of the audio library changes with the GUI modules'
# availability flags. gui_extra and audio_processors cost about 30 CPU-seconds
# more; they live here rather than in a layer of their own because gui_basics
# compiles differently when gui_extra is available (X11 embedding).
set(TERVIK_JUCE_GUI_MODULES juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
                            juce_audio_processors)
add_library(tervik_juce_gui STATIC EXCLUDE_FROM_ALL)
foreach(m IN LISTS TERVIK_JUCE_GUI_MODULES)
  # A module's INTERFACE_SOURCES, read through the generator expression, also
  # hold the sources of every module it depends on (juce_core, juce_events,
  # juce_audio_basics, ...): keep only the module's own.
  target_sources(tervik_juce_gui PRIVATE
    $<FILTER:$<TARGET_PROPERTY:juce::${m},INTERFACE_SOURCES>,INCLUDE,/${m}/[^/]*$>)
  target_compile_definitions(tervik_juce_gui PUBLIC $<TARGET_PROPERTY:juce::${m},INTERFACE_COMPILE_DEFINITIONS>)
endforeach()
target_link_libraries(tervik_juce_gui
  PUBLIC tervik_juce_audio juce::pkgconfig_juce_graphics_LINUX_DEPS juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
target_compile_options(tervik_juce_gui PRIVATE -Wno-dangling-pointer)

# In sanitizer builds JUCE's own sources are checked, not debugged: -O1 with
# line tables (for the sanitizers' stack traces) halves their compile time
# (juce_gui_basics under AddressSanitizer: 243 s at -O2 -g, 126 s at -O1 -g1).
if(TERVIK_SANITIZE)
  target_compile_options(tervik_juce_audio PRIVATE -O1 -g1)
  target_compile_options(tervik_juce_gui PRIVATE -O1 -g1)
endif()
