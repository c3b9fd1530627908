# JUCE modules compiled once into static libraries that targets share (a JUCE
# module's sources are otherwise compiled again in every target that uses it;
# juce_gui_basics alone takes over two minutes).
#
# Two builds of JUCE: the programs' (tervik_juce_audio_app, with
# tervik_juce_gui_app and tervik_juce_processors_app on top of it) and the
# plug-in's own copy
# (tervik_juce_plugin: every module the plug-in needs, with the plug-in client's
# definitions and hidden symbols). Code that uses JUCE links the switches
# tervik_juce_audio and tervik_juce_gui: they link the plug-in's copy into a
# target whose property TERVIK_JUCE_PLUGIN is set, the programs' build into every
# other. So the libraries of the engine and the widgets are compiled once,
# against the programs' headers and flags, and link into either deliverable.
# The two builds differ only inside JUCE's own sources (the client's definitions
# name the plug-in to JUCE); no header our code includes changes with them.
find_package(JUCE 7.0.5 CONFIG REQUIRED)

# Definitions of both builds. JACK is offered beside ALSA; JUCE loads libjack
# at run time, so only its headers are needed to build.
set(TERVIK_JUCE_DEFINITIONS
  JUCE_WEB_BROWSER=0
  JUCE_JACK=1
  # The project is GPL-3.0-or-later, which allows it.
  JUCE_DISPLAY_SPLASH_SCREEN=0
  JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
  # Only WAVE is wanted of juce_audio_formats; Debian's JUCE would take FLAC
  # and Ogg Vorbis from system libraries that its CMake files do not link.
  JUCE_USE_FLAC=0
  JUCE_USE_OGGVORBIS=0)

# The headless audio modules: core, events, audio_basics, audio_devices and
# audio_formats, and cryptography (SHA-256 of downloaded firmware). No GUI
# module: the engine and its tests run without a display. Built only when a
# target links it.
#
# juce_core downloads through libcurl (the firmware update's HTTPS requests;
# without curl JUCE on Linux speaks plain HTTP only). Compiling juce_core with
# curl costs nothing measurable (21.3 s either way); every program then links
# libcurl. The plug-in downloads nothing: its copy is built without curl (the
# setting changes none of JUCE's headers).
add_library(tervik_juce_audio_app STATIC EXCLUDE_FROM_ALL)
target_link_libraries(tervik_juce_audio_app
  PRIVATE juce::juce_core juce::juce_events juce::juce_audio_basics juce::juce_audio_devices
          juce::juce_audio_formats juce::juce_cryptography
  PUBLIC juce::pkgconfig_JUCE_CURL_LINUX_DEPS)
target_compile_definitions(tervik_juce_audio_app
  PUBLIC ${TERVIK_JUCE_DEFINITIONS} JUCE_USE_CURL=1
  # Users see the module flags (JUCE_MODULE_AVAILABLE_...) the library was built with.
  INTERFACE $<TARGET_PROPERTY:tervik_juce_audio_app,COMPILE_DEFINITIONS>)
# SYSTEM for users: JUCE's headers are not ours to warn about.
target_include_directories(tervik_juce_audio_app SYSTEM INTERFACE
  $<TARGET_PROPERTY:tervik_juce_audio_app,INCLUDE_DIRECTORIES>)
# g++ 12 warns about juce_ListenerList.h hundreds of times, and about curl calls
# that curl 7.55 deprecated; the code is JUCE's.
target_compile_options(tervik_juce_audio_app PRIVATE -Wno-dangling-pointer -Wno-deprecated-declarations)

# The GUI modules on top of the audio library: data_structures, graphics,
# gui_basics and gui_extra, and audio_processors, whose parameters the widgets
# show (a meter follows a gain parameter); compiled here from their own sources
# only, so that juce_core and juce_events exist once (in tervik_juce_audio_app).
# On Linux no module of the audio library changes with the GUI modules'
# availability flags. gui_extra and audio_processors cost about 30 CPU-seconds
# more; they live here rather than in a layer of their own because gui_basics
# compiles differently when gui_extra is available (X11 embedding).
#
# juce_audio_processors.cpp itself is a library of its own, in two builds: the
# programs' (tervik_juce_processors_app) and one that hosts VST3 plug-ins
# (tervik_juce_processors_host, about 40 CPU-seconds), which the plug-in's
# test host links instead. Hosting compiles VST3 SDK sources into the module,
# which a bundle linking the programs' build (the sanitizer builds) must not
# carry twice.
function(tervik_juce_module_sources target module)
  # A module's INTERFACE_SOURCES, read through the generator expression, also
  # hold the sources of every module it depends on (juce_core, juce_events,
  # juce_audio_basics, ...): keep only the module's own.
  target_sources(${target} PRIVATE
    $<FILTER:$<TARGET_PROPERTY:juce::${module},INTERFACE_SOURCES>,INCLUDE,/${module}/[^/]*$>)
  target_compile_definitions(${target} PUBLIC $<TARGET_PROPERTY:juce::${module},INTERFACE_COMPILE_DEFINITIONS>)
endfunction()

add_library(tervik_juce_gui_app STATIC EXCLUDE_FROM_ALL)
foreach(m IN ITEMS juce_data_structures juce_graphics juce_gui_basics juce_gui_extra)
  tervik_juce_module_sources(tervik_juce_gui_app ${m})
endforeach()
# The module flags of juce_audio_processors, whose sources the next libraries hold.
target_compile_definitions(tervik_juce_gui_app
  PUBLIC $<TARGET_PROPERTY:juce::juce_audio_processors,INTERFACE_COMPILE_DEFINITIONS>)
target_link_libraries(tervik_juce_gui_app
  PUBLIC tervik_juce_audio_app juce::pkgconfig_juce_graphics_LINUX_DEPS juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
target_compile_options(tervik_juce_gui_app PRIVATE -Wno-dangling-pointer)

foreach(variant IN ITEMS app host)
  add_library(tervik_juce_processors_${variant} STATIC EXCLUDE_FROM_ALL)
  tervik_juce_module_sources(tervik_juce_processors_${variant} juce_audio_processors)
  target_link_libraries(tervik_juce_processors_${variant} PUBLIC tervik_juce_gui_app)
  # The VST3 SDK's headers that JUCE carries (the module's own include folder).
  target_link_libraries(tervik_juce_processors_${variant} PRIVATE juce_vst3_headers)
  target_compile_options(tervik_juce_processors_${variant} PRIVATE -Wno-dangling-pointer)
endforeach()
# The module's configuration flag, for its sources and its users (who then see
# the format's class).
target_compile_definitions(tervik_juce_processors_host PUBLIC JUCE_PLUGINHOST_VST3=1)

# The plug-in's copy: every module above in one library, position-independent,
# with hidden symbols (the bundle exports only its entry points) and the
# definitions that JUCE's plug-in client gives the plug-in's own code.
#
#   tervik_add_juce_plugin_modules(<name> DEFINITIONS <plug-in client definitions>...)
function(tervik_add_juce_plugin_modules name)
  cmake_parse_arguments(P "" "" "DEFINITIONS" ${ARGN})
  add_library(${name} STATIC EXCLUDE_FROM_ALL)
  # Linking the modules compiles their sources (and those of the modules they
  # depend on) into this library, each once.
  target_link_libraries(${name}
    PRIVATE juce::juce_audio_devices juce::juce_audio_formats juce::juce_gui_extra juce::juce_audio_processors)
  target_compile_definitions(${name}
    PUBLIC ${TERVIK_JUCE_DEFINITIONS} JUCE_USE_CURL=0 ${P_DEFINITIONS}
    INTERFACE $<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>)
  target_include_directories(${name} SYSTEM INTERFACE $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)
  target_link_libraries(${name} PUBLIC juce::pkgconfig_juce_graphics_LINUX_DEPS juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
  target_compile_options(${name} PRIVATE -Wno-dangling-pointer)
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                           C_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# The switches: the plug-in's copy for targets with TERVIK_JUCE_PLUGIN set (the
# bundle and its shared code), the programs' build for everything else. The
# property is read on the target being compiled or linked.
add_library(tervik_juce_audio INTERFACE)
target_link_libraries(tervik_juce_audio
  INTERFACE $<IF:$<BOOL:$<TARGET_PROPERTY:TERVIK_JUCE_PLUGIN>>,tervik_juce_plugin,tervik_juce_audio_app>)
add_library(tervik_juce_gui INTERFACE)
target_link_libraries(tervik_juce_gui
  INTERFACE $<IF:$<BOOL:$<TARGET_PROPERTY:TERVIK_JUCE_PLUGIN>>,tervik_juce_plugin,tervik_juce_processors_app>)

# An AddressSanitizer build can take these libraries from the main build
# (TERVIK_PREBUILT_JUCE: its build folder) instead of compiling them again: it
# leaves them uninstrumented anyway (below), and both builds compile JUCE with
# the same definitions. Saves about 330 CPU-seconds of a cold tools/test.
set(TERVIK_PREBUILT_JUCE "" CACHE PATH "Build folder whose JUCE libraries an AddressSanitizer build links")
if(TERVIK_PREBUILT_JUCE)
  foreach(lib IN ITEMS tervik_juce_audio_app tervik_juce_gui_app tervik_juce_processors_app tervik_juce_processors_host)
    # The target keeps its usage requirements; its code comes from the main build.
    set_property(TARGET ${lib} PROPERTY SOURCES ${CMAKE_CURRENT_LIST_DIR}/nothing.cpp)
    target_link_libraries(${lib} INTERFACE ${TERVIK_PREBUILT_JUCE}/lib${lib}.a)
  endforeach()
  # The audio library takes its modules' sources from the JUCE targets it links
  # (their INTERFACE_SOURCES, which SOURCES does not hold): those are left
  # uncompiled too (they cost about 90 CPU-seconds under the sanitizers).
  foreach(m IN ITEMS juce_core juce_events juce_audio_basics juce_audio_devices juce_audio_formats juce_cryptography)
    get_target_property(sources juce::${m} INTERFACE_SOURCES)
    set_source_files_properties(${sources} PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
endif()

# In sanitizer builds JUCE's own sources, like the whole tree, are compiled at
# -O1 with line tables (juce_gui_basics under AddressSanitizer: 243 s at -O2 -g,
# 126 s at -O1 -g1).
#
# Under AddressSanitizer they are not instrumented at all: the instrumentation
# is two thirds of their compile time (juce_gui_basics 135 s instrumented, 43 s
# not, both at -O1 -g1). Our code stays fully checked, and memory JUCE allocates
# is still the sanitizer's (malloc and new are intercepted); what goes unseen is
# a bad access made inside JUCE's own code. ThreadSanitizer must see JUCE's
# synchronisation, so its tree keeps them instrumented.
if(TERVIK_SANITIZE MATCHES "address")
  foreach(lib IN ITEMS tervik_juce_audio_app tervik_juce_gui_app tervik_juce_processors_app tervik_juce_processors_host)
    target_compile_options(${lib} PRIVATE -fno-sanitize=all)
  endforeach()
endif()
