# cmake -DNAME=zorvan -DVERSION=0.1.0 -DDESCRIPTION=<file> -DOUT=<page.1.gz>
#       (-DPROGRAM=<built zorvan> | -DTEXT=<file>) [-DSEE_ALSO=ssh(1),zorvan(1)]
#       -P manpage.cmake
#
# Writes a program's manual page, gzip'd, from its usage text: the text
# `PROGRAM help` prints, or TEXT for a program that has none to print. The
# usage text's shape:
#
#   name — what it does.
#
#   Usage:
#     name command [args]     What the command does, carried on
#                             over lines indented further
#   Some flags:
#     --flag VALUE   what the flag does
#
# Its first line makes the NAME section, "Usage:" the SYNOPSIS and COMMANDS
# sections, and each other "Title:" a section of that title; the
# package's long description (DESCRIPTION, a file) is the DESCRIPTION section.
foreach(var NAME VERSION DESCRIPTION OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "manpage.cmake: ${var} is not set")
  endif()
endforeach()

if(DEFINED PROGRAM)
  # A HOME of its own, so that the user's settings never reach the text.
  get_filename_component(out_dir ${OUT} DIRECTORY)
  set(ENV{HOME} ${out_dir}/home)
  file(MAKE_DIRECTORY $ENV{HOME})
  unset(ENV{ZORVAN_API})
  unset(ENV{ZORVAN_API_KEY})
  execute_process(COMMAND ${PROGRAM} help OUTPUT_VARIABLE usage RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "manpage.cmake: `${PROGRAM} help` failed (${rc})")
  endif()
else()
  file(READ ${TEXT} usage)
endif()
file(READ ${DESCRIPTION} description)

# Text made safe for roff: a backslash shown as itself, a dash that starts a
# word (an option) as a minus sign, and no line starting with a control
# character.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "--" "\\-\\-" text "${text}")
  string(REGEX REPLACE "(^|[\n [(|])-" "\\1\\\\-" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(TOUPPER "${NAME}" upper)
set(page ".TH ${upper} 1 \"\" \"${NAME} ${VERSION}\" \"User Commands\"\n")

# The text's lines, one at a time (not as a CMake list: a usage text holds
# brackets and semicolons).
string(FIND "${usage}" "\n" end)
string(SUBSTRING "${usage}" 0 ${end} first)
math(EXPR end "${end} + 1")
string(SUBSTRING "${usage}" ${end} -1 rest)
# "name — what it does." as "name \- what it does"
string(REGEX REPLACE "^[^ ]+ (—|-) " "" summary "${first}")
string(REGEX REPLACE "\\.$" "" summary "${summary}")
roff(summary "${summary}")
string(APPEND page ".SH NAME\n${NAME} \\- ${summary}\n")

set(synopsis "")
set(body "")
set(term "")
set(text "")
macro(flush_entry)
  if(NOT term STREQUAL "")
    roff(t "${term}")
    roff(d "${text}")
    string(APPEND body ".TP\n\\fB${t}\\fR\n${d}\n")
  endif()
  set(term "")
  set(text "")
endmacro()
while(NOT rest STREQUAL "")
  string(FIND "${rest}" "\n" end)
  if(end EQUAL -1)
    set(line "${rest}")
    set(rest "")
  else()
    string(SUBSTRING "${rest}" 0 ${end} line)
    math(EXPR end "${end} + 1")
    string(SUBSTRING "${rest}" ${end} -1 rest)
  endif()
  if(line MATCHES "^([A-Za-z][^:]*):$")
    flush_entry()
    set(title "${CMAKE_MATCH_1}")
    if(title STREQUAL "Usage")
      set(title "Commands")
      set(in_usage ON)
    else()
      set(in_usage OFF)
    endif()
    string(TOUPPER "${title}" title)
    string(APPEND body ".SH \"${title}\"\n")
  elseif(line MATCHES "^  ([^ ].*)$")
    # A new entry: its term, then (after two spaces or more) its text.
    flush_entry()
    set(entry "${CMAKE_MATCH_1}")
    if(entry MATCHES "^(.*[^ ])   *([^ ].*)$")
      set(term "${CMAKE_MATCH_1}")
      set(text "${CMAKE_MATCH_2}")
    else()
      set(term "${entry}")
    endif()
    if(in_usage)
      roff(s "${term}")
      string(APPEND synopsis ".br\n\\fB${s}\\fR\n")
    endif()
  elseif(line MATCHES "^   +([^ ].*)$")
    if(text STREQUAL "")
      set(text "${CMAKE_MATCH_1}")
    else()
      string(APPEND text " ${CMAKE_MATCH_1}")
    endif()
  elseif(line MATCHES "[^ ]")
    # Any other line is a paragraph of its own.
    flush_entry()
    string(STRIP "${line}" line)
    roff(line "${line}")
    string(APPEND body ".PP\n${line}\n")
  endif()
endwhile()
flush_entry()

string(REGEX REPLACE "^\\.br\n" "" synopsis "${synopsis}")
string(APPEND page ".SH SYNOPSIS\n${synopsis}")
# The package description: its first line is the summary; the rest, as
# paragraphs.
string(FIND "${description}" "\n" end)
math(EXPR end "${end} + 1")
string(SUBSTRING "${description}" ${end} -1 description)
string(STRIP "${description}" description)
roff(description "${description}")
string(APPEND page ".SH DESCRIPTION\n${description}\n${body}")
if(DEFINED SEE_ALSO)
  set(refs "")
  string(REPLACE "," ";" SEE_ALSO "${SEE_ALSO}")
  foreach(ref ${SEE_ALSO})
    roff(ref "${ref}")
    string(REGEX REPLACE "^(.*)\\((.*)\\)$" "\\\\fB\\1\\\\fR(\\2)" ref "${ref}")
    list(APPEND refs "${ref}")
  endforeach()
  list(JOIN refs ",\n" refs)
  string(APPEND page ".SH \"SEE ALSO\"\n${refs}\n")
endif()

string(REGEX REPLACE "\\.gz$" "" plain "${OUT}")
file(WRITE ${plain} "${page}")
# gzip -n: no name or time in the header, so the same page gives the same bytes.
execute_process(COMMAND gzip -9nf ${plain} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "manpage.cmake: gzip failed (${rc})")
endif()
