# Writes the manual page mox(1) from the program's own help, so the page
# cannot drift from the program. Run at build time:
#   cmake -DMOX=path/to/mox -DHELP2MAN=path/to/help2man -DINCLUDE=dist/man/mox.h2m
#         -DWORK_DIR=dir -DOUTPUT=mox.1 -P man_page.cmake
# help2man turns `mox --help` into the synopsis, description and options; the
# COMMANDS section (each command's --help) and the EXIT STATUS section (the
# footer that every --help shows) are written here into a second include file.

function(run_help out)
  execute_process(COMMAND ${MOX} ${ARGN} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "mox ${ARGN} --help failed (${status})")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Text as roff: backslashes, and a dot or quote at the start of a line, made
# literal.
function(roff_text out text)
  string(REPLACE "\\" "\\e" text "${text}")
  if(text MATCHES "^[.']")
    string(PREPEND text "\\&")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(lines_of out text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# One command's --help as a subsection: its usage line as the heading, its
# summary, then each positional and option (but --help) as a tagged paragraph.
function(command_section out command)
  run_help(help ${command})
  lines_of(lines "${help}")
  set(summary "")
  set(usage "")
  set(entries "")
  set(in_list FALSE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^Usage: (.*)$")
      set(usage "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^(Positionals|Options):$")
      set(in_list TRUE)
    elseif(line MATCHES "^  +(.+)$" AND in_list)
      set(entry "${CMAKE_MATCH_1}")
      # Two spaces or more end the name, which has single spaces only.
      if(entry MATCHES "^([^ ]+( [^ ]+)*)  +(.*)$")
        set(name "${CMAKE_MATCH_1}")
        set(description "${CMAKE_MATCH_3}")
      else()
        set(name "${entry}")
        set(description "")
      endif()
      if(NOT name MATCHES "--help")
        roff_text(name "${name}")
        string(REPLACE "-" "\\-" name "${name}")  # option dashes are minus signs
        roff_text(description "${description}")
        string(APPEND entries ".TP\n.B ${name}\n${description}\n")
      endif()
    elseif(line STREQUAL "")
      set(in_list FALSE)
    elseif(summary STREQUAL "" AND usage STREQUAL "")
      set(summary "${line}")
    endif()
  endforeach()
  roff_text(usage "${usage}")
  roff_text(summary "${summary}")
  set(${out} ".SS \"${usage}\"\n${summary}\n${entries}" PARENT_SCOPE)
endfunction()

run_help(main_help)
lines_of(main_lines "${main_help}")
set(commands "")
set(in_commands FALSE)
set(exit_status "")
foreach(line IN LISTS main_lines)
  if(line STREQUAL "Subcommands:")
    set(in_commands TRUE)
  elseif(in_commands AND line MATCHES "^  +([a-z]+) ")
    list(APPEND commands "${CMAKE_MATCH_1}")
  elseif(line STREQUAL "")
    set(in_commands FALSE)
  elseif(line MATCHES "^Exit status: (.*)$")
    set(exit_status "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT commands OR exit_status STREQUAL "")
  message(FATAL_ERROR "mox --help shows no commands or no exit status")
endif()

set(generated "[COMMANDS]\n")
foreach(command IN LISTS commands)
  command_section(section ${command})
  string(APPEND generated "${section}")
endforeach()

# "0 on success; 1 when ...; 2 for a usage error." becomes one tagged
# paragraph per status.
string(APPEND generated "\n[EXIT STATUS]\n")
string(REGEX REPLACE "\\.$" "" exit_status "${exit_status}")
string(REPLACE "; " ";" statuses "${exit_status}")
foreach(status IN LISTS statuses)
  if(NOT status MATCHES "^([0-9]+) (.*)$")
    message(FATAL_ERROR "unexpected exit status text: ${status}")
  endif()
  roff_text(meaning "${CMAKE_MATCH_2}")
  string(APPEND generated ".TP\n.B ${CMAKE_MATCH_1}\n${meaning}\n")
endforeach()

file(WRITE ${WORK_DIR}/commands.h2m "${generated}")
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --manual "User Commands"
          "--name=agents on one machine find each other and pass short text messages"
          --include=${WORK_DIR}/commands.h2m --include=${INCLUDE} --output=${OUTPUT} ${MOX}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed (${status})")
endif()
