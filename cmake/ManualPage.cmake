# Writes a program's manual page with help2man from its own --help, and for
# kestrova a COMMANDS section from each command's help, so that every
# command and option is in it. The page is plain ASCII, with groff's names
# for the characters beyond it, so that man shows them in any locale
# (as -- for a dash where the terminal has no dash).
#   cmake -DPROGRAM=path/to/program -DNAME=kestrova -DINCLUDE=packaging/kestrova.h2m
#         -DHELP2MAN=help2man -DVERSION=1.0.0 -DEPOCH=seconds -DOUTPUT=folder
#         [-DCOMMANDS=ON] -P ManualPage.cmake
# writes OUTPUT/NAME.1.gz.
cmake_minimum_required(VERSION 3.25)

# Text for roff: backslashes written as such, hyphens as minus signs (what
# is typed), and no line starting with a control character.
function(roff output text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "<semicolon>" ";" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

function(help_lines output)
  execute_process(COMMAND ${PROGRAM} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${ARGN} --help failed")
  endif()
  string(REPLACE ";" "<semicolon>" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

# The entries of the Positionals: and Options: parts of a help text as .TP
# paragraphs (-h,--help left out: every command has it), a description
# that does not fit beside its name included.
function(entries output lines)
  set(text "")
  set(inEntries OFF)
  set(name "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^(Positionals|Options):$")
      set(inEntries ON)
      continue()
    elseif(NOT line MATCHES "^  ")
      set(inEntries OFF)
    endif()
    if(NOT inEntries)
      continue()
    endif()
    if(line MATCHES "^   +([^ ].*)$" AND name)
      set(description "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^  ([^ ]+( [^ ]+)*)  +([^ ].*)$")
      set(name "${CMAKE_MATCH_1}")
      set(description "${CMAKE_MATCH_3}")
    elseif(line MATCHES "^  ([^ ].*)$")
      set(name "${CMAKE_MATCH_1}")
      continue()
    else()
      continue()
    endif()
    roff(description "${description}")
    if(name MATCHES "^[A-Z]+")
      # A positional argument: its name alone, without CLI11's type.
      string(APPEND text ".TP\n\\fI${CMAKE_MATCH_0}\\fR\n${description}\n")
    elseif(NOT name MATCHES "^-h,--help" AND name MATCHES "^([^ ]+)(.*)$")
      roff(option "${CMAKE_MATCH_1}")
      roff(value "${CMAKE_MATCH_2}")
      string(APPEND text ".TP\n\\fB${option}\\fR${value}\n${description}\n")
    endif()
    set(name "")
  endforeach()
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

file(READ ${INCLUDE} include)
if(COMMANDS)
  help_lines(lines)
  entries(options "${lines}")
  string(APPEND include "\n[=OPTIONS]\n${options}")
  set(commands "")
  set(inCommands OFF)
  foreach(line IN LISTS lines)
    if(line STREQUAL "Subcommands:")
      set(inCommands ON)
    elseif(inCommands AND line MATCHES "^  ([a-z-]+) ")
      list(APPEND commands ${CMAKE_MATCH_1})
    elseif(inCommands)
      set(inCommands OFF)
    endif()
  endforeach()
  if(NOT commands)
    message(FATAL_ERROR "No commands in ${PROGRAM} --help")
  endif()
  string(APPEND include "\n[COMMANDS]\n")
  foreach(command IN LISTS commands)
    help_lines(lines ${command})
    list(GET lines 0 summary)
    list(GET lines 1 usage)
    string(REGEX REPLACE "^Usage: " "" usage "${usage}")
    roff(usage "${usage}")
    roff(summary "${summary}")
    entries(arguments "${lines}")
    string(APPEND include ".TP\n\\fB${usage}\\fR\n${summary}.\n")
    if(arguments)
      string(APPEND include ".RS\n${arguments}.RE\n")
    endif()
  endforeach()
endif()
file(WRITE ${OUTPUT}/${NAME}.h2m "${include}")

# help2man reads the help as UTF-8 whatever the builder's locale; its own
# texts and the dates stay the same from build to build.
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH=${EPOCH} ${HELP2MAN} --no-info
          --section=1 --version-string=${VERSION} --include=${OUTPUT}/${NAME}.h2m
          --output=${OUTPUT}/${NAME}.1 ${PROGRAM}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${PROGRAM}")
endif()

file(READ ${OUTPUT}/${NAME}.1 page)
foreach(pair "—=\\(em" "–=\\(en" "“=\\(lq" "”=\\(rq" "‘=\\(oq"
             "’=\\(cq" "·=\\(md" "×=\\(mu" "…=..." "→=\\(->"
             "←=\\(<-" "↑=\\(ua" "↓=\\(da" "✓=\\[u2713]" "✗=\\[u2717]")
  string(FIND "${pair}" "=" equals)
  string(SUBSTRING "${pair}" 0 ${equals} character)
  math(EXPR equals "${equals} + 1")
  string(SUBSTRING "${pair}" ${equals} -1 escape)
  string(REPLACE "${character}" "${escape}" page "${page}")
endforeach()
if(page MATCHES "[^\t\n -~]")
  string(REGEX MATCH "[^\n]*[^\t\n -~][^\n]*" line "${page}")
  message(FATAL_ERROR "${NAME}.1 has a character that has no groff name here yet "
                      "(cmake/ManualPage.cmake): ${line}")
endif()
file(WRITE ${OUTPUT}/${NAME}.1 "${page}")
execute_process(COMMAND gzip -9nf ${OUTPUT}/${NAME}.1 RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${OUTPUT}/${NAME}.1")
endif()
