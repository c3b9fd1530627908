include_guard(GLOBAL)

# The registry of embedded files ("beams2"): the product configuration, every
# file it names by a "filename" or "icon" member, and nothing else.
#
# Generated at configure time into the build tree:
#   beams2.S    one .incbin per file between two hidden labels (the assembler
#               copies the bytes: about 0.1 s for 25 MB, where C++ literals or
#               arrays of that size take seconds to minutes to compile);
#   beams2.cpp  builders f1..fN in byte-wise name order and the map tervik::m.
# Names come from the configuration text; changing it reconfigures. Files whose
# name ends in ".wav" are the generated filter sets, read from FILTERSET_DIR;
# all others are read from RESOURCE_DIR.

function(tervik_embedded_registry)
  cmake_parse_arguments(E "" "TARGET;CONFIG;RESOURCE_DIR;FILTERSET_DIR;OUTPUT_DIR" "DEPENDS" ${ARGN})
  foreach(arg TARGET CONFIG RESOURCE_DIR FILTERSET_DIR OUTPUT_DIR)
    if(NOT E_${arg})
      message(FATAL_ERROR "tervik_embedded_registry: ${arg} missing")
    endif()
  endforeach()

  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${E_CONFIG}")
  file(READ "${E_CONFIG}" text)
  # Names hold no quote or backslash, so a pattern is enough; the tests compare
  # the registry with the configuration as the JSON reader sees it.
  string(REGEX MATCHALL "\"(filename|icon)\"[ \t\r\n]*:[ \t\r\n]*\"[^\"\\\\]*\"" members "${text}")
  get_filename_component(configName "${E_CONFIG}" NAME)
  set(names "${configName}")
  foreach(member IN LISTS members)
    string(REGEX REPLACE "^\"[a-z]+\"[ \t\r\n]*:[ \t\r\n]*\"(.*)\"$" "\\1" name "${member}")
    if(name STREQUAL "" OR name MATCHES "[/;]")
      message(FATAL_ERROR "${E_CONFIG}: unusable file name '${name}'")
    endif()
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(SORT names COMPARE STRING CASE SENSITIVE)

  set(asm "/* Generated from ${configName}; do not edit. */\n")
  string(APPEND asm "    .section .rodata.tervik_embedded,\"a\",@progbits\n")
  set(decls "")
  set(builders "")
  set(table "")
  set(files "")
  set(n 0)
  foreach(name IN LISTS names)
    math(EXPR n "${n} + 1")
    if(name MATCHES "\\.wav$")
      set(path "${E_FILTERSET_DIR}/${name}")
    else()
      set(path "${E_RESOURCE_DIR}/${name}")
      if(NOT EXISTS "${path}")
        message(FATAL_ERROR "${configName} names ${name}, which is not in ${E_RESOURCE_DIR}")
      endif()
    endif()
    list(APPEND files "${path}")
    string(REPLACE "\\" "\\\\" quoted "${path}")
    string(REPLACE "\"" "\\\"" quoted "${quoted}")
    string(APPEND asm "    .balign 16\n"
                      "    .globl tervik_embedded_${n}\n    .hidden tervik_embedded_${n}\n"
                      "tervik_embedded_${n}:\n    .incbin \"${quoted}\"\n"
                      "    .globl tervik_embedded_${n}_end\n    .hidden tervik_embedded_${n}_end\n"
                      "tervik_embedded_${n}_end:\n")
    string(APPEND decls "extern const char tervik_embedded_${n}[], tervik_embedded_${n}_end[];\n")
    string(APPEND builders
           "std::string f${n}() { return std::string(tervik_embedded_${n}, tervik_embedded_${n}_end); }\n")
    string(APPEND table "    {\"${name}\", f${n}},\n")
  endforeach()
  string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")

  string(CONCAT cpp "// Generated from ${configName}; do not edit.\n// ${n} embedded files in byte-wise name order; builder n serves the n-th name.\n"
          "#include \"formats/beams2.h\"\n\n"
          "extern \"C\"\n{\n#pragma GCC visibility push(hidden)\n${decls}#pragma GCC visibility pop\n}\n\n"
          "namespace tervik\n{\nnamespace\n{\n${builders}} // namespace\n\n"
          "const std::map<std::string, std::string (*)()> m = {\n${table}};\n} // namespace tervik\n")

  file(MAKE_DIRECTORY "${E_OUTPUT_DIR}")
  # Written only when the text changes, so a reconfigure rebuilds nothing.
  file(CONFIGURE OUTPUT "${E_OUTPUT_DIR}/beams2.S" CONTENT "${asm}" @ONLY)
  file(CONFIGURE OUTPUT "${E_OUTPUT_DIR}/beams2.cpp" CONTENT "${cpp}" @ONLY)

  target_sources(${E_TARGET} PRIVATE "${E_OUTPUT_DIR}/beams2.S" "${E_OUTPUT_DIR}/beams2.cpp")
  set_source_files_properties("${E_OUTPUT_DIR}/beams2.S" TARGET_DIRECTORY ${E_TARGET}
                              PROPERTIES OBJECT_DEPENDS "${files}")
  if(E_DEPENDS)
    add_dependencies(${E_TARGET} ${E_DEPENDS})
  endif()
endfunction()

# Single files embedded under symbols of their own, for libraries that need a
# few fixed files rather than the registry (the widgets' font and logo):
#   tervik_embed_blobs(TARGET t OUTPUT file.S BLOBS symbol path [symbol path ...])
# writes one assembler file with, per blob, the hidden labels <symbol> and
# <symbol>_end around an .incbin of the file, and adds it to the target. The
# C++ side declares them as extern "C" const char <symbol>[], <symbol>_end[].
function(tervik_embed_blobs)
  cmake_parse_arguments(E "" "TARGET;OUTPUT" "BLOBS" ${ARGN})
  if(NOT E_TARGET OR NOT E_OUTPUT OR NOT E_BLOBS)
    message(FATAL_ERROR "tervik_embed_blobs: TARGET, OUTPUT and BLOBS are needed")
  endif()
  list(LENGTH E_BLOBS count)
  math(EXPR odd "${count} % 2")
  if(odd)
    message(FATAL_ERROR "tervik_embed_blobs: BLOBS takes pairs of symbol and path")
  endif()
  set(asm "/* Generated by tervik_embed_blobs; do not edit. */\n")
  string(APPEND asm "    .section .rodata.tervik_blobs,\"a\",@progbits\n")
  set(files "")
  math(EXPR last "${count} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET E_BLOBS ${i} symbol)
    list(GET E_BLOBS ${j} path)
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "tervik_embed_blobs: ${path} does not exist")
    endif()
    list(APPEND files "${path}")
    string(REPLACE "\\" "\\\\" quoted "${path}")
    string(REPLACE "\"" "\\\"" quoted "${quoted}")
    string(APPEND asm "    .balign 16\n"
                      "    .globl ${symbol}\n    .hidden ${symbol}\n${symbol}:\n"
                      "    .incbin \"${quoted}\"\n"
                      "    .globl ${symbol}_end\n    .hidden ${symbol}_end\n${symbol}_end:\n")
  endforeach()
  string(APPEND asm "    .section .note.GNU-stack,\"\",@progbits\n")
  file(CONFIGURE OUTPUT "${E_OUTPUT}" CONTENT "${asm}" @ONLY)
  target_sources(${E_TARGET} PRIVATE "${E_OUTPUT}")
  set_source_files_properties("${E_OUTPUT}" TARGET_DIRECTORY ${E_TARGET} PROPERTIES OBJECT_DEPENDS "${files}")
endfunction()
